// One writer per stored document. The page hands it every new copy of the document; the writer
// sends what changed since the copy the program last took (see merge-patch.ts), never the whole
// document, so that another page's changes to other members stay and a request that outlives
// the page stays small. It knows the copy that waits (a failed copy's next try), the copy
// queued behind one on its way, and the patches in flight: a copy replaced before it went never
// goes, a failed copy is tried again until the program takes it (unless the program refused it
// for good), and a page that goes or a program that quits sends the latest copy once (see
// pending-saves.ts).
//
// Each patch carries the page's id and a number that grows with each patch: of two patches of
// one page that cross, the program refuses the older once it took the newer, which was made
// from the same or a later copy and holds the older one's changes.
//
// The program drops the change of a record another page removed (see merge-patch.ts) and says
// which in its answer, or later in its report of kept changes. The writer then shows that, never
// a store, and takes the stored document in place of the page's copy once nothing of the page
// waits to be saved: so does a page that comes back to the front (see `refresh`). One rule for
// every list of records the pages edit.
import { json_equal, merge_diff, type JsonObject } from './merge-patch';
import { read_pause } from './read-again';
import { PAGE_TIMERS, type Timers } from './timers';

/** One patch as the program takes it. */
export interface PatchRequest {
  page: string;
  seq: number;
  patch: JsonObject;
  /** The highest number of this page's patches whose refusal it has heard of: the program forgets those. */
  heard?: number;
}

/** A kept change of this page's that the program found it can never store, and why. */
export interface RefusedChange {
  seq: number;
  error: string;
}

/**
 * Stored: in the database. Kept: the program has it and is storing it in the background (a large
 * document is slow to store). Held: the program has it and stores it once another program lets
 * go of the database.
 */
export type PatchOutcome = 'stored' | 'kept' | 'held';

/** A record whose change the program dropped because another page removed it. */
export interface DroppedChange {
  /** The JSON pointer of its list in the document, e.g. "/gameInteractiveOverlay/giftRules". */
  list: string;
  id: string;
  /** The number of this page's patch that held the change. */
  seq: number;
}

/** The program's answer to a patch: how it took it, and the records whose change it dropped. */
export interface PatchAnswer {
  outcome: PatchOutcome;
  dropped?: DroppedChange[] | undefined;
  /** This page's earlier kept changes refused since it last said it heard of them. */
  refused?: RefusedChange[] | undefined;
}

/** Sends one patch; `leaving` is true when the page is going and only a request that outlives it arrives. */
export type SendPatch = (request: PatchRequest, leaving: boolean) => Promise<PatchOutcome | PatchAnswer>;

/** What the page shows of its document's writes: always the outcome of its latest copy. */
export interface WriterView {
  /** The latest copy waits for its next try, is queued or is on its way. */
  pending: boolean;
  /** Why the latest copy's last try failed; null when it did not fail, or once the program took it. */
  failure: unknown;
  /** The program took the latest copy and has not stored it yet. */
  kept: boolean;
  /** The kept copy waits for a database another program holds; else it is only slow to store. */
  held: boolean;
  /** How many times the latest copy was stored: a change of it is a store to show. */
  stored: number;
  /**
   * The program dropped a change of this page's, its record being removed on another page: shown
   * in place of a store until the page's next copy.
   */
  dropped: boolean;
  /** How many times the page's copy was replaced by the stored document: a change of it is a document to show. */
  taken: number;
}

/** What the program says of the changes it took and keeps. */
export interface KeptReport {
  /** How many still wait to be stored. */
  kept: number;
  /** Whether they wait for a database another program holds; absent from an older program's answer. */
  held?: boolean | undefined;
  /** The records whose change the program dropped when it stored this page's kept changes, the last few since it started. */
  dropped?: DroppedChange[] | undefined;
  /** This page's kept changes the program found it can never store (`seq`, and why), the last few since it started. */
  refused?: RefusedChange[] | undefined;
}

