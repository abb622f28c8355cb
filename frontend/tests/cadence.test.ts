import { describe, expect, it } from 'vitest';
import {
  CADENCE,
  HIDDEN_POLL_MS,
  choose_cadence,
  game_events_cadence,
  game_state_cadence,
  tick_is_stalled,
  youtube_queue_cadence,
} from '../src/lib/cadence';

describe('cadence choice', () => {
  it('uses the page cadence while visible and 10 s while hidden', () => {
    expect(choose_cadence(CADENCE.chat_messages, false)).toBe(700);
    expect(choose_cadence(CADENCE.joins, false)).toBe(650);
    expect(choose_cadence(CADENCE.viewer_status, false)).toBe(1500);
    expect(choose_cadence(CADENCE.leaderboard, false)).toBe(1500);
    expect(choose_cadence(CADENCE.audio_lease, false)).toBe(2000);
    expect(choose_cadence(CADENCE.chat_messages, true)).toBe(HIDDEN_POLL_MS);
    expect(HIDDEN_POLL_MS).toBe(10_000);
  });

  it.each([
    ['countdown', false, 260, 620],
    ['battle', false, 260, 620],
    ['winner', false, 700, 1500],
    ['idle', false, 1200, 1500],
    ['battle', true, 10_000, 10_000],
  ])('game phase %s (hidden %s) polls state every %i ms and events every %i ms', (phase, hidden, state, events) => {
    expect(game_state_cadence(phase, hidden)).toBe(state);
    expect(game_events_cadence(phase, hidden)).toBe(events);
  });

  it('polls the YouTube queue faster while a track plays or waits', () => {
    expect(youtube_queue_cadence(true, false)).toBe(1200);
    expect(youtube_queue_cadence(false, false)).toBe(3000);
    expect(youtube_queue_cadence(true, true)).toBe(10_000);
  });

  it('reloads only after a tick more than 45 s late', () => {
    expect(tick_is_stalled(0, 45_000)).toBe(false);
    expect(tick_is_stalled(0, 45_001)).toBe(true);
  });
});
