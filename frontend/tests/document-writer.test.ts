import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DocumentWriter, RETRY_PAUSES_MS } from '../src/lib/document-writer';
import { PendingSaves } from '../src/lib/pending-saves';

/** One request the writer made, answered when the test says so. */
interface Sent {
  text: string;
  revision: number;
  leaving: boolean;
  store: () => Promise<void>;
  fail: (reason?: string) => Promise<void>;
}

const SUPERSEDED = 'state-older-than-stored';

/**
 * A writer over a program that stores as the requests are answered: an answer stores the copy
 * unless a newer revision is stored already (then it refuses it, as the program does).
 */
function fixture(start_ms = 1_000) {
  let clock = start_ms;
  const sent: Sent[] = [];
  const program = { text: '', revision: 0 };
  const writer = new DocumentWriter<string>({
    now: () => clock,
    superseded: (error) => error instanceof Error && error.message === SUPERSEDED,
    send: (text, revision, leaving) =>
      new Promise<void>((resolve, reject) => {
        sent.push({
          text,
          revision,
          leaving,
          store: async () => {
            if (revision < program.revision) reject(new Error(SUPERSEDED));
            else {
              program.text = text;
              program.revision = revision;
              resolve();
            }
            await vi.advanceTimersByTimeAsync(0);
          },
          fail: async (reason = 'database is locked') => {
            reject(new Error(reason));
            await vi.advanceTimersByTimeAsync(0);
          },
        });
      }),
  });
  const tick = (ms: number) => {
    clock += ms;
    return vi.advanceTimersByTimeAsync(ms);
  };
  return { writer, sent, program, tick };
}

describe('document writer', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('queues only the latest copy behind the one in flight and sends it once that one ends', async () => {
    const { writer, sent, program, tick } = fixture();
    void writer.write('s');
    await tick(10);
    void writer.write('sa');
    await tick(10);
    void writer.write('satu');
    expect(sent.map((request) => request.text)).toEqual(['s']);
    expect(writer.view().pending).toBe(true);
    await sent[0]!.store();
    // "sa" was replaced while it waited: it never goes.
    expect(sent.map((request) => request.text)).toEqual(['s', 'satu']);
    await sent[1]!.store();
    expect(program.text).toBe('satu');
    expect(writer.view()).toEqual({ pending: false, failure: null, stored: 1 });
  });

  it('a page that goes sends the queued copy at once, once, and the older one in flight cannot land after it', async () => {
    const { writer, sent, program, tick } = fixture();
    const pending = new PendingSaves();
    pending.track(writer);
    void writer.write('satu');
    await tick(900);
    void writer.write('dua');
    expect(pending.waits()).toBe(true);
    void pending.flush(true);
    // Sent before flush returns; a second flush (pagehide after visibilitychange) sends nothing more.
    expect(sent.map((request) => [request.text, request.leaving])).toEqual([
      ['satu', false],
      ['dua', true],
    ]);
    void pending.flush(true);
    await tick(0);
    expect(sent).toHaveLength(2);
    // The database lets go and the later copy happens to be answered first.
    await sent[1]!.store();
    await sent[0]!.store();
    expect(program.text).toBe('dua');
    expect(writer.view()).toMatchObject({ pending: false, failure: null });
  });

  it('a copy made while the page goes is sent once, with the flush that follows it', async () => {
    const { writer, sent, tick } = fixture();
    const pending = new PendingSaves();
    pending.track(writer);
    pending.later('editor', 600, (leaving) => void writer.write('typed', leaving));
    await tick(150);
    void pending.flush(true);
    await tick(0);
    expect(sent.map((request) => [request.text, request.leaving])).toEqual([['typed', true]]);
  });

  it('tries a failed copy again after 3 s and then every 10 s until it stores, and the flag clears then', async () => {
    const { writer, sent, program, tick } = fixture();
    void writer.write('satu');
    await sent[0]!.fail();
    expect(writer.view().failure).toEqual(new Error('database is locked'));
    await tick(RETRY_PAUSES_MS[0] - 1);
    expect(sent).toHaveLength(1);
    await tick(1);
    expect(sent).toHaveLength(2);
    await sent[1]!.fail();
    for (let attempt = 2; attempt < 5; attempt += 1) {
      await tick(RETRY_PAUSES_MS[1] - 1);
      expect(sent).toHaveLength(attempt);
      await tick(1);
      expect(sent).toHaveLength(attempt + 1);
      // The failure shows while the next try is under way.
      expect(writer.view().failure).not.toBeNull();
      if (attempt < 4) await sent[attempt]!.fail();
    }
    await sent[4]!.store();
    expect(program.text).toBe('satu');
    expect(writer.view()).toEqual({ pending: false, failure: null, stored: 1 });
    await tick(60_000);
    expect(sent).toHaveLength(5);
  });

  it('a newer copy goes at once instead of the failed one waiting for its pause, and leaving sends a failed copy', async () => {
    const { writer, sent, program, tick } = fixture();
    void writer.write('satu');
    await sent[0]!.fail();
    await tick(1_000);
    void writer.write('dua');
    expect(sent.map((request) => request.text)).toEqual(['satu', 'dua']);
    await sent[1]!.fail();
    // Waiting for its next try when the program quits: the flush sends it now and answers once stored.
    const flushed = vi.fn();
    void writer.flush(false).then(flushed);
    expect(sent.map((request) => request.text)).toEqual(['satu', 'dua', 'dua']);
    await sent[2]!.store();
    expect(flushed).toHaveBeenCalledOnce();
    expect(program.text).toBe('dua');
    await tick(30_000);
    expect(sent).toHaveLength(3);
  });

  it('a failed older copy is not tried again when a newer one is queued behind it', async () => {
    const { writer, sent, program } = fixture();
    void writer.write('satu');
    void writer.write('dua');
    await sent[0]!.fail();
    expect(sent.map((request) => request.text)).toEqual(['satu', 'dua']);
    await sent[1]!.store();
    expect(program.text).toBe('dua');
    expect(writer.view().failure).toBeNull();
  });

  it('revisions only grow: above a stored copy the page read, and when the clock stands or goes back', () => {
    const { writer, sent } = fixture(5_000);
    writer.seen(9_000);
    void writer.write('a');
    void writer.flush(false);
    expect(sent[0]!.revision).toBe(9_001);
    const later = fixture(5_000);
    void later.writer.write('a');
    void later.writer.write('b');
    void later.writer.flush(false);
    expect(later.sent.map((request) => request.revision)).toEqual([5_000, 5_001]);
  });

  it('answers each write once its try, or that of the copy that replaced it, ended', async () => {
    const { writer, sent } = fixture();
    const first = vi.fn();
    const replaced = vi.fn();
    const last = vi.fn();
    void writer.write('a').then(first);
    void writer.write('b').then(replaced);
    void writer.write('c').then(last);
    await sent[0]!.store();
    expect(first).toHaveBeenCalledOnce();
    expect(replaced).not.toHaveBeenCalled();
    await sent[1]!.store();
    expect(replaced).toHaveBeenCalledOnce();
    expect(last).toHaveBeenCalledOnce();
  });
});