export interface WriterOptions {
  send: SendPatch;
  /** What the program keeps of the session's changes; asked while the latest copy is kept. */
  kept_report?: (page: string) => Promise<KeptReport>;
  /** Reads the stored document, which the page takes after a dropped change or when it comes back to the front. */
  read?: () => Promise<JsonObject>;
  /** Whether the page holds a change not handed to the writer yet (typing that has not paused): the stored document waits for it. */
  page_waits?: () => boolean;
  /** A refusal meaning that a newer patch of this page was taken: the copy is settled, not failed. */
  superseded?: (error: unknown) => boolean;
  /** A refusal for good (the program will never take this copy): the copy fails and is not tried again. */
  refused?: (error: unknown) => boolean;
  timers?: Timers;
  /** This page's id among the program's writers; a new random one per page by default. */
  page?: string;
}

/** The pauses before a failed copy is tried again: the first once, then the last for as long as the page lives. */
export const RETRY_PAUSES_MS = [3_000, 10_000] as const;

/** How often the page asks whether a kept change is stored. */
export const KEPT_POLL_MS = 2_000;

interface Copy {
  document: JsonObject;
  /** Its own last try failed; the next waits for its pause. */
  failed: boolean;
  /** The program refused it for good: it is never tried again. */
  refused: boolean;
  /** What the flag shows while this copy is the latest: its failure, or that of the copy it replaced. */
  failure: unknown;
  in_flight: number;
  /** It went as a request that outlives the page: the page's going cannot end it. */
  outlives: boolean;
  done: Promise<void>;
  finish: () => void;
}

const PAGE_ID_CHARS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-';

export function random_page_id(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (byte) => PAGE_ID_CHARS[byte % PAGE_ID_CHARS.length]).join('');
}

export class DocumentWriter {
  readonly page: string;
  /** The copy the program last took, and the number of the patch that brought it. */
  private base: JsonObject | null = null;
  private base_seq = 0;
  /** Patches sent after it whose answer did not come, or failed: the program may hold any of them. */
  private unanswered: Array<{ seq: number; document: JsonObject }> = [];
  /** The newest copy, whatever became of it; null until the document is loaded or written. */
  private newest: JsonObject | null = null;
  /** The newest copy while the program has not taken it: waiting, queued or in flight. */
  private latest: Copy | null = null;
  private seq = 0;
  private in_flight = 0;
  private retry_timer: unknown = null;
  private kept_timer: unknown = null;
  /** Counts the polls begun, so that the answer of one stopped meanwhile is dropped. */
  private kept_round = 0;
  private failures = 0;
  private kept = false;
  private held = false;
  /** Why the program refused the latest copy for good; shown until the page's next copy. */
  private refusal: unknown = null;
  private stored = 0;
  private dropped = false;
  /** The newest patch number whose dropped changes were shown: a report repeats the older ones. */
  private dropped_shown = 0;
  /** The same for the kept changes the program refused after it had kept them; sent as `heard`. */
  private refused_shown = 0;
  /**
   * The copy the program is known to hold every change of this page's up to, and the first
   * number whose store proves a later one: a kept change refused later leaves the program
   * without it, so the next patch also leaves this copy and carries the refused changes again.
   */
  private settled: JsonObject | null = null;
  private settled_from = 0;
  private taken = 0;
  /** The stored document is to be taken once nothing waits; `refresh_round` counts reads, so that one overtaken by a copy is dropped. */
  private refresh_wanted = false;
  private refresh_round = 0;
  private reading = false;
  private read_timer: unknown = null;
  private read_failures = 0;
  private readonly listeners = new Set<(view: WriterView) => void>();
  private readonly timers: Timers;

  constructor(private readonly options: WriterOptions) {
    this.timers = options.timers ?? PAGE_TIMERS;
    this.page = options.page ?? random_page_id();
  }

  /** The document as the page read it: the program's copy, which the first patch starts from. Answers the page's newest copy. */
  load(document: JsonObject): JsonObject {
    if (this.base === null) this.base = document;
    this.settled ??= document;
    if (this.newest === null) this.newest = document;
    return this.newest;
  }

