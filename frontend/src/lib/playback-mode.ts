// Which page plays the song queue's audio: the YouTube overlay in the broadcasting software
// ("overlay-audio") or the dashboard's own player ("main-app-audio"). The streamer's choice is a
// preference, since the player's own mode starts over as "overlay-audio" with every track and
// both players must know the choice before a new track begins.
import { query, request_json } from './api';
import { in_shell, invoke } from './bridge';
import { IGNORED, PLAYER_REPLY } from './replies';
import type { PlayerReply } from './types';

export type PlaybackMode = 'overlay-audio' | 'main-app-audio';

export const OVERLAY_AUDIO: PlaybackMode = 'overlay-audio';
export const MAIN_APP_AUDIO: PlaybackMode = 'main-app-audio';

/** The dashboard's player reports under these names; the server hides them in "overlay-audio" mode. */
export const MAIN_PLAYER_CLIENT_ID = 'main-youtube-player';
export const MAIN_PLAYER_OWNER = 'main-app';

const NAMESPACE = 'youtube-player';
const KEY = 'playbackMode';

/** A page that changes the choice tells the other parts of the same page at once. */
export const PLAYBACK_MODE_EVENT = 'vanto:playback-mode';

/** How long a player that should take over waits for the other one to let go before it plays anyway. */
export const HANDOVER_GRACE_MS = 3_000;

/** What a player reports for a track whose audio it cannot play. */
export const UNPLAYABLE_AUDIO = 'Audio tidak bisa diputar';

/**
 * Moves the queue on from the track a player loaded as `playback_seq`, and only from that one:
 * two players that found it broken, a retry, or the streamer's "next" at the same moment skip
 * one track, never the good one behind it.
 */
export function skip_track(playback_seq: number): Promise<PlayerReply> {
  return request_json('/api/youtube/queue', PLAYER_REPLY, { method: 'PATCH', body: { playbackSeq: playback_seq } });
}

export function normalize_playback_mode(value: unknown): PlaybackMode {
  return value === MAIN_APP_AUDIO ? MAIN_APP_AUDIO : OVERLAY_AUDIO;
}

/** The stored choice; "overlay-audio" when none was made. A failed read throws, so a caller keeps what it had. */
export async function read_playback_mode(): Promise<PlaybackMode> {
  const args = { namespace: NAMESPACE, key: KEY };
  const reply = in_shell() ? await invoke('get_preference', IGNORED, args) : await request_json(`/api/preferences${query(args)}`, IGNORED);
  const stored = reply && typeof reply === 'object' ? (reply as { value?: unknown }).value : null;
  return normalize_playback_mode(stored && typeof stored === 'object' ? (stored as { value?: unknown }).value : null);
}

export async function write_playback_mode(mode: PlaybackMode): Promise<void> {
  const args = { namespace: NAMESPACE, key: KEY, value: mode };
  if (in_shell()) await invoke('set_preference', IGNORED, args);
  else await request_json('/api/preferences', IGNORED, { method: 'PUT', body: args });
  window.dispatchEvent(new CustomEvent(PLAYBACK_MODE_EVENT, { detail: mode }));
}
