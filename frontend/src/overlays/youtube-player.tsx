// The YouTube player overlay: plays the queue's audio inside the broadcasting software, reports
// its playback so that one client plays at a time, and moves the queue on when a track ends or
// cannot be played.
// When the streamer chose the dashboard's player it stays silent, and takes a track back from
// where the dashboard left it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { HIDDEN_POLL_MS, youtube_queue_cadence } from '../lib/cadence';
import { request_json } from '../lib/api';
import { start_poller } from '../lib/poller';
import { PLAYER_CONTROL_REPLY, PLAYER_STATE, PLAYER_VISUALS } from '../lib/replies';
import { HANDOVER_GRACE_MS, MAIN_APP_AUDIO, OVERLAY_AUDIO, UNPLAYABLE_AUDIO, read_playback_mode, skip_track, type PlaybackMode } from '../lib/playback-mode';
import type { PlayerState } from '../lib/types';
import { use_text } from '../ui/i18n-hook';
import { NowPlayingCard } from './now-playing';
import type { OverlayContext } from './runtime';

const VISUALS_POLL_MS = 200;
const HEARTBEAT_MS = 1_000;

/** Audio of the queue is served by the overlay server itself; only its path is kept, so any port works. */
export function local_audio_path(url: unknown): string {
  if (typeof url !== 'string') return '';
  try {
    const parsed = new URL(url, 'http://127.0.0.1');
    return parsed.pathname.startsWith('/api/youtube/audio/') ? parsed.pathname : '';
  } catch {
    return '';
  }
}