  /** The page's newest copy; null before it was loaded or written. */
  document(): JsonObject | null {
    return this.newest;
  }

  /**
   * Takes a new copy. It goes now when nothing is on its way, else it is queued and goes once
   * the patch in flight has ended (a copy queued before it never goes). While the page goes
   * (`leaving`) it goes at once as a request that outlives the page, once even when the flush
   * of the leaving page follows. Answers once its try, or that of a copy that replaced it, ended.
   */
  write(document: JsonObject, leaving = false): Promise<void> {
    this.base ??= {};
    this.newest = document;
    this.dropped = false;
    // A read of the stored document under way no longer holds the page's newest copy.
    this.refresh_round += 1;
    const replaced = this.latest;
    // A refused copy's changes are in this one, so its refusal shows until this one is taken.
    const copy = this.copy(document, replaced?.failure ?? this.refusal);
    this.refusal = null;
    this.latest = copy;
    if (replaced && replaced.in_flight === 0) void copy.done.then(replaced.finish);
    this.clear_retry();
    if (leaving) {
      queueMicrotask(() => void this.flush(true));
    } else {
      this.pump();
    }
    this.notify();
    return copy.done;
  }

  /**
   * Sends the latest copy now unless it is already on its way: a queued copy goes beside the
   * older patch in flight (the page's numbering keeps the older from landing last), a failed
   * one without waiting for its pause. While the page goes, a copy on its way in a request that
   * ends with the page goes once more in one that outlives it: the browser may drop the first
   * before the program has read it. Answers once its try ended.
   */
  flush(leaving: boolean): Promise<void> {
    const copy = this.latest;
    if (!copy) return Promise.resolve();
    if (copy.in_flight === 0 || (leaving && !copy.outlives)) this.send(copy, leaving);
    return copy.done;
  }

  /** Whether the program has not taken the latest copy yet. */
  unsettled(): boolean {
    return this.latest !== null;
  }

  view(): WriterView {
    return {
      pending: this.latest !== null,
      failure: this.latest ? this.latest.failure : this.refusal,
      kept: this.kept,
      held: this.held,
      stored: this.stored,
      dropped: this.dropped,
      taken: this.taken,
    };
  }

  /**
   * Takes the stored document in place of the page's copy when nothing of the page waits to be
   * saved, so that records added or removed on another page show (a page that comes back to the
   * front). A document equal to the page's copy changes nothing the page shows.
   */
  refresh(): void {
    if (!this.options.read || this.newest === null || this.waiting()) return;
    this.refresh_wanted = true;
    this.take_stored();
  }

