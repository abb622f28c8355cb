// Saves that wait for typing to pause, and the writers of the page's stored documents (see
// document-writer.ts: a copy queued behind one on its way, a failed copy waiting for its next
// try), are known here, in one place, so that whatever waits is stored when the page goes: a
// side-bar link or any other navigation, a closed or hidden window or tab, and the program
// quitting from its tray, which asks the page through `window.__vantoFlushPending` before it
// ends. A save made while the page goes is told so (`leaving`) and sends a request that
// outlives the page.
import { PAGE_TIMERS, type Timers } from './timers';

/** A writer of a stored document, as the flush sees it. */
export interface Flushable {
  /** Whether a copy is not yet known to be stored. */
  unsettled(): boolean;
  /** Sends the latest copy now unless it is on its way; answers once its try ended. */
  flush(leaving: boolean): Promise<void>;
}

/** Stores what waits, now; `leaving` is true when the page is going and only a request that outlives it arrives. */
export type WaitingSave = (leaving: boolean) => Promise<void> | void;

export class PendingSaves {
  private readonly waiting = new Map<string, { save: WaitingSave; timer: unknown }>();
  private readonly writers = new Set<Flushable>();
  /** Uploads under way, whose file joins the document once they end. */
  private uploads = 0;

  constructor(private readonly timers: Timers = PAGE_TIMERS) {}

  /** (Re)starts the wait of the save under `key`; the latest `save` given is the one that runs. */
  later(key: string, delay_ms: number, save: WaitingSave): void {
    this.cancel(key);
    const timer = this.timers.set(() => {
      this.waiting.delete(key);
      run(save, false);
    }, delay_ms);
    this.waiting.set(key, { save, timer });
  }

  /** Drops the wait under `key`: a save that holds the same input went out anyway. */
  cancel(key: string): void {
    const entry = this.waiting.get(key);
    if (!entry) return;
    this.timers.clear(entry.timer);
    this.waiting.delete(key);
  }

  /** Runs the save under `key` now, when one waits. */
  now(key: string): Promise<void> {
    const entry = this.waiting.get(key);
    if (!entry) return Promise.resolve();
    this.cancel(key);
    return run(entry.save, false);
  }

  /** Makes a writer's latest copy part of every flush, for as long as the page lives. */
  track(writer: Flushable): void {
    this.writers.add(writer);
  }

  /**
   * Counts an upload from its start until its file is handed to a writer (or it failed): the
   * stored document is not taken meanwhile, since an editor drawn afresh from it would not know
   * of the upload's file.
   */
  uploading(running: boolean): void {
    this.uploads = Math.max(0, this.uploads + (running ? 1 : -1));
  }

  /** Whether a save waits for its pause (typing not handed to a writer yet) or for an upload; the writers' copies aside. */
  saves_wait(): boolean {
    return this.waiting.size > 0 || this.uploads > 0;
  }

  waits(key?: string): boolean {
    if (key !== undefined) return this.waiting.has(key);
    return this.waiting.size > 0 || [...this.writers].some((writer) => writer.unsettled());
  }

  /**
   * Runs every waiting save now, each once, in the order they began to wait, then has each
   * writer send its latest copy once (the waiting saves' copies among them). Each request
   * starts before this returns, so that a page that is going sends it while it still can.
   */
  flush(leaving: boolean): Promise<void> {
    const saves = [...this.waiting.values()];
    for (const entry of saves) this.timers.clear(entry.timer);
    this.waiting.clear();
    const ran = saves.map((entry) => run(entry.save, leaving));
    const written = [...this.writers].map((writer) => writer.flush(leaving));
    return Promise.all([...ran, ...written]).then(() => {});
  }
}

function run(save: WaitingSave, leaving: boolean): Promise<void> {
  try {
    return Promise.resolve(save(leaving)).catch(() => {});
  } catch {
    // A save that throws has shown its failure where it belongs; the others still run.
    return Promise.resolve();
  }
}

/** The saves of this page. */
export const pending_saves = new PendingSaves();

declare global {
  interface Window {
    /** Stores what waits and answers once it is stored: the shell calls it before the program quits. */
    __vantoFlushPending?: () => Promise<void>;
  }
}

let installed = false;

/**
 * Stores what waits when the page goes or is hidden: `pagehide` comes with every navigation
 * and with closing a tab; `visibilitychange` to hidden comes first where the page may never be
 * shown again (a tab closed in the background, the program's window hidden to the tray).
 */
export function flush_when_leaving(saves: PendingSaves = pending_saves): void {
  if (installed || typeof window === 'undefined') return;
  installed = true;
  const leave = () => {
    if (saves.waits()) void saves.flush(true);
  };
  window.addEventListener('pagehide', leave);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') leave();
  });
  Object.defineProperty(window, '__vantoFlushPending', { value: () => saves.flush(false), configurable: true });
}