function random_id(): string {
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  return 'overlay-player-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export default function YoutubePlayerOverlay({ context: _context }: { context: OverlayContext }) {
  const { t } = use_text();
  const [state, set_state] = useState<PlayerState | null>(null);
  const [bands, set_bands] = useState<number[]>([]);
  const [progress, set_progress] = useState(0);
  const [blocked, set_blocked] = useState(false);
  const audio = useRef<HTMLAudioElement | null>(null);
  const client_id = useRef(random_id());
  const owns = useRef(false);
  const loaded_seq = useRef<number | null>(null);
  const poll_now = useRef<() => void>(() => {});

  const report = (action: string, extra: Record<string, unknown> = {}) => {
    const element = audio.current;
    return request_json('/api/youtube/player', PLAYER_CONTROL_REPLY, {
      method: 'POST',
      body: {
        action,
        owner: 'overlay',
        playbackOwner: 'overlay',
        playbackMode: 'overlay-audio',
        clientId: client_id.current,
        currentTime: element ? element.currentTime || 0 : 0,
        duration: element && Number.isFinite(element.duration) ? element.duration : 0,
        paused: element ? element.paused : true,
        isPlaying: element ? !element.paused && !element.ended : false,
        ...extra,
      },
    });
  };

  useEffect(() => {
    const element = new Audio();
    element.preload = 'auto';
    audio.current = element;
    let has_track = false;
    let mode: PlaybackMode = OVERLAY_AUDIO;
    // The track is loaded but this page has not played it (the dashboard did, or does).
    let held = false;
    let held_since = 0;

    // A track this page cannot play is reported once and then left for the next one. Only the
    // page that plays the audio does so; the server moves on only while that track is current,
    // so other overlays doing the same, or a retry after a lost answer, skip nothing more.
    let reported_seq: number | null = null;
    let skipping = false;
    const skip_unplayable = () => {
      const seq = loaded_seq.current;
      if (skipping || seq === null || mode !== OVERLAY_AUDIO || !element.getAttribute('src')) return;
      skipping = true;
      owns.current = false;
      const reported = reported_seq === seq ? Promise.resolve() : report('error', { error: UNPLAYABLE_AUDIO }).then(() => void (reported_seq = seq));
      reported
        .catch(() => {})
        .then(() => skip_track(seq))
        .catch(() => {})
        .finally(() => {
          skipping = false;
          poll_now.current();
        });
    };
    // Only a browser that refuses to play without a click asks for one; a play cut short for
    // another reason (a load or a pause that came between, on a busy machine) is tried again at
    // the next poll, since in broadcasting software nobody is there to click.
    let play_again = false;
    const play_loaded = () => {
      play_again = false;
      element.play().catch((error: unknown) => {
        const name = error instanceof Error ? error.name : '';
        if (element.error || name === 'NotSupportedError') skip_unplayable();
        else if (name === 'NotAllowedError') set_blocked(true);
        else play_again = true;
      });
    };

    element.addEventListener('playing', () => {
      owns.current = true;
      set_blocked(false);
      report('claim').catch(() => {});
    });
    element.addEventListener('ended', () => {
      owns.current = false;
      report('ended')
        .catch(() => {})
        .finally(() => poll_now.current());
    });
    element.addEventListener('error', skip_unplayable);
    element.addEventListener('timeupdate', () => {
      set_progress(Number.isFinite(element.duration) && element.duration > 0 ? element.currentTime / element.duration : 0);
    });

    const queue = start_poller(async () => {
      const [next, chosen] = await Promise.all([request_json('/api/youtube/queue', PLAYER_STATE), read_playback_mode().catch(() => mode)]);
      if (chosen !== mode) held_since = Date.now();
      mode = chosen;
      has_track = !!next.current || next.queue.length > 0;
      set_state(next);
      const seq = next.playbackSeq;
      const path = local_audio_path(next.current?.audioUrl);
      if (loaded_seq.current !== seq) {
        loaded_seq.current = seq;
        held = false;
        if (path) {
          element.src = path;
        } else {
          element.removeAttribute('src');
          element.load();
          owns.current = false;
        }
        if (path && mode === OVERLAY_AUDIO) play_loaded();
        else held = !!path;
        return;
      }
      // A skip whose answer was lost is tried again.
      if (mode === OVERLAY_AUDIO && path && element.error) {
        skip_unplayable();
        return;
      }
      if (mode === MAIN_APP_AUDIO) {
        // The dashboard plays: fall silent and let go at once, so that it can take over.
        if (!element.paused) element.pause();
        if (owns.current) report('release').catch(() => {});
        owns.current = false;
        held = !!path && !element.ended;
        set_blocked(false);
        return;
      }
      if (play_again && path && !held && element.paused && !element.ended) {
        play_loaded();
        return;
      }
      if (!held || !path) return;
      // Back from the dashboard: wait until it has stopped (or for the grace, if it went away
      // without a word), then go on from where it was.
      const dashboard_plays = next.playbackMode === MAIN_APP_AUDIO && next.playbackOwner === 'main-app' && next.isPlaying;
      if (dashboard_plays && Date.now() - held_since < HANDOVER_GRACE_MS) return;
      held = false;
      element.currentTime = next.currentTime ?? 0;
      play_loaded();
    }, () => youtube_queue_cadence(has_track, false));
    poll_now.current = queue.now;

    const heartbeat = setInterval(() => {
      if (!owns.current || element.paused) return;
      report('heartbeat')
        .then((reply) => {
          // Another overlay holds the player: this one falls silent instead of playing over it.
          if (reply.skipped === 'overlay-owner-active') {
            owns.current = false;
            element.pause();
          }
        })
        .catch(() => {});
    }, HEARTBEAT_MS);

    const visuals = start_poller(async () => {
      const reply = await request_json('/api/youtube/player/visuals', PLAYER_VISUALS);
      set_bands(reply.bands.slice(0, 32));
    }, () => (document.hidden ? HIDDEN_POLL_MS : VISUALS_POLL_MS));

    const release = () => {
      if (owns.current) report('release').catch(() => {});
      owns.current = false;
    };
    window.addEventListener('pagehide', release);
    return () => {
      queue.stop();
      visuals.stop();
      clearInterval(heartbeat);
      release();
      element.pause();
      window.removeEventListener('pagehide', release);
    };
  }, []);

  const current = state?.current ?? null;
  if (!current) return null;
  const shown_bands = bands.length ? bands : Array.from({ length: 16 }, () => 0.15);
  return (
    <div class="yt ov-card yt-player">
      <NowPlayingCard track={current} />
      <div class="yt-progress">
        <span style={{ width: `${Math.round(progress * 1000) / 10}%` }} />
      </div>
      <div class="yt-bands">
        {shown_bands.map((value, index) => (
          <span key={index} style={{ height: `${Math.round(8 + Math.min(1, Math.max(0, value)) * 72)}px` }} />
        ))}
      </div>
      {blocked && (
        <button class="yt-unblock" onClick={() => audio.current?.play().catch(() => {})}>
          {t('yt_click_to_play')}
        </button>
      )}
    </div>
  );
}
