// The dashboard's own player: when the streamer chose "main-app-audio", window "main" plays the
// queue's current track and reports it as the overlay player does, under the dashboard's names.
// It takes the audio over only once the overlay has let go, gives it back the same way, holds
// the dock audio lease only while it plays, and moves the queue on from a track it cannot play.
// A page put away and restored by the browser plays on; a player that is gone starts nothing.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api_url, request_json } from '../lib/api';
import { youtube_queue_cadence } from '../lib/cadence';
import { CADENCE } from '../lib/cadence';
import { start_poller } from '../lib/poller';
import { PLAYER_CONTROL_REPLY, PLAYER_STATE } from '../lib/replies';
import { claim_audio_lease, release_audio_lease } from '../lib/services';
import type { PlayerState } from '../lib/types';
import {
  HANDOVER_GRACE_MS,
  MAIN_APP_AUDIO,
  MAIN_PLAYER_CLIENT_ID,
  MAIN_PLAYER_OWNER,
  OVERLAY_AUDIO,
  PLAYBACK_MODE_EVENT,
  UNPLAYABLE_AUDIO,
  normalize_playback_mode,
  read_playback_mode,
  skip_track,
  type PlaybackMode,
} from '../lib/playback-mode';
import { local_audio_path } from '../overlays/youtube-player';
import { use_text } from '../ui/i18n-hook';

const HEARTBEAT_MS = 1_000;
const MODE_POLL_MS = 3_000;

function random_id(prefix: string): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return prefix + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** Whether an overlay is playing the current track according to the server. */
export function overlay_is_playing(state: PlayerState): boolean {
  return state.playbackOwner === 'overlay' && !!state.activeClientId && state.isPlaying;
}

/** What the player shows of itself. */
export interface MainPlayerView {
  set_playing(playing: boolean): void;
  set_blocked(blocked: boolean): void;
}

export interface MainPlayerRun {
  /** Plays again after the browser refused to start without a click. */
  resume(): void;
  /** Lets go of the player and the lease; nothing the player started runs on. */
  dispose(): void;
}

