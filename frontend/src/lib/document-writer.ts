// One writer per stored document. The page hands it every new copy of the document; the writer
// knows the copy that waits (a failed copy's next try), the copy queued behind one on its way,
// and the copies in flight, and sends the latest: a copy replaced before it went never goes, a
// failed copy is tried again until it stores, and a page that goes or a program that quits
// sends the latest copy once (see pending-saves.ts). Each copy carries a revision that only
// grows, which the program compares: when the page goes while an earlier copy still waits for
// the database (over the bridge in the desktop program, the leaving one over HTTP), whichever
// arrives last, the older one is refused and the latest stays.
import { PAGE_TIMERS, type Timers } from './timers';

/** Sends one copy; `leaving` is true when the page is going and only a request that outlives it arrives. */
export type SendCopy<D> = (document: D, revision: number, leaving: boolean) => Promise<void>;

/** What the page shows of its document's writes. */
export interface WriterView {
  /** A copy waits for its next try, is queued or is on its way. */
  pending: boolean;
  /** Why the last try failed, until a copy stores; null when none failed since. */
  failure: unknown;
  /** How many times the latest copy was stored: a change of it is a store to show. */
  stored: number;
}

export interface WriterOptions<D> {
  send: SendCopy<D>;
  /** A refusal meaning that a newer copy is stored already: the copy is settled, not failed. */
  superseded?: (error: unknown) => boolean;
  timers?: Timers;
  /** The clock the revisions follow, so that of two pages the one typed in last stays. */
  now?: () => number;
}

/** The pauses before a failed copy is tried again: the first once, then the last for as long as the page lives. */
export const RETRY_PAUSES_MS = [3_000, 10_000] as const;

interface Copy<D> {
  document: D;
  revision: number;
  /** Its last try failed; the next waits for its pause. */
  failed: boolean;
  done: Promise<void>;
  finish: () => void;
}

export class DocumentWriter<D> {
  /** The newest copy not yet known to be stored: waiting, queued or in flight. */
  private latest: Copy<D> | null = null;
  private readonly in_flight = new Set<number>();
  private retry_timer: unknown = null;
  private failures = 0;
  private failure: unknown = null;
  private stored = 0;
  private last_revision = 0;
  private readonly listeners = new Set<(view: WriterView) => void>();
  private readonly timers: Timers;
  private readonly now: () => number;

  constructor(private readonly options: WriterOptions<D>) {
    this.timers = options.timers ?? PAGE_TIMERS;
    this.now = options.now ?? (() => Date.now());
  }

  /** A stored copy's revision the page has read: the next copy's is above it. */
  seen(revision: number): void {
    if (Number.isSafeInteger(revision)) this.last_revision = Math.max(this.last_revision, revision);
  }

  /**
   * Takes a new copy. It goes now when nothing is on its way, else it is queued and goes once
   * the copy in flight has ended (a copy queued before it never goes). While the page goes
   * (`leaving`) it goes at once as a request that outlives the page, once even when the flush
   * of the leaving page follows. Answers once its try, or that of a copy that replaced it, ended.
   */
  write(document: D, leaving = false): Promise<void> {
    const copy = this.copy(document);
    const replaced = this.latest;
    this.latest = copy;
    if (replaced && !this.in_flight.has(replaced.revision)) void copy.done.then(replaced.finish);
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
   * older one in flight (the revision keeps the older from landing last), a failed one without
   * waiting for its pause. Answers once its try ended.
   */
  flush(leaving: boolean): Promise<void> {
    const copy = this.latest;
    if (!copy) return Promise.resolve();
    if (!this.in_flight.has(copy.revision)) this.send(copy, leaving);
    return copy.done;
  }

  /** Whether a copy is not yet known to be stored. */
  unsettled(): boolean {
    return this.latest !== null;
  }

  view(): WriterView {
    return { pending: this.latest !== null, failure: this.failure, stored: this.stored };
  }

  subscribe(listener: (view: WriterView) => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  private copy(document: D): Copy<D> {
    this.last_revision = Math.max(this.now(), this.last_revision + 1);
    let finish: () => void = () => {};
    const done = new Promise<void>((resolve) => (finish = resolve));
    return { document, revision: this.last_revision, failed: false, done, finish };
  }

  /** Sends the latest copy when nothing is on its way, or starts the pause before a failed one's next try. */
  private pump(): void {
    const copy = this.latest;
    if (!copy || this.in_flight.size > 0 || this.retry_timer !== null) return;
    if (!copy.failed) {
      this.send(copy, false);
      return;
    }
    const pause = RETRY_PAUSES_MS[Math.min(this.failures, RETRY_PAUSES_MS.length) - 1] ?? RETRY_PAUSES_MS[0];
    this.retry_timer = this.timers.set(() => {
      this.retry_timer = null;
      if (this.latest === copy && this.in_flight.size === 0) this.send(copy, false);
    }, pause);
  }

  private send(copy: Copy<D>, leaving: boolean): void {
    this.clear_retry();
    this.in_flight.add(copy.revision);
    let sent: Promise<void>;
    try {
      // Called before this returns: a page that goes runs no later task.
      sent = Promise.resolve(this.options.send(copy.document, copy.revision, leaving));
    } catch (error) {
      sent = Promise.reject(error);
    }
    sent.then(
      () => this.ended(copy, null),
      (error: unknown) => this.ended(copy, error ?? new Error('failed')),
    );
  }

  private ended(copy: Copy<D>, error: unknown): void {
    this.in_flight.delete(copy.revision);
    const settled = error === null || (this.options.superseded?.(error) ?? false);
    if (settled) {
      this.failures = 0;
      this.failure = null;
      if (this.latest && this.latest.revision <= copy.revision) {
        this.latest = null;
        this.stored += 1;
      }
    } else {
      this.failures += 1;
      this.failure = error;
      copy.failed = true;
    }
    copy.finish();
    this.pump();
    this.notify();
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
