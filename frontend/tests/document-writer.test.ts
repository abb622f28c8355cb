import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DocumentWriter, KEPT_POLL_MS, RETRY_PAUSES_MS, type PatchAnswer, type PatchOutcome, type PatchRequest } from '../src/lib/document-writer';
import { dashboard_writer } from '../src/lib/dashboard-writer';
import { failure_text, LANGS, translate, type TextKey } from '../src/lib/i18n';
import { PendingSaves } from '../src/lib/pending-saves';
import { READ_PAUSES_MS } from '../src/lib/read-again';
import { save_state, type SaveState } from '../src/lib/save-flag';
import { StateProgram, SUPERSEDED, TOO_LARGE } from './state-program';

/** One patch the writer sent, answered when the test says so. */
interface Sent {
  request: PatchRequest;
  leaving: boolean;
  /** The program takes it and stores it (or refuses it as older than one it took). */
  store: () => Promise<void>;
  /** The program takes it while another program holds the database: it answers "kept", held. */
  keep: () => Promise<void>;
  /** The program takes it and stores it in the background (a large document): it answers "kept", not held. */
  store_slowly: () => Promise<void>;
  fail: (reason?: string) => Promise<void>;
}

const doc = (text: string, extra: Record<string, unknown> = {}) => ({ alert: { text }, ...extra });

/**
 * A writer over a program that takes each patch as the test answers it, and answers the page's
 * reads of the stored document at once unless the test makes the next ones fail (`reads.failing`).
 */
function fixture(program = new StateProgram(doc('awal')), page = 'page-a', page_waits = () => false) {
  const sent: Sent[] = [];
  const kept: { count: number; asked: number; held?: boolean | undefined; refused?: { seq: number; error: string }[] } = { count: 0, asked: 0 };
  const reads = { asked: 0, failing: 0 };
  const writer = new DocumentWriter({
    page,
    superseded: (error) => error instanceof Error && error.message === SUPERSEDED,
    refused: (error) => error instanceof Error && error.message === TOO_LARGE,
    kept_report: (asking) => {
      kept.asked += 1;
      const dropped = program.dropped(asking);
      return Promise.resolve({
        kept: kept.count,
        ...(kept.held === undefined ? {} : { held: kept.held }),
        ...(dropped.length ? { dropped } : {}),
        ...(kept.refused ? { refused: kept.refused } : {}),
      });
    },
    read: () => {
      reads.asked += 1;
      if (reads.failing > 0) {
        reads.failing -= 1;
        return Promise.reject(new Error('server-unreachable'));
      }
      return Promise.resolve(structuredClone(program.document));
    },
    page_waits,
    send: (request, leaving) =>
      new Promise<PatchOutcome | PatchAnswer>((resolve, reject) => {
        const take = (outcome: PatchOutcome) => async () => {
          try {
            const dropped = program.take(request);
            // A stored patch's answer names its dropped records when there are some; a kept one's
            // are named by the report of kept changes once stored.
            resolve(dropped.length && outcome === 'stored' ? { outcome, dropped } : outcome);
          } catch (error) {
            reject(error);
          }
          await vi.advanceTimersByTimeAsync(0);
        };
        sent.push({
          request,
          leaving,
          store: take('stored'),
          keep: take('held'),
          store_slowly: take('kept'),
          fail: async (reason = 'database is locked') => {
            reject(new Error(reason));
            await vi.advanceTimersByTimeAsync(0);
          },
        });
      }),
  });
  writer.load(program.document);
  const texts = () => sent.map((each) => (each.request.patch['alert'] as { text?: string } | undefined)?.text);
  const stored_text = () => (program.document['alert'] as { text: string }).text;
  return { writer, sent, program, kept, reads, texts, stored_text };
}

/** The editors with nothing of their own waiting, and no store shown yet. */
const IDLE = { edited: false, uploads: 0, saved: false };

/** The flag's words for a state, as Overlay Asset shows them. */
const FLAG_TEXTS: Partial<Record<SaveState, TextKey>> = { saving: 'saving', kept: 'save_kept', saved: 'saved', dropped: 'save_dropped' };
const flag_text = (state: SaveState, lang: (typeof LANGS)[number]) => translate(FLAG_TEXTS[state]!, lang);