/** Runs the dashboard's player on `element` for as long as the page keeps it. */
export function run_main_player(element: HTMLAudioElement, view: MainPlayerView): MainPlayerRun {
  const { set_playing, set_blocked } = view;
  let mode: PlaybackMode = OVERLAY_AUDIO;
  let state: PlayerState | null = null;
  let loaded_seq: number | null = null;
  let owns = false;
  let wanted_since = 0;
  // Put away by the browser (cleared when it restores the page) or gone for good.
  let stopped = false;
  let disposed = false;
  const halted = () => stopped || disposed;

  const report = (action: string, extra: Record<string, unknown> = {}) =>
    request_json('/api/youtube/player', PLAYER_CONTROL_REPLY, {
      method: 'POST',
      body: {
        action,
        owner: MAIN_PLAYER_OWNER,
        playbackOwner: MAIN_PLAYER_OWNER,
        playbackMode: MAIN_APP_AUDIO,
        clientId: MAIN_PLAYER_CLIENT_ID,
        currentTime: element.currentTime || 0,
        duration: Number.isFinite(element.duration) ? element.duration : 0,
        paused: element.paused,
        isPlaying: !element.paused && !element.ended,
        ...extra,
      },
    });

  // The dock audio lease is held only while this window plays; with nothing to play it is given up.
  const lease_id = random_id('main-');
  let lease: ReturnType<typeof start_poller> | null = null;
  const hold_lease = (hold: boolean) => {
    if (hold && !lease && !disposed) {
      lease = start_poller(async () => {
        await claim_audio_lease(lease_id, 'main');
      }, () => CADENCE.audio_lease);
    } else if (!hold && lease) {
      lease.stop();
      lease = null;
      release_audio_lease(lease_id);
    }
  };

  // Refused by the server (an overlay took the player): silent, and the overlay gets its grace
  // again before this player takes the track back.
  const refused = () => {
    fall_silent();
    wanted_since = Date.now();
  };

  const fall_silent = () => {
    if (!element.paused) element.pause();
    owns = false;
    set_playing(false);
    set_blocked(false);
    hold_lease(false);
  };

  // Gives the player back: the mode goes to "overlay-audio" with the position reached, then the
  // release empties the owner, so the overlay resumes where this player stopped.
  const hand_back = async () => {
    const was_owner = owns;
    fall_silent();
    if (!was_owner) return;
    await report('progress', { playbackMode: OVERLAY_AUDIO, paused: true, isPlaying: false }).catch(() => {});
    await report('release', { playbackMode: OVERLAY_AUDIO, paused: true, isPlaying: false }).catch(() => {});
  };

  // A track this player cannot play: reported once, then the queue moves on from it. The
  // server moves on only while that track is current, so a retry, or the streamer's "next"
  // at the same moment, never skips the track behind it.
  let reported_seq: number | null = null;
  let skipping = false;
  const skip_unplayable = async () => {
    const seq = loaded_seq;
    if (skipping || seq === null || halted()) return;
    skipping = true;
    fall_silent();
    try {
      if (reported_seq !== seq) {
        const failure = { error: UNPLAYABLE_AUDIO, paused: true, isPlaying: false };
        let reply = await report('error', failure);
        // A request added meanwhile put the mode back to "overlay-audio": taken again, the
        // report is heard.
        if (reply.skipped && reply.state) {
          state = reply.state;
          if (await take_mode(0)) reply = await report('error', failure);
        }
        if (!reply.skipped) reported_seq = seq;
      }
    } catch {
      // The skip matters more than the report.
    }
    try {
      if (!halted()) await skip_track(seq);
    } catch {
      // The next poll tries again.
    } finally {
      skipping = false;
      if (!disposed) queue.now();
    }
  };

  // Every new track starts in "overlay-audio", where the server refuses the dashboard's reports.
  // A release from a client that does not hold the player is recorded like any report and sets
  // the mode, so the dashboard takes the mode first, then plays and claims.
  // The state hides this player's id in "overlay-audio" mode, so a first release may be taken as
  // this player's own; the second then records the mode.
  const take_mode = async (from: number): Promise<boolean> => {
    if (!state) return false;
    for (let attempt = 0; attempt < 2 && !(state.playbackMode === MAIN_APP_AUDIO && state.activeClientId === MAIN_PLAYER_CLIENT_ID); attempt += 1) {
      const reply = await report('release', { currentTime: from, paused: true, isPlaying: false }).catch(() => null);
      if (!reply?.state || reply.skipped || mode !== MAIN_APP_AUDIO || halted()) return false;
      state = reply.state;
    }
    return state.playbackMode === MAIN_APP_AUDIO;
  };

  const start = async (from: number) => {
    if (!state || halted()) return;
    if (!(await take_mode(from))) return;
    // The mode is this player's now, so the server takes its report of a broken track.
    if (element.error) {
      await skip_unplayable();
      return;
    }
    owns = true;
    if (from > 0 && Number.isFinite(from)) element.currentTime = from;
    element.play().catch((error: unknown) => {
      if (error instanceof Error && error.name === 'NotAllowedError') set_blocked(true);
      else if (element.error || (error instanceof Error && error.name === 'NotSupportedError')) skip_unplayable();
    });
  };

  const on_playing = () => {
    if (disposed) return;
    set_blocked(false);
    set_playing(true);
    hold_lease(true);
    report('claim')
      .then((reply) => {
        if (reply.skipped) refused();
      })
      .catch(() => {});
  };
  const on_ended = () => {
    owns = false;
    set_playing(false);
    hold_lease(false);
    report('ended')
      .catch(() => {})
      .finally(() => queue.now());
  };
  // A track that fails while playing is skipped at once; one that failed while loading is
  // skipped once this player has taken the mode (start, on the next poll).
  const on_error = () => {
    if (!element.getAttribute('src') || disposed) return;
    if (owns) skip_unplayable();
    else queue.now();
  };
  element.addEventListener('playing', on_playing);
  element.addEventListener('ended', on_ended);
  element.addEventListener('error', on_error);

  let has_track = false;
  const queue = start_poller(async () => {
    if (mode !== MAIN_APP_AUDIO) return;
    const next = await request_json('/api/youtube/queue', PLAYER_STATE);
    if (mode !== MAIN_APP_AUDIO) return;
    state = next;
    has_track = !!next.current || next.queue.length > 0;
    const path = local_audio_path(next.current?.audioUrl);
    if (loaded_seq !== next.playbackSeq) {
      loaded_seq = next.playbackSeq;
      fall_silent();
      wanted_since = Date.now();
      // The page may run on the shell's own scheme, which does not serve the queue's audio.
      if (path) element.src = api_url(path);
      else {
        element.removeAttribute('src');
        element.load();
      }
    }
    if (!path || owns || element.ended) return;
    // The overlay lets go within a poll of seeing the choice; one that never answers again is
    // waited for no longer than the grace.
    if (overlay_is_playing(next) && Date.now() - wanted_since < HANDOVER_GRACE_MS) return;
    // A new track starts at 0; a track the overlay played goes on from where it was.
    await start(next.currentTime ?? 0);
  }, () => youtube_queue_cadence(has_track, false));

  const apply_mode = (next: PlaybackMode) => {
    if (next === mode) return;
    mode = next;
    if (mode === MAIN_APP_AUDIO) {
      wanted_since = Date.now();
      queue.now();
    } else {
      hand_back();
    }
  };
  const mode_poll = start_poller(async () => apply_mode(await read_playback_mode()), () => MODE_POLL_MS);
  const on_mode = (event: Event) => apply_mode(normalize_playback_mode((event as CustomEvent).detail));
  window.addEventListener(PLAYBACK_MODE_EVENT, on_mode);

  const heartbeat = setInterval(() => {
    if (!owns || element.paused) return;
    report('heartbeat')
      .then((reply) => {
        // The server gave the player to an overlay: this window falls silent rather than play over it.
        if (reply.skipped) refused();
      })
      .catch(() => {});
  }, HEARTBEAT_MS);

  const leave = () => {
    stopped = true;
    if (owns) report('release').catch(() => {});
    fall_silent();
  };
  // A page the browser restores from its cache plays on from where the track is now.
  const back = (event: PageTransitionEvent) => {
    if (!event.persisted || disposed) return;
    stopped = false;
    wanted_since = Date.now();
    mode_poll.now();
    queue.now();
  };
  window.addEventListener('pagehide', leave);
  window.addEventListener('pageshow', back);
  return {
    resume: () => {
      if (!halted()) element.play().catch(() => {});
    },
    dispose: () => {
      leave();
      disposed = true;
      queue.stop();
      mode_poll.stop();
      clearInterval(heartbeat);
      hold_lease(false);
      element.removeEventListener('playing', on_playing);
      element.removeEventListener('ended', on_ended);
      element.removeEventListener('error', on_error);
      window.removeEventListener(PLAYBACK_MODE_EVENT, on_mode);
      window.removeEventListener('pagehide', leave);
      window.removeEventListener('pageshow', back);
    },
  };
}

export function MainPlayer() {
  const { t } = use_text();
  const [blocked, set_blocked] = useState(false);
  const [playing, set_playing] = useState(false);
  const resume = useRef<() => void>(() => {});

  useEffect(() => {
    const element = new Audio();
    element.preload = 'auto';
    const run = run_main_player(element, { set_playing, set_blocked });
    resume.current = run.resume;
    return () => {
      run.dispose();
      resume.current = () => {};
    };
  }, []);

  if (blocked) {
    return (
      <button class="main-player-unblock" onClick={() => resume.current()}>
        {t('yt_click_to_play')}
      </button>
    );
  }
  return playing ? <div class="main-player-flag muted small">♪ {t('yt_main_playing')}</div> : null;
}
