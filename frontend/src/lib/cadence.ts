// How often each page polls. Every page slows to HIDDEN_POLL_MS while it is hidden.

export const HIDDEN_POLL_MS = 10_000;

export const CADENCE = {
  chat_messages: 700,
  alert_messages: 700,
  joins: 650,
  viewer_status: 1_500,
  leaderboard: 1_500,
  gift_stage_events: 650,
  song_requests: 1_000,
  audio_lease: 2_000,
  dock_messages: 700,
  dashboard_heartbeat: 10_000,
  dashboard_stall_tick: 15_000,
  konektor_status: 1_500,
  // While a test note says the event is not stored: how soon it says so once the file took it.
  unstored_events: 2_000,
  // The language preference: a choice made in another window shows within a second.
  language: 500,
} as const;

export function choose_cadence(visible_ms: number, hidden: boolean): number {
  return hidden ? HIDDEN_POLL_MS : visible_ms;
}

export type GamePhase = 'idle' | 'countdown' | 'battle' | 'winner' | string;

/** Game state polling: fast during countdown and battle, slower after a winner, slowest otherwise. */
export function game_state_cadence(phase: GamePhase, hidden: boolean): number {
  if (hidden) return HIDDEN_POLL_MS;
  if (phase === 'countdown' || phase === 'battle') return 260;
  if (phase === 'winner') return 700;
  return 1_200;
}

export function game_events_cadence(phase: GamePhase, hidden: boolean): number {
  if (hidden) return HIDDEN_POLL_MS;
  return phase === 'countdown' || phase === 'battle' ? 620 : 1_500;
}

/** YouTube queue polling: a playing or waiting track keeps it fast, an empty queue slows it. */
export function youtube_queue_cadence(has_track: boolean, hidden: boolean): number {
  if (hidden) return HIDDEN_POLL_MS;
  return has_track ? 1_200 : 3_000;
}

/** The dashboard reloads itself when a 15-second tick arrives more than 45 seconds after the last. */
export const STALL_GAP_MS = 45_000;

export function tick_is_stalled(previous_tick_ms: number, now_ms: number): boolean {
  return now_ms - previous_tick_ms > STALL_GAP_MS;
}
