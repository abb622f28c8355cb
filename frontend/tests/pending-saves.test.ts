import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PendingSaves } from '../src/lib/pending-saves';

describe('pending saves', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('stores the latest input once typing pauses, and only once', async () => {
    const saves = new PendingSaves();
    const stored: string[] = [];
    saves.later('editor', 600, () => void stored.push('Hal'));
    vi.advanceTimersByTime(400);
    saves.later('editor', 600, () => void stored.push('Halo'));
    vi.advanceTimersByTime(599);
    expect(stored).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(stored).toEqual(['Halo']);
    expect(saves.waits()).toBe(false);
    await saves.flush(true);
    expect(stored).toEqual(['Halo']);
  });

  it.each([0, 150, 400])('a page that goes %i ms after typing sends every waiting save at once, as it goes', (after) => {
    const saves = new PendingSaves();
    const calls: Array<[string, boolean]> = [];
    saves.later('editor', 600, (leaving) => void calls.push(['editor', leaving]));
    saves.later('rules', 600, (leaving) => void calls.push(['rules', leaving]));
    vi.advanceTimersByTime(after);
    void saves.flush(true);
    // Sent before flush returns: a page that goes runs no later task.
    expect(calls).toEqual([
      ['editor', true],
      ['rules', true],
    ]);
    vi.advanceTimersByTime(1_000);
    expect(calls).toHaveLength(2);
  });

  it('drops a wait that a save of the same input replaced, and runs one now on demand', async () => {
    const saves = new PendingSaves();
    const save = vi.fn();
    saves.later('editor', 600, save);
    saves.cancel('editor');
    vi.advanceTimersByTime(1_000);
    expect(save).not.toHaveBeenCalled();
    saves.later('editor', 600, save);
    await saves.now('editor');
    expect(save).toHaveBeenCalledOnce();
    expect(save).toHaveBeenCalledWith(false);
    await saves.now('editor');
    expect(save).toHaveBeenCalledOnce();
  });

  it('answers the flush once every save has ended, a failed or throwing one among them', async () => {
    const saves = new PendingSaves();
    let finish: () => void = () => {};
    const later_stored = new Promise<void>((resolve) => (finish = resolve));
    const after = vi.fn();
    saves.later('thrown', 600, () => {
      throw new Error('database is locked');
    });
    saves.later('rejected', 600, () => Promise.reject(new Error('database is locked')));
    saves.later('slow', 600, () => later_stored);
    const flushed = saves.flush(false).then(after);
    await vi.advanceTimersByTimeAsync(0);
    expect(after).not.toHaveBeenCalled();
    finish();
    await flushed;
    expect(after).toHaveBeenCalledOnce();
  });
});
