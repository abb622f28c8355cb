// The gift battle as the game overlay drives it: its configuration and the rules that turn a
// gift into a hit for one side.
import type { GameConfig, GiftRule, LiveEvent } from './types';

// The gift battle's configuration is a reply member too, so its types live with the replies'.
export type { Contestant, GameConfig, GiftRule } from './types';

export function game_config_defaults(): GameConfig {
  return {
    id: 'game-interactive-main',
    name: 'Game Interactive',
    template: 'energy-duel',
    contestants: {
      left: { displayName: 'Rafael Costa', countryCode: 'PT', countryName: 'Portugal', beamColor: '#d71920', accentColor: '#006600' },
      right: { displayName: 'Lucía Fernández', countryCode: 'AR', countryName: 'Argentina', beamColor: '#59b7ff', accentColor: '#f6c445' },
    },
    giftRules: [
      { id: 'left-rose', giftId: '', giftName: 'Mawar', side: 'left', percentPerCoin: 1, fixedPercent: 0, maxGainPercent: 12 },
      { id: 'right-doughnut', giftId: '', giftName: 'Doughnut', side: 'right', percentPerCoin: 1, fixedPercent: 0, maxGainPercent: 12 },
    ],
    targetPercent: 100,
    countdownSeconds: 3,
    autoResetSeconds: 10,
    audio: { enabled: true, crowdVolume: 0.18, sfxVolume: 0.42 },
    showConfetti: true,
    autoStartMatch: false,
  };
}

/** Gift names compare by their letters and digits only; "Mawar" and "Galaksi" are Rose and Galaxy. */
export function gift_key(name: unknown): string {
  if (typeof name !== 'string') return '';
  const key = name
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, ' ')
    .trim();
  return key === 'mawar' ? 'rose' : key === 'galaksi' ? 'galaxy' : key;
}

const num = (value: unknown, fallback: number) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);

export interface Hit {
  side: 'left' | 'right';
  amount: number;
  label: string;
}

/** The hit a gift event makes under the first matching rule, or null when no rule takes it. */
export function gift_hit(rules: unknown, event: LiveEvent): Hit | null {
  if (!Array.isArray(rules) || event.eventType !== 'gift') return null;
  const actions = event.actions ?? {};
  const gift_id = typeof actions.giftId === 'string' ? actions.giftId.trim() : '';
  const name = gift_key(actions.giftName);
  for (const raw of rules) {
    if (!raw || typeof raw !== 'object') continue;
    const rule = raw as GiftRule;
    const rule_id = typeof rule.giftId === 'string' ? rule.giftId.trim() : '';
    const matches = (rule_id !== '' && rule_id === gift_id) || (name !== '' && gift_key(rule.giftName) === name);
    if (!matches) continue;
    const count = Math.max(1, num(actions.giftCount, 1));
    const coins = Math.max(1, num(actions.diamondCount, 1)) * count;
    let amount = num(rule.fixedPercent, 0) + num(rule.percentPerCoin, 1) * coins;
    const cap = num(rule.maxGainPercent, 0);
    if (cap > 0) amount = Math.min(amount, cap);
    if (amount <= 0) return null;
    return { side: rule.side === 'right' ? 'right' : 'left', amount: Math.min(999, amount), label: String(actions.giftName || 'Gift') };
  }
  return null;
}

/** Where the meeting point of the two beams stands, from 0 (right side wins all) to 1 (left). */
export function tug_position(left: number, right: number, target: number): number {
  const t = Math.max(1, target);
  return Math.min(1, Math.max(0, 0.5 + (left - right) / (2 * t)));
}

/**
 * Orders the replies of overlapping requests for the same battle: every request takes a ticket when it
 * is sent, and a reply counts only when its request was sent after the one whose reply is shown. An older
 * state that arrives late would otherwise pull the beam back until the next poll.
 */
export interface ReplyOrder {
  send(): number;
  accept(ticket: number): boolean;
}

export function reply_order(): ReplyOrder {
  let sent = 0;
  let shown = 0;
  return {
    send: () => ++sent,
    accept(ticket: number) {
      if (ticket <= shown) return false;
      shown = ticket;
      return true;
    },
  };
}