describe('document writer', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('queues only the latest copy behind the one in flight, and sends what changed since the copy the program took', async () => {
    const { writer, sent, texts, stored_text } = fixture(new StateProgram(doc('awal', { big: 'x'.repeat(200_000) })));
    const loaded = writer.document()!;
    void writer.write({ ...loaded, alert: { text: 's' } });
    void writer.write({ ...loaded, alert: { text: 'sa' } });
    void writer.write({ ...loaded, alert: { text: 'satu' } });
    expect(texts()).toEqual(['s']);
    expect(writer.view()).toMatchObject({ pending: true, failure: null });
    await sent[0]!.store();
    // "sa" was replaced while it waited: it never goes.
    expect(texts()).toEqual(['s', 'satu']);
    expect(sent.map((each) => [each.request.page, each.request.seq, JSON.stringify(each.request.patch)])).toEqual([
      ['page-a', 1, '{"alert":{"text":"s"}}'],
      ['page-a', 2, '{"alert":{"text":"satu"}}'],
    ]);
    await sent[1]!.store();
    expect(stored_text()).toBe('satu');
    expect(writer.view()).toEqual({ pending: false, failure: null, kept: false, held: false, stored: 1, dropped: false, taken: 0 });
  });

  it("settles a change the program refused as making the document too large as failed: the flag says why in either language, it is never sent again, and the next change carries it", async () => {
    const program = new StateProgram(doc('awal'), 200);
    const { writer, sent, stored_text } = fixture(program);
    const pending = new PendingSaves();
    pending.track(writer);
    void writer.write(doc('panjang', { big: 'x'.repeat(300) }));
    await sent[0]!.store();
    const { failure, ...rest } = writer.view();
    expect(rest).toEqual({ pending: false, kept: false, held: false, stored: 0, dropped: false, taken: 0 });
    expect(failure_text('save_failed', failure, 'id')).toBe('Gagal menyimpan: perubahan ditolak karena dokumen akan terlalu besar');
    expect(failure_text('save_failed', failure, 'en')).toBe('Saving failed: the change was refused because the document would be too large');
    expect(save_state(IDLE, writer.view())).toBe('failed');
    // Sent again it would be refused again: not after the pauses of a failed try, nor when the page goes.
    await vi.advanceTimersByTimeAsync(RETRY_PAUSES_MS[0] + RETRY_PAUSES_MS[1] * 6);
    expect(pending.waits()).toBe(false);
    void pending.flush(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(sent).toHaveLength(1);
    expect(writer.view().failure).toBe(failure);
    expect(stored_text()).toBe('awal');
    // The streamer's next change goes at once, with the refused change's text the program never took.
    void writer.write(doc('panjang', { note: 'dua' }));
    expect(sent).toHaveLength(2);
    expect(sent[1]!.request.patch).toMatchObject({ alert: { text: 'panjang' }, note: 'dua' });
    expect(writer.view()).toMatchObject({ pending: true, failure });
    await sent[1]!.store();
    expect(program.document).toEqual(doc('panjang', { note: 'dua' }));
    expect(writer.view()).toEqual({ pending: false, failure: null, kept: false, held: false, stored: 1, dropped: false, taken: 0 });
  });

  it('a refusal of a too large document ends the wait for an earlier kept change: the flag follows the refused latest one', async () => {
    const { writer, sent, kept } = fixture(new StateProgram(doc('awal'), 200));
    void writer.write(doc('satu'));
    kept.count = 1;
    await sent[0]!.keep();
    void writer.write(doc('satu', { big: 'x'.repeat(300) }));
    await sent[1]!.store();
    kept.count = 0;
    await vi.advanceTimersByTimeAsync(KEPT_POLL_MS * 3);
    expect(kept.asked).toBe(0);
    expect(writer.view()).toMatchObject({ pending: false, kept: false, held: false, stored: 0 });
    expect(writer.view().failure).toEqual(new Error(TOO_LARGE));
  });

  it('a page that goes sends the queued copy at once, once, small, and the older patch in flight cannot land after it', async () => {
    const { writer, sent, program, texts, stored_text } = fixture(new StateProgram(doc('awal', { big: 'x'.repeat(200_000), note: 'a' })));
    const pending = new PendingSaves();
    pending.track(writer);
    const loaded = writer.document()!;
    void writer.write({ ...loaded, alert: { text: 'satu' }, note: 'b' });
    // "note" goes back while "satu" is on its way: the leaving patch must set it whichever lands.
    void writer.write({ ...loaded, alert: { text: 'dua' } });
    expect(pending.waits()).toBe(true);
    void pending.flush(true);
    // Sent before flush returns; a second flush (pagehide after visibilitychange) sends nothing more.
    expect(sent.map((each) => [each.request.seq, each.leaving])).toEqual([
      [1, false],
      [2, true],
    ]);
    expect(JSON.stringify(sent[1]!.request).length).toBeLessThan(200);
    void pending.flush(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(texts()).toEqual(['satu', 'dua']);
    // The database lets go and the later patch happens to be taken first.
    await sent[1]!.store();
    await sent[0]!.store();
    expect(stored_text()).toBe('dua');
    expect(program.document['note']).toBe('a');
    expect(writer.view()).toMatchObject({ pending: false, failure: null });
  });

  it('a page that goes sends the copy on its way once more, in a request that outlives it, and either landing first stores it', async () => {
    for (const first of ['page request', 'leaving request'] as const) {
      const { writer, sent, texts, stored_text } = fixture();
      const pending = new PendingSaves();
      pending.track(writer);
      void writer.write(doc('satu'));
      // The page goes before the answer: the browser may drop that request unread.
      void pending.flush(true);
      void pending.flush(true);
      expect(sent.map((each) => [each.request.seq, each.leaving])).toEqual([
        [1, false],
        [2, true],
      ]);
      expect(texts()).toEqual(['satu', 'satu']);
      if (first === 'page request') {
        await sent[0]!.store();
        await sent[1]!.store();
      } else {
        await sent[1]!.store();
        await sent[0]!.store();
      }
      expect(stored_text(), first).toBe('satu');
      expect(writer.view(), first).toMatchObject({ pending: false, failure: null });
    }
  });

  it('a copy made while the page goes is sent once, with the flush that follows it', async () => {
    const { writer, sent } = fixture();
    const pending = new PendingSaves();
    pending.track(writer);
    pending.later('editor', 600, (leaving) => void writer.write(doc('typed'), leaving));
    await vi.advanceTimersByTimeAsync(150);
    void pending.flush(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(sent.map((each) => [each.request.patch, each.leaving])).toEqual([[{ alert: { text: 'typed' } }, true]]);
  });

  it('tries a failed copy again after 3 s and then every 10 s, from the same copy, until the program takes it', async () => {
    const { writer, sent, stored_text } = fixture();
    void writer.write(doc('satu'));
    await sent[0]!.fail();
    expect(writer.view().failure).toEqual(new Error('database is locked'));
    await vi.advanceTimersByTimeAsync(RETRY_PAUSES_MS[0] - 1);
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toHaveLength(2);
    await sent[1]!.fail();
    for (let attempt = 2; attempt < 5; attempt += 1) {
      await vi.advanceTimersByTimeAsync(RETRY_PAUSES_MS[1] - 1);
      expect(sent).toHaveLength(attempt);
      await vi.advanceTimersByTimeAsync(1);
      expect(sent).toHaveLength(attempt + 1);
      // The failure shows while the next try is under way.
      expect(writer.view().failure).not.toBeNull();
      if (attempt < 4) await sent[attempt]!.fail();
    }
    expect(sent.map((each) => each.request.seq)).toEqual([1, 2, 3, 4, 5]);
    expect(new Set(sent.map((each) => JSON.stringify(each.request.patch)))).toEqual(new Set(['{"alert":{"text":"satu"}}']));
    await sent[4]!.store();
    expect(stored_text()).toBe('satu');
    expect(writer.view()).toEqual({ pending: false, failure: null, kept: false, held: false, stored: 1, dropped: false, taken: 0 });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sent).toHaveLength(5);
  });

  it('a newer copy goes at once instead of the failed one waiting for its pause, and leaving sends a failed copy', async () => {
    const { writer, sent, texts, stored_text } = fixture();
    void writer.write(doc('satu'));
    await sent[0]!.fail();
    await vi.advanceTimersByTimeAsync(1_000);
    void writer.write(doc('dua'));
    expect(texts()).toEqual(['satu', 'dua']);
    await sent[1]!.fail();
    // Waiting for its next try when the program quits: the flush sends it now and answers once taken.
    const flushed = vi.fn();
    void writer.flush(false).then(flushed);
    expect(texts()).toEqual(['satu', 'dua', 'dua']);
    await sent[2]!.store();
    expect(flushed).toHaveBeenCalledOnce();
    expect(stored_text()).toBe('dua');
    await vi.advanceTimersByTimeAsync(30_000);
    expect(sent).toHaveLength(3);
  });

  it('two pages that change different members both keep their change, and no number of another page blocks one', async () => {
    const program = new StateProgram({ follow: { text: 'a' }, gift: { text: 'b' } });
    const desktop = fixture(program, 'desktop');
    const tab = fixture(program, 'tab');
    // Another client's patches, numbered as high as a number may go.
    program.take({ page: 'other', seq: Number.MAX_SAFE_INTEGER, patch: { other: 1 } });
    void desktop.writer.write({ follow: { text: 'a', sound: 'ding.mp3' }, gift: { text: 'b' } });
    void tab.writer.write({ follow: { text: 'a' }, gift: { text: 'hadiah' } });
    await desktop.sent[0]!.store();
    await tab.sent[0]!.store();
    expect(program.document).toEqual({ follow: { text: 'a', sound: 'ding.mp3' }, gift: { text: 'hadiah' }, other: 1 });
    expect([desktop.writer.view().stored, tab.writer.view().stored]).toEqual([1, 1]);
  });

  it.each([
    ['the removal', 'the rename'],
    ['the rename', 'the removal'],
  ])('a record one page removes while another renames it stays removed when %s is stored first, never stored in part', async (first) => {
    const record = { id: 'r1', name: 'A', sound: 'ding.mp3', color: '#ff0000' };
    const program = new StateProgram({ overlays: [record, { id: 'r2', name: 'keep' }] });
    const remover = fixture(program, 'remover');
    const renamer = fixture(program, 'renamer');
    void remover.writer.write({ overlays: [{ id: 'r2', name: 'keep' }] });
    void renamer.writer.write({ overlays: [{ ...record, name: 'B' }, { id: 'r2', name: 'keep' }] });
    const [one, two] = first === 'the removal' ? [remover, renamer] : [renamer, remover];
    await one.sent[0]!.store();
    await two.sent[0]!.store();
    expect(program.document).toEqual({ overlays: [{ id: 'r2', name: 'keep' }] });
  });

  it('gift rules a page adds are stored in its order, whatever their ids', async () => {
    const program = new StateProgram({ rules: [{ id: 'rule-8', gift: 'Rose' }] });
    const { writer, sent } = fixture(program);
    const rules = [{ id: 'rule-8', gift: 'Rose' }, { id: 'rule-9', gift: 'Lion' }, { id: 'rule-10', gift: 'Heart' }, { id: '2', gift: 'Cat' }];
    void writer.write({ rules });
    await sent[0]!.store();
    expect(program.document).toEqual({ rules });
  });

  it('a kept copy the program later finds it can never store is shown as refused, never as stored, and the wait ends', async () => {
    const { writer, sent, kept } = fixture();
    void writer.write(doc('satu'));
    kept.count = 1;
    await sent[0]!.keep();
    expect(writer.view().kept).toBe(true);
    kept.count = 0;
    kept.refused = [{ seq: sent[0]!.request.seq, error: 'stored-document-unreadable' }];
    await vi.advanceTimersByTimeAsync(KEPT_POLL_MS);
    const view = writer.view();
    expect(view).toMatchObject({ kept: false, held: false, stored: 0 });
    expect(view.failure).toBeInstanceOf(Error);
    expect((view.failure as Error).message).toBe('stored-document-unreadable');
    const asked = kept.asked;
    await vi.advanceTimersByTimeAsync(KEPT_POLL_MS * 3);
    expect(kept.asked).toBe(asked);
  });

  it('a kept change refused after a later change of the page was stored shows as refused, never stored, and the next change carries it again', async () => {
    const requests: PatchRequest[] = [];
    const answers: PatchAnswer[] = [];
    const writer = new DocumentWriter({
      page: 'page-r',
      refused: (error) => error instanceof Error && error.message === TOO_LARGE,
      kept_report: () => Promise.resolve({ kept: 0 }),
      send: (request) => {
        requests.push(request);
        return Promise.resolve(answers.shift()!);
      },
    });
    writer.load({ big: 'awal', title: 'awal' });
    // Kept, then refused by the program's try: it never stores this change.
    answers.push({ outcome: 'kept' });
    await writer.write({ big: 'besar', title: 'awal' });
    // The page's next change is stored, and its answer names the refusal.
    answers.push({ outcome: 'stored', refused: [{ seq: requests[0]!.seq, error: TOO_LARGE }] });
    await writer.write({ big: 'besar', title: 'dua' });
    expect(requests[1]!.patch).toEqual({ title: 'dua' });
    expect(save_state(IDLE, writer.view())).toBe('failed');
    expect((writer.view().failure as Error).message).toBe(TOO_LARGE);
    // The next change says it heard of it and carries the refused content again.
    answers.push({ outcome: 'stored' });
    await writer.write({ big: 'besar', title: 'tiga' });
    expect(requests[2]!.heard).toBe(requests[0]!.seq);
    expect(requests[2]!.patch).toEqual({ big: 'besar', title: 'tiga' });
    expect(save_state(IDLE, writer.view())).not.toBe('failed');
    expect(writer.view().failure).toBeNull();
    // Once stored, the copy is settled: a later change is the plain difference again.
    answers.push({ outcome: 'stored' });
    await writer.write({ big: 'besar', title: 'empat' });
    expect(requests[3]!.patch).toEqual({ title: 'empat' });
    expect(requests[3]!.heard).toBe(requests[0]!.seq);
  });

  it('a kept change refused as the poll finds it has the next change carry it again', async () => {
    const { writer, sent, kept } = fixture();
    void writer.write(doc('satu', { other: 1 }));
    kept.count = 1;
    await sent[0]!.keep();
    kept.count = 0;
    kept.refused = [{ seq: sent[0]!.request.seq, error: TOO_LARGE }];
    await vi.advanceTimersByTimeAsync(KEPT_POLL_MS);
    expect(save_state(IDLE, writer.view())).toBe('failed');
    void writer.write(doc('satu', { other: 2 }));
    expect(sent[1]!.request.heard).toBe(sent[0]!.request.seq);
    expect(sent[1]!.request.patch).toEqual({ alert: { text: 'satu' }, other: 2 });
  });

  it('a kept copy says so and turns stored once the program has stored every kept change', async () => {
    const { writer, sent, kept } = fixture();
    void writer.write(doc('satu'));
    kept.count = 1;
    await sent[0]!.keep();
    expect(writer.view()).toEqual({ pending: false, failure: null, kept: true, held: true, stored: 0, dropped: false, taken: 0 });
    await vi.advanceTimersByTimeAsync(KEPT_POLL_MS * 3);
    expect(kept.asked).toBe(3);
    expect(writer.view().kept).toBe(true);
    kept.count = 0;
    await vi.advanceTimersByTimeAsync(KEPT_POLL_MS);
    expect(writer.view()).toEqual({ pending: false, failure: null, kept: false, held: false, stored: 1, dropped: false, taken: 0 });
    await vi.advanceTimersByTimeAsync(KEPT_POLL_MS * 5);
    expect(kept.asked).toBe(4);
    // A later copy stored at once ends the wait for a kept one.
    void writer.write(doc('dua'));
    await sent[1]!.keep();
    void writer.write(doc('tiga'));
    await sent[2]!.store();
    expect(writer.view()).toEqual({ pending: false, failure: null, kept: false, held: false, stored: 2, dropped: false, taken: 0 });
  });

  it.each([
    { name: 'another program holds the database', answer: 'keep', held: true, state: 'kept', id: 'Tersimpan sementara, menunggu database…', en: 'Kept for now, waiting for the database…' },
    { name: 'the program is only slow to store it', answer: 'store_slowly', held: false, state: 'saving', id: 'Menyimpan…', en: 'Saving…' },
  ] as const)('a kept change while $name: the flag says so until a poll finds nothing kept, then "Tersimpan"', async ({ answer, held, state, id, en }) => {
    const { writer, sent, kept } = fixture();
    void writer.write(doc('satu'));
    kept.count = 1;
    await sent[0]![answer]();
    for (let poll = 0; poll <= 2; poll += 1) {
      // A poll that still finds the change kept leaves the flag as it was.
      expect(kept.asked).toBe(poll);
      expect(writer.view()).toEqual({ pending: false, failure: null, kept: true, held, stored: 0, dropped: false, taken: 0 });
      expect(save_state(IDLE, writer.view())).toBe(state);
      expect([flag_text(state, 'id'), flag_text(state, 'en')]).toEqual([id, en]);
      await vi.advanceTimersByTimeAsync(KEPT_POLL_MS);
    }
    kept.count = 0;
    await vi.advanceTimersByTimeAsync(KEPT_POLL_MS);
    expect(writer.view()).toEqual({ pending: false, failure: null, kept: false, held: false, stored: 1, dropped: false, taken: 0 });
    expect(flag_text(save_state({ ...IDLE, saved: true }, writer.view()), 'id')).toBe('Tersimpan');
    await vi.advanceTimersByTimeAsync(KEPT_POLL_MS * 3);
    expect(kept.asked).toBe(4);
  });

  it('a kept change whose wait changes its reason after the answer: the flag follows each poll', async () => {
    const { writer, sent, kept } = fixture();
    void writer.write(doc('satu'));
    kept.count = 1;
    // Answered while the keeper's last try had found the database free.
    await sent[0]!.store_slowly();
    expect(save_state(IDLE, writer.view())).toBe('saving');
    const polled: Array<[boolean | undefined, boolean]> = [];
    for (const held of [true, undefined, false, true] as const) {
      kept.held = held;
      await vi.advanceTimersByTimeAsync(KEPT_POLL_MS);
      polled.push([held, writer.view().held]);
    }
    // A reply without the reason (an older program) leaves the flag as it was.
    expect(polled).toEqual([
      [true, true],
      [undefined, true],
      [false, false],
      [true, true],
    ]);
    expect(flag_text(save_state(IDLE, writer.view()), 'id')).toBe('Tersimpan sementara, menunggu database…');
    kept.count = 0;
    await vi.advanceTimersByTimeAsync(KEPT_POLL_MS);
    expect(writer.view()).toEqual({ pending: false, failure: null, kept: false, held: false, stored: 1, dropped: false, taken: 0 });
  });

  // Only the latest copy's outcome shows: the older one's changes are all in the latest.
  it.each([
    { name: "an older copy's failure after the latest was stored", older: 'fail', latest: 'store', failure: null, stored: 1 },
    { name: "an older copy's success after the latest failed", older: 'store', latest: 'fail', failure: new Error('database is locked'), stored: 0 },
  ] as const)('the flag follows the latest copy only: $name', async ({ older, latest, failure, stored }) => {
    const { writer, sent } = fixture();
    const pending = new PendingSaves();
    pending.track(writer);
    void writer.write(doc('satu'));
    void writer.write(doc('dua'));
    void pending.flush(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(sent).toHaveLength(2);
    await sent[1]![latest]();
    await sent[0]![older]();
    expect(writer.view()).toMatchObject({ failure, stored, pending: latest === 'fail' });
  });

  it('answers each write once its try, or that of the copy that replaced it, ended', async () => {
    const { writer, sent } = fixture();
    const first = vi.fn();
    const replaced = vi.fn();
    const last = vi.fn();
    void writer.write(doc('a')).then(first);
    void writer.write(doc('b')).then(replaced);
    void writer.write(doc('c')).then(last);
    await sent[0]!.store();
    expect(first).toHaveBeenCalledOnce();
    expect(replaced).not.toHaveBeenCalled();
    await sent[1]!.store();
    expect(replaced).toHaveBeenCalledOnce();
    expect(last).toHaveBeenCalledOnce();
  });
});

describe('a change whose record another page removed', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const rose = { id: 'left-rose', giftName: 'Mawar', percentPerCoin: 1 };
  const doughnut = { id: 'right-doughnut', giftName: 'Doughnut', percentPerCoin: 1 };
  const lion = { id: 'rule-9', giftName: 'Lion', percentPerCoin: 2 };
  const heart = { id: 'rule-10', giftName: 'Heart', percentPerCoin: 1 };
  const rules = (...list: object[]) => ({ gameInteractiveOverlay: { giftRules: list } });

  /** Page B adds two rules; page A, never reloaded, removes Doughnut; B, never reloaded, changes Doughnut. */
  async function two_pages() {
    const program = new StateProgram(rules(rose, doughnut));
    const a = fixture(program, 'page-a');
    const b = fixture(program, 'page-b');
    void b.writer.write(rules(rose, doughnut, lion, heart));
    await b.sent[0]!.store();
    void a.writer.write(rules(rose));
    await a.sent[0]!.store();
    void b.writer.write(rules(rose, { ...doughnut, percentPerCoin: 3 }, lion, heart));
    return { program, a, b };
  }

  it('is shown as dropped in both languages, never "Tersimpan", and the page takes the stored rules', async () => {
    const { program, b } = await two_pages();
    await b.sent[1]!.store();
    expect(program.document).toEqual(rules(rose, lion, heart));
    expect(b.writer.view()).toMatchObject({ pending: false, failure: null, dropped: true, taken: 1 });
    expect(b.writer.document()).toEqual(rules(rose, lion, heart));
    const state = save_state({ ...IDLE, saved: true }, b.writer.view());
    expect(state).toBe('dropped');
    expect(flag_text(state, 'id')).toBe('Item ini sudah dihapus di halaman lain; perubahannya tidak disimpan.');
    expect(flag_text(state, 'en')).toBe('This item was removed on another page; the change was not saved.');
    // The page's next change starts from the stored rules: it is stored, and the flag says so again.
    void b.writer.write(rules(rose, lion, { ...heart, percentPerCoin: 5 }));
    expect(b.sent[2]!.request.patch).toEqual({ gameInteractiveOverlay: { giftRules: { $byId: { 'rule-10': { percentPerCoin: 5 } }, $added: [] } } });
    await b.sent[2]!.store();
    expect(b.writer.view()).toMatchObject({ dropped: false, stored: 3 });
    expect(save_state({ ...IDLE, saved: true }, b.writer.view())).toBe('saved');
  });

  it('a page that comes back to the front with nothing waiting takes the rules added elsewhere; one with a change waiting keeps it', async () => {
    const { program, a, b } = await two_pages();
    await b.sent[1]!.store();
    expect(a.writer.document()).toEqual(rules(rose));
    let typing = true;
    const c = fixture(program, 'page-c', () => typing);
    c.writer.refresh();
    expect(c.reads.asked).toBe(0);
    typing = false;
    a.writer.refresh();
    await vi.advanceTimersByTimeAsync(0);
    expect(a.writer.document()).toEqual(rules(rose, lion, heart));
    expect(a.writer.view()).toMatchObject({ taken: 1, dropped: false });
    // The same document again changes nothing the page shows.
    a.writer.refresh();
    await vi.advanceTimersByTimeAsync(0);
    expect(a.reads.asked).toBe(2);
    expect(a.writer.view().taken).toBe(1);
  });

  it('a page that comes back to the front while an upload is under way takes the stored document only once the upload is written', async () => {
    const saves = new PendingSaves();
    const { writer, sent, reads, program } = fixture(new StateProgram(doc('awal')), 'page-a', () => saves.saves_wait());
    // A slot left empty is null in the page's copy and absent once stored: the two differ.
    const with_sound = (name: string) => doc('awal', { alertMedia: { sound: { name }, picture: null } });
    void writer.write(with_sound('ding.wav'));
    await sent[0]!.store();
    // The next file is picked; the chooser closes and the window is in front again while it goes up.
    saves.uploading(true);
    writer.refresh();
    await vi.advanceTimersByTimeAsync(0);
    expect([reads.asked, writer.view().taken]).toEqual([0, 0]);
    // The upload ends: its file is written, then it stops counting.
    void writer.write(with_sound('rusak.mp3'));
    saves.uploading(false);
    await sent[1]!.store();
    expect(program.document).toMatchObject({ alertMedia: { sound: { name: 'rusak.mp3' } } });
    expect(writer.document()).toMatchObject({ alertMedia: { sound: { name: 'rusak.mp3' } } });
    // A failed upload writes nothing and stops counting too: the page takes the stored document again.
    saves.uploading(true);
    saves.uploading(false);
    writer.refresh();
    await vi.advanceTimersByTimeAsync(0);
    expect(reads.asked).toBe(1);
    expect(writer.document()).toEqual(program.document);
  });

  it('a page whose change was refused for good keeps its copy when it comes back to the front: its next change carries the refused one', async () => {
    const program = new StateProgram(doc('awal'), 200);
    const { writer, sent, reads } = fixture(program);
    void writer.write(doc('x'.repeat(300)));
    await sent[0]!.store();
    expect(writer.view().failure).not.toBeNull();
    writer.refresh();
    await vi.advanceTimersByTimeAsync(0);
    expect(reads.asked).toBe(0);
    expect(writer.document()).toEqual(doc('x'.repeat(300)));
  });

  it('the stored document waits for a newer copy on its way, and a read overtaken by a copy is not taken', async () => {
    const { program, b } = await two_pages();
    void b.writer.write(rules(rose, { ...doughnut, percentPerCoin: 4 }, lion, heart));
    await b.sent[1]!.store();
    expect(b.writer.view()).toMatchObject({ dropped: true, pending: true, taken: 0 });
    expect(b.reads.asked).toBe(0);
    await b.sent[2]!.store();
    expect(b.reads.asked).toBe(1);
    expect(b.writer.document()).toEqual(program.document);
    // A read that a copy overtakes would take back what the page just wrote.
    const reader = fixture(program, 'page-d');
    reader.writer.refresh();
    void reader.writer.write({ ...program.document, title: 'baru' });
    await vi.advanceTimersByTimeAsync(0);
    expect(reader.writer.document()).toMatchObject({ title: 'baru' });
    expect(reader.writer.view().taken).toBe(0);
  });

  it('a failed read of the stored document is tried again after short pauses until it answers', async () => {
    const { program, b } = await two_pages();
    b.reads.failing = 3;
    await b.sent[1]!.store();
    expect(b.reads.asked).toBe(1);
    await vi.advanceTimersByTimeAsync(READ_PAUSES_MS[0]);
    expect(b.reads.asked).toBe(2);
    await vi.advanceTimersByTimeAsync(READ_PAUSES_MS[1]);
    expect(b.reads.asked).toBe(3);
    expect(b.writer.view().taken).toBe(0);
    await vi.advanceTimersByTimeAsync(READ_PAUSES_MS[2]);
    expect(b.reads.asked).toBe(4);
    expect(b.writer.document()).toEqual(program.document);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(b.reads.asked).toBe(4);
  });

  it('a kept change dropped once stored shows as dropped after the poll that finds it stored, once', async () => {
    const { program, b } = await two_pages();
    b.kept.count = 1;
    await b.sent[1]!.keep();
    expect(save_state(IDLE, b.writer.view())).toBe('kept');
    // The kept change's answer named nothing; the program's report names what it dropped once stored.
    b.kept.count = 0;
    await vi.advanceTimersByTimeAsync(KEPT_POLL_MS);
    expect(b.writer.view()).toMatchObject({ kept: false, dropped: true, taken: 1 });
    expect(save_state({ ...IDLE, saved: true }, b.writer.view())).toBe('dropped');
    expect(b.writer.document()).toEqual(program.document);
    // A later kept change: the report still names the older drop, which is not shown again.
    void b.writer.write({ ...program.document, title: 'x' });
    b.kept.count = 1;
    await b.sent[2]!.keep();
    b.kept.count = 0;
    await vi.advanceTimersByTimeAsync(KEPT_POLL_MS);
    expect(b.writer.view()).toMatchObject({ kept: false, dropped: false });
    expect(save_state({ ...IDLE, saved: true }, b.writer.view())).toBe('saved');
  });
});

describe("the dashboard's writer over the program's answers", () => {
  /** A program answering every PATCH of the document with `patch`, and the kept count with `kept`. */
  function program_answers(patch: { status: number; body: unknown }, kept: { count: number; dropped?: unknown[] } = { count: 1 }, stored: unknown = {}) {
    const patches: unknown[] = [];
    const asked: string[] = [];
    const reply = (status: number, body: unknown) => Promise.resolve(new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } }));
    vi.stubGlobal(
      'fetch',
      vi.fn((url: string, init: RequestInit) => {
        asked.push(`${init.method} ${url}`);
        if (url.startsWith('/api/state/kept')) return reply(200, { ok: true, kept: kept.count, ...(kept.dropped ? { dropped: kept.dropped } : {}) });
        if (init.method === 'GET') return reply(200, stored);
        patches.push(JSON.parse(String(init.body)));
        return reply(patch.status, patch.body);
      }),
    );
    return { patches, kept, asked };
  }

  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal('window', { location: { protocol: 'http:', hostname: '127.0.0.1', port: '18991', origin: 'http://127.0.0.1:18991' } });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it.each([
    { name: 'held', body: { ok: true, stored: false, kept: true, held: true }, held: true },
    { name: 'without "held", as an older program answers', body: { ok: true, stored: false, kept: true }, held: true },
    { name: 'not held', body: { ok: true, stored: false, kept: true, held: false }, held: false },
  ])('a 202 $name keeps the change, held as the answer says, until the program has stored it', async ({ name, body, held }) => {
    const { kept } = program_answers({ status: 202, body });
    const writer = dashboard_writer(`kept-${name}`);
    writer.load({});
    void writer.write(doc('satu'));
    await vi.advanceTimersByTimeAsync(0);
    expect(writer.view()).toEqual({ pending: false, failure: null, kept: true, held, stored: 0, dropped: false, taken: 0 });
    await vi.advanceTimersByTimeAsync(KEPT_POLL_MS);
    expect(writer.view()).toMatchObject({ kept: true, held });
    kept.count = 0;
    await vi.advanceTimersByTimeAsync(KEPT_POLL_MS);
    expect(writer.view()).toEqual({ pending: false, failure: null, kept: false, held: false, stored: 1, dropped: false, taken: 0 });
  });

  it.each([
    { status: 413, error: 'document-too-large', sends: 1, pending: false },
    { status: 503, error: 'state-journal-unwritable', sends: 3, pending: true },
    { status: 409, error: 'stored-document-unreadable', sends: 1, pending: false },
  ])('a $status $error is tried again only when the program may take it later', async ({ status, error, sends, pending }) => {
    const { patches } = program_answers({ status, body: { ok: false, error } });
    const writer = dashboard_writer(`refused-${status}`);
    writer.load({});
    void writer.write(doc('satu'));
    await vi.advanceTimersByTimeAsync(RETRY_PAUSES_MS[0] + RETRY_PAUSES_MS[1]);
    expect(patches).toHaveLength(sends);
    expect(writer.view()).toMatchObject({ pending, kept: false });
    expect((writer.view().failure as Error).message).toBe(error);
  });

  it('a stored answer naming a dropped record shows it, in both languages, and takes the stored document', async () => {
    const stored = { gameInteractiveOverlay: { giftRules: [{ id: 'left-rose' }, { id: 'rule-9' }] } };
    const body = { ok: true, stored: true, kept: false, dropped: [{ list: '/gameInteractiveOverlay/giftRules', id: 'right-doughnut', seq: 1 }] };
    const { asked } = program_answers({ status: 200, body }, { count: 0 }, stored);
    const writer = dashboard_writer('dropped-stored');
    writer.load({ gameInteractiveOverlay: { giftRules: [{ id: 'left-rose' }, { id: 'right-doughnut', percentPerCoin: 1 }] } });
    void writer.write({ gameInteractiveOverlay: { giftRules: [{ id: 'left-rose' }, { id: 'right-doughnut', percentPerCoin: 3 }] } });
    await vi.advanceTimersByTimeAsync(0);
    expect(asked).toEqual(['PATCH /api/state?sid=dropped-stored', 'GET /api/state?sid=dropped-stored']);
    expect(writer.view()).toMatchObject({ pending: false, failure: null, dropped: true, taken: 1 });
    expect(writer.document()).toEqual(stored);
    expect(save_state({ ...IDLE, saved: true }, writer.view())).toBe('dropped');
  });

  it("a kept change's poll names the page, and a record it says was dropped from a change of this page's shows once", async () => {
    const stored = { title: 'disimpan' };
    const { asked, kept } = program_answers({ status: 202, body: { ok: true, stored: false, kept: true, held: true } }, { count: 1 }, stored);
    const writer = dashboard_writer('dropped-kept');
    writer.load({});
    void writer.write({ title: 'x', rules: [{ id: 'r1', name: 'B' }] });
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(KEPT_POLL_MS);
    expect(asked.at(-1)).toBe(`GET /api/state/kept?sid=dropped-kept&page=${writer.page}`);
    expect(writer.view()).toMatchObject({ kept: true, dropped: false });
    kept.count = 0;
    // A drop from a patch of this page that the page showed already would not count; this one is new.
    kept.dropped = [{ list: '/rules', id: 'r1', seq: 1 }];
    await vi.advanceTimersByTimeAsync(KEPT_POLL_MS);
    expect(writer.view()).toMatchObject({ kept: false, dropped: true, taken: 1 });
    expect(writer.document()).toEqual(stored);
    expect(asked.filter((each) => each === 'GET /api/state?sid=dropped-kept')).toHaveLength(1);
  });
});
