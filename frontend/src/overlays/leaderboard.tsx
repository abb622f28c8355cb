// Top gifters and top likers, recomputed from the recent events every 1.5 seconds.
import { useEffect, useState } from 'preact/hooks';
import { CADENCE } from '../lib/cadence';
import { rank_senders, type Rank } from '../lib/leaderboard';
import { number_setting, text_setting } from '../lib/overlays';
import { start_poller } from '../lib/poller';
import { tiktok_messages } from '../lib/services';
import type { OverlayContext } from './runtime';
import { Avatar, HeartIcon, GiftIcon, format_count } from './parts';

export default function LeaderboardOverlay({ context }: { context: OverlayContext }) {
  const kind = context.kind === 'like-leaderboard' ? 'like-leaderboard' : 'gift-leaderboard';
  const rows = number_setting(context.settings, 'maxRows', 5, 1, 10);
  const title =
    kind === 'gift-leaderboard'
      ? text_setting(context.settings, 'giftTitle', 'Top Gifter')
      : text_setting(context.settings, 'likeTitle', 'Top Liker');
  const [ranks, set_ranks] = useState<Rank[]>([]);
  useEffect(() => {
    const poller = start_poller(async () => {
      const reply = await tiktok_messages(0, [kind === 'gift-leaderboard' ? 'gift' : 'like']);
      set_ranks(rank_senders(kind, context.overlay_id, Array.isArray(reply.messages) ? reply.messages : [], rows));
    }, () => CADENCE.leaderboard);
    return () => poller.stop();
  }, []);
  return (
    <div class="board ov-card">
      <div class="board-title">
        {kind === 'gift-leaderboard' ? <GiftIcon url="/gift-icons/rose.png" size={56} /> : <HeartIcon size={56} />}
        <span>{title}</span>
      </div>
      {ranks.length === 0 && <div class="board-empty">—</div>}
      {ranks.map((rank, index) => (
        <div class={`board-row board-rank-${index + 1}`} key={rank.key}>
          <span class="board-place">{index + 1}</span>
          <Avatar url={rank.avatar} size={64} />
          <span class="board-name">{rank.name}</span>
          <span class="board-score">{format_count(rank.score)}</span>
        </div>
      ))}
    </div>
  );
}
