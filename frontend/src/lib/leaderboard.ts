// Ranks the senders of the recent gift or like events.
import { display_name, gift_count, like_count, overlay_accepts } from './filters';
import type { LiveEvent } from './types';

export interface Rank {
  key: string;
  name: string;
  avatar: unknown;
  score: number;
}

/** Gifts score their diamonds (at least one per gift), likes their like count; ties keep first arrival. */
export function rank_senders(kind: 'gift-leaderboard' | 'like-leaderboard', overlay_id: string, events: LiveEvent[], rows: number): Rank[] {
  const totals = new Map<string, Rank>();
  for (const event of events) {
    if (!overlay_accepts(kind, overlay_id, event)) continue;
    const key = (event.username ?? '').trim() || display_name(event);
    let score: number;
    if (kind === 'gift-leaderboard') {
      const each = typeof event.actions?.diamondCount === 'number' && event.actions.diamondCount > 0 ? event.actions.diamondCount : 1;
      score = each * gift_count(event);
    } else {
      score = like_count(event);
    }
    const rank = totals.get(key);
    if (rank) {
      rank.score += score;
      rank.name = display_name(event);
      rank.avatar = event.avatar;
    } else {
      totals.set(key, { key, name: display_name(event), avatar: event.avatar, score });
    }
  }
  return [...totals.values()].sort((a, b) => b.score - a.score).slice(0, rows);
}
