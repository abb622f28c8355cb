// The YouTube play queue: what plays now and what comes next.
import { useEffect, useRef, useState } from 'preact/hooks';
import { youtube_queue_cadence } from '../lib/cadence';
import { HIDDEN_POLL_MS } from '../lib/cadence';
import { request_json } from '../lib/api';
import { start_poller } from '../lib/poller';
import { PLAYER_STATE } from '../lib/replies';
import type { PlayerState } from '../lib/types';
import { use_text } from '../ui/i18n-hook';
import { NowPlayingCard } from './now-playing';
import type { OverlayContext } from './runtime';

/** The queue route answers the player state itself or an object that holds it under "state". */
export function player_state_of(reply: unknown): Partial<PlayerState> {
  if (!reply || typeof reply !== 'object') return {};
  const object = reply as Record<string, unknown>;
  const state = 'current' in object || 'queue' in object ? object : object['state'];
  return state && typeof state === 'object' ? (state as Partial<PlayerState>) : {};
}

function duration_text(seconds: unknown): string {
  if (typeof seconds !== 'number' || seconds <= 0) return '';
  const whole = Math.round(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

export default function YoutubeListOverlay({ context }: { context: OverlayContext }) {
  const { t } = use_text();
  const [state, set_state] = useState<PlayerState | null>(null);
  const has_track = useRef(false);
  useEffect(() => {
    const poller = start_poller(async () => {
      const next = await request_json('/api/youtube/queue', PLAYER_STATE);
      has_track.current = !!next.current || next.queue.length > 0;
      set_state(next);
    }, () => (document.hidden ? HIDDEN_POLL_MS : youtube_queue_cadence(has_track.current, false)));
    return () => poller.stop();
  }, []);
  const upcoming = (state?.queue ?? []).slice(0, context.kind === 'youtube-list' ? 8 : 4);
  const current = state?.current ?? null;
  return (
    <div class={`yt ov-card yt-${context.kind}`}>
      <div class="yt-head">YouTube</div>
      {current ? <NowPlayingCard track={current} /> : <div class="yt-empty">{t('yt_queue_empty')}</div>}
      {upcoming.map((entry, index) => (
        <div class="yt-row" key={entry.id || index}>
          <span class="yt-place">{index + 1}</span>
          <span class="yt-row-title">{entry.title}</span>
          <span class="yt-row-time">{duration_text(entry.durationSec)}</span>
        </div>
      ))}
    </div>
  );
}
