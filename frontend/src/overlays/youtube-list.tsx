// The YouTube play queue: what plays now and what comes next.
import { useEffect, useRef, useState } from 'preact/hooks';
import { youtube_queue_cadence } from '../lib/cadence';
import { HIDDEN_POLL_MS } from '../lib/cadence';
import { request_json } from '../lib/api';
import { start_poller } from '../lib/poller';
import { safe_image_url } from '../lib/filters';
import type { OverlayContext } from './runtime';

export interface QueueEntry {
  id?: string;
  title?: string;
  artist?: string;
  thumbnail?: string;
  requestedBy?: string;
  durationSec?: number;
  audioUrl?: string;
}

export interface PlayerState {
  current?: QueueEntry | null;
  queue?: QueueEntry[];
}

/** The queue route answers the player state itself or an object that holds it under "state". */
export function player_state_of(reply: unknown): PlayerState {
  if (!reply || typeof reply !== 'object') return {};
  const object = reply as Record<string, unknown>;
  const state = 'current' in object || 'queue' in object ? object : object.state;
  return state && typeof state === 'object' ? (state as PlayerState) : {};
}

function duration_text(seconds: unknown): string {
  if (typeof seconds !== 'number' || seconds <= 0) return '';
  const whole = Math.round(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

export default function YoutubeListOverlay({ context }: { context: OverlayContext }) {
  const [state, set_state] = useState<PlayerState>({});
  const has_track = useRef(false);
  useEffect(() => {
    const poller = start_poller(async () => {
      const next = player_state_of(await request_json('/api/youtube/queue'));
      has_track.current = !!next.current || (next.queue?.length ?? 0) > 0;
      set_state(next);
    }, () => (document.hidden ? HIDDEN_POLL_MS : youtube_queue_cadence(has_track.current, false)));
    return () => poller.stop();
  }, []);
  const upcoming = (Array.isArray(state.queue) ? state.queue : []).slice(0, context.kind === 'youtube-list' ? 8 : 4);
  const current = state.current ?? null;
  return (
    <div class={`yt ov-card yt-${context.kind}`}>
      <div class="yt-head">YouTube</div>
      {current ? (
        <div class="yt-now">
          <img class="yt-thumb" src={safe_image_url(current.thumbnail, '/vanto-logo.png')} alt="" referrerpolicy="no-referrer" />
          <div class="yt-main">
            <div class="yt-label">NOW PLAYING</div>
            <div class="yt-title">{current.title ?? ''}</div>
            <div class="yt-meta">
              {current.artist ?? ''} {current.requestedBy ? `· ${current.requestedBy}` : ''}
            </div>
          </div>
        </div>
      ) : (
        <div class="yt-empty">Antrian kosong</div>
      )}
      {upcoming.map((entry, index) => (
        <div class="yt-row" key={entry.id ?? index}>
          <span class="yt-place">{index + 1}</span>
          <span class="yt-row-title">{entry.title ?? ''}</span>
          <span class="yt-row-time">{duration_text(entry.durationSec)}</span>
        </div>
      ))}
    </div>
  );
}
