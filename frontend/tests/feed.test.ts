import { describe, expect, it } from 'vitest';
import { empty_feed, merge_feed, seq_of, type FeedState } from '../src/lib/feed';
import type { LiveEvent } from '../src/lib/types';
import { live_event } from './fixtures';

const ev = (seq: number, message = `m${seq}`): LiveEvent => live_event({ seq, message, eventType: 'message' });
const reply = (items: LiveEvent[], latest: number, clear: number) => ({ items, latest_seq: latest, clear_seq: clear });
const seqs = (state: FeedState<LiveEvent>) => state.items.map((item) => item.seq);

describe('merge_feed', () => {
  it('adds new events in seq order and remembers the latest seq', () => {
    const first = merge_feed(empty_feed<LiveEvent>(), reply([ev(2), ev(1)], 2, 0), 10);
    expect(seqs(first.state)).toEqual([1, 2]);
    expect(first.state.latest_seq).toBe(2);
    expect(first.added.map((item) => item.seq)).toEqual([1, 2]);
    const second = merge_feed(first.state, reply([ev(3)], 3, 0), 10);
    expect(seqs(second.state)).toEqual([1, 2, 3]);
  });

  it('ignores events it already holds or that are not newer than the latest seq', () => {
    const state = merge_feed(empty_feed<LiveEvent>(), reply([ev(1), ev(2)], 2, 0), 10).state;
    const again = merge_feed(state, reply([ev(2), ev(1), ev(2)], 2, 0), 10);
    expect(again.added).toEqual([]);
    expect(again.state.items).toBe(state.items);
  });

  it('keeps only the newest events up to the cap', () => {
    const events = Array.from({ length: 25 }, (_, index) => ev(index + 1));
    const merged = merge_feed(empty_feed<LiveEvent>(), reply(events, 25, 0), 5);
    expect(seqs(merged.state)).toEqual([21, 22, 23, 24, 25]);
  });

  it('drops everything and asks for a fresh read when clearSeq changes', () => {
    const state = merge_feed(empty_feed<LiveEvent>(), reply([ev(1), ev(2)], 2, 4), 10).state;
    const cleared = merge_feed(state, reply([ev(3)], 3, 5), 10);
    expect(cleared.reset).toBe(true);
    expect(cleared.state).toEqual({ items: [], latest_seq: 0, clear_seq: 5 });
    const refilled = merge_feed(cleared.state, reply([ev(1, 'after clear')], 1, 5), 10);
    expect(refilled.state.items.map((item) => item.message)).toEqual(['after clear']);
  });

  it('treats a latest seq below the one seen as a new numbering (a new connection)', () => {
    const state = merge_feed(empty_feed<LiveEvent>(), reply([ev(7)], 7, 0), 10).state;
    const renumbered = merge_feed(state, reply([], 2, 0), 10);
    expect(renumbered.reset).toBe(true);
    expect(renumbered.state.latest_seq).toBe(0);
  });

  it('accepts any clearSeq on the first read', () => {
    const merged = merge_feed(empty_feed<LiveEvent>(), reply([ev(1)], 1, 9), 10);
    expect(merged.reset).toBe(false);
    expect(merged.state.clear_seq).toBe(9);
  });
});

describe('seq_of', () => {
  it.each([
    [5, 5],
    [0, 0],
    [1.5, 0],
    ['5', 0],
    [undefined, 0],
    [Number.MAX_SAFE_INTEGER + 10, 0],
  ])('reads %s as %s', (value, expected) => {
    expect(seq_of(value)).toBe(expected);
  });
});