  subscribe(listener: (view: WriterView) => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  private copy(document: JsonObject, failure: unknown): Copy {
    let finish: () => void = () => {};
    const done = new Promise<void>((resolve) => (finish = resolve));
    return { document, failed: false, refused: false, failure, in_flight: 0, outlives: false, done, finish };
  }

  /** Sends the latest copy when nothing is on its way, or starts the pause before a failed one's next try. */
  private pump(): void {
    const copy = this.latest;
    if (!copy || this.in_flight > 0 || this.retry_timer !== null) return;
    if (!copy.failed) {
      this.send(copy, false);
      return;
    }
    const pause = RETRY_PAUSES_MS[Math.min(this.failures, RETRY_PAUSES_MS.length) - 1] ?? RETRY_PAUSES_MS[0];
    this.retry_timer = this.timers.set(() => {
      this.retry_timer = null;
      if (this.latest === copy && this.in_flight === 0) this.send(copy, false);
    }, pause);
  }

  private send(copy: Copy, leaving: boolean): void {
    this.clear_retry();
    this.seq += 1;
    const seq = this.seq;
    // The program holds the copy it last took, or one of those sent since whose answer is
    // missing: the patch leaves this copy whichever it holds.
    const bases = [this.base ?? {}, ...this.unanswered.map((each) => each.document)].filter((each, index, all) => all.indexOf(each) === index);
    const request: PatchRequest = { page: this.page, seq, patch: merge_diff(bases, copy.document) };
    if (this.refused_shown > 0) request.heard = this.refused_shown;
    // A copy tried again stands once among them, under its latest number.
    this.unanswered = [...this.unanswered.filter((each) => each.document !== copy.document), { seq, document: copy.document }];
    copy.in_flight += 1;
    this.in_flight += 1;
    if (leaving) copy.outlives = true;
    let sent: Promise<PatchOutcome | PatchAnswer>;
    try {
      // Called before this returns: a page that goes runs no later task.
      sent = Promise.resolve(this.options.send(request, leaving));
    } catch (error) {
      sent = Promise.reject(error);
    }
    sent.then(
      (outcome) => this.ended(copy, seq, outcome),
      (error: unknown) => this.ended(copy, seq, { error: error ?? new Error('failed') }),
    );
  }

  private ended(copy: Copy, seq: number, answer: PatchOutcome | PatchAnswer | { error: unknown }): void {
    copy.in_flight -= 1;
    this.in_flight -= 1;
    const latest = this.latest === copy;
    const outcome = typeof answer === 'string' ? answer : 'outcome' in answer ? answer.outcome : answer;
    if (typeof answer === 'object' && 'outcome' in answer) this.show_dropped(answer.dropped);
    if (typeof outcome === 'string') {
      // Taken: the program holds this copy, and refuses every earlier patch of this page from now on.
      if (seq > this.base_seq) {
        this.base = copy.document;
        this.base_seq = seq;
        this.unanswered = this.unanswered.filter((each) => each.seq > seq);
      }
      const refused = typeof answer === 'object' && 'outcome' in answer ? answer.refused : undefined;
      const late = this.hear_refused(refused);
      if (outcome === 'stored' && !late && seq >= this.settled_from) this.settled = copy.document;
      if (latest) this.settle(outcome);
      if (late) this.show_refused();
    } else if (this.options.superseded?.(outcome.error)) {
      // A newer patch of this page was taken, which holds this copy's changes.
      if (latest && copy.in_flight === 0) this.settle('stored');
    } else if (latest) {
      // Only the latest copy's failure shows: an older one's changes are in the latest.
      copy.failure = outcome.error;
      if (this.options.refused?.(outcome.error)) copy.refused = true;
      if (!copy.refused) {
        this.failures += 1;
        copy.failed = true;
      } else if (copy.in_flight === 0) {
        this.refuse(copy);
      }
    }
    copy.finish();
    this.pump();
    this.take_stored();
    this.notify();
  }

  /** Shows the dropped changes not shown yet, and has the page take the stored document, which lacks their records. */
  private show_dropped(dropped: readonly DroppedChange[] | undefined): boolean {
    const fresh = (dropped ?? []).filter((each) => each.seq > this.dropped_shown);
    if (fresh.length === 0) return false;
    this.dropped_shown = Math.max(...fresh.map((each) => each.seq));
    this.dropped = true;
    this.refresh_wanted = true;
    return true;
  }

  /**
   * Whether something of the page waits to be saved: a copy waiting, queued or on its way, typing
   * not handed over, or a refused copy, whose changes the page's next copy still carries.
   */
  private waiting(): boolean {
    return this.latest !== null || this.in_flight > 0 || this.refusal !== null || (this.options.page_waits?.() ?? false);
  }

  /** Reads the stored document when it is wanted and nothing waits; a failed read is tried again after a pause. */
  private take_stored(): void {
    const read = this.options.read;
    if (!read || !this.refresh_wanted || this.reading || this.read_timer !== null || this.waiting()) return;
    this.reading = true;
    const round = (this.refresh_round += 1);
    read().then(
      (document) => {
        this.reading = false;
        this.read_failures = 0;
        // A copy written meanwhile is newer than what was read: the next settle reads again.
        if (round !== this.refresh_round || this.waiting()) return this.take_stored();
        this.refresh_wanted = false;
        this.base = document;
        this.unanswered = [];
        if (this.newest !== null && json_equal(this.newest, document)) return;
        this.newest = document;
        this.taken += 1;
        this.notify();
      },
      () => {
        this.reading = false;
        this.read_failures += 1;
        const pause = read_pause(this.read_failures);
        this.read_timer = this.timers.set(() => {
          this.read_timer = null;
          this.take_stored();
        }, pause);
      },
    );
  }

  private settle(outcome: PatchOutcome): void {
    this.latest = null;
    this.failures = 0;
    if (outcome === 'stored') {
      this.stored += 1;
      this.kept = false;
      this.held = false;
      this.stop_kept_poll();
    } else {
      this.kept = true;
      this.held = outcome === 'held';
      this.poll_kept();
    }
  }

  /**
   * Settles the latest copy as failed: sent again it would be refused again. The program took
   * nothing of it, so the page's next copy, patched against the copy the program last took,
   * still carries its changes.
   */
  private refuse(copy: Copy): void {
    this.latest = null;
    this.failures = 0;
    this.refusal = copy.failure;
    // The flag follows the latest copy: an earlier kept copy's store is not its store.
    this.kept = false;
    this.held = false;
    this.stop_kept_poll();
  }

  /** Asks, while the latest copy is kept, whether the program has stored it; a failed ask is asked again. */
  private poll_kept(): void {
    const kept_report = this.options.kept_report;
    if (!kept_report || this.kept_timer !== null) return;
    const round = (this.kept_round += 1);
    const again = () => {
      if (round !== this.kept_round) return;
      this.kept_timer = null;
      if (this.kept) this.poll_kept();
    };
    this.kept_timer = this.timers.set(() => {
      kept_report(this.page).then((report) => {
        if (this.show_dropped(report.dropped)) {
          this.take_stored();
          this.notify();
        }
        if (round !== this.kept_round || !this.kept) return again();
        // A kept change the program learnt it can never store: refused, never "Tersimpan".
        if (this.hear_refused(report.refused)) {
          this.kept_timer = null;
          this.show_refused();
          this.notify();
          return;
        }
        if (report.kept > 0) {
          // Another program can take the database, or let go of it, after the change was answered.
          if (report.held !== undefined && report.held !== this.held) {
            this.held = report.held;
            this.notify();
          }
          return again();
        }
        this.kept_timer = null;
        this.kept = false;
        this.held = false;
        if (this.base_seq >= this.settled_from) this.settled = this.base;
        if (this.latest === null) this.stored += 1;
        this.notify();
      }, again);
    }, KEPT_POLL_MS);
  }

  /**
   * Takes the refusals the program names that this page has not heard of yet: the program lacks
   * those changes, so the page's next patch also leaves the copy the program is known to hold,
   * and carries them again. Answers whether there was one; its error is the page's refusal.
   */
  private hear_refused(refused: readonly RefusedChange[] | undefined): boolean {
    const fresh = (refused ?? []).filter((each) => each.seq > this.refused_shown);
    if (fresh.length === 0) return false;
    this.refused_shown = Math.max(...fresh.map((each) => each.seq));
    this.refusal = new Error(fresh[fresh.length - 1]!.error);
    // Numbered as the next patch, so that only a patch sent from now on, which leaves it, settles it.
    const next = this.seq + 1;
    if (this.settled !== null && !this.unanswered.some((each) => each.document === this.settled)) {
      this.unanswered.push({ seq: next, document: this.settled });
    }
    this.settled_from = next;
    return true;
  }

  /** Shows the refusal the page heard of in place of a store, until its next copy is taken. */
  private show_refused(): void {
    this.kept = false;
    this.held = false;
    this.stop_kept_poll();
  }

  private stop_kept_poll(): void {
    this.kept_round += 1;
    if (this.kept_timer === null) return;
    this.timers.clear(this.kept_timer);
    this.kept_timer = null;
  }

  private clear_retry(): void {
    if (this.retry_timer === null) return;
    this.timers.clear(this.retry_timer);
    this.retry_timer = null;
  }

  private notify(): void {
    const view = this.view();
    for (const listener of this.listeners) listener(view);
  }
}
