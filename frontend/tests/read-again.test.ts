import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { READ_PAUSES_MS, read_until_answered } from '../src/lib/read-again';
import { after_mark } from '../src/overlays/runtime';

describe('a read the page cannot do without', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('is asked again after pauses that double up to 3 s, and then every 3 s, until it answers', async () => {
    const asked: number[] = [];
    const failures: number[] = [];
    const start = Date.now();
    let answer: unknown;
    void read_until_answered(
      () => {
        asked.push(Date.now() - start);
        return asked.length < 8 ? Promise.reject(new Error('overlay-server-busy')) : Promise.resolve({ ok: true });
      },
      (count) => failures.push(count),
    ).then((value) => (answer = value));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(asked).toEqual([0, 250, 750, 1_750, 3_750, 6_750, 9_750, 12_750]);
    expect(failures).toEqual([1, 2, 3, 4, 5, 6, 7]);
    expect(answer).toEqual({ ok: true });
    expect(READ_PAUSES_MS.at(-1)).toBe(3_000);
  });

  it('asks no more once the part of the page that asked has gone, and says why it ended', async () => {
    let asked = 0;
    let gone = false;
    let ended: unknown;
    void read_until_answered(
      () => {
        asked += 1;
        return Promise.reject(new Error(`server-unreachable ${asked}`));
      },
      undefined,
      () => gone,
    ).catch((error: Error) => (ended = error.message));
    await vi.advanceTimersByTimeAsync(1_000);
    expect(asked).toBe(3);
    gone = true;
    await vi.advanceTimersByTimeAsync(60_000);
    expect([asked, ended]).toEqual([3, 'server-unreachable 3']);
  });
});

describe("an overlay's first read of its feed after waiting for its settings", () => {
  const events = [{ seq: 4 }, { seq: 5 }, { seq: 6 }];
  it.each([
    ['no mark: the whole read is history', null, 6, []],
    ['what came after the mark is new', { latest: 4 }, 6, [5, 6]],
    ['nothing came after the mark', { latest: 6 }, 6, []],
    ['a feed numbered afresh since the mark is history', { latest: 90 }, 6, []],
  ] as const)('%s', (_, mark, latest, fresh) => {
    expect(after_mark(events, mark, latest).map((event) => event.seq)).toEqual(fresh);
  });
});
