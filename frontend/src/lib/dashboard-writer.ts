// The one writer of a session's dashboard document for the whole life of the page: every
// editor of Overlay Asset, the automation rules, the OBS settings and Konektor's user name hand
// it their copies, and the flush of a page that goes or a program that quits knows it (see
// pending-saves.ts).
import { DocumentWriter } from './document-writer';
import { pending_saves } from './pending-saves';
import { DOCUMENT_TOO_LARGE, load_state, patch_state, state_kept, STATE_SUPERSEDED, STORED_DOCUMENT_UNREADABLE } from './services';
import type { StateDocument } from './types';

const writers = new Map<string, DocumentWriter>();

/** Refusals for good: the program will refuse the same change again. */
const REFUSALS: ReadonlySet<string> = new Set([DOCUMENT_TOO_LARGE, STORED_DOCUMENT_UNREADABLE]);

export function dashboard_writer(sid: string): DocumentWriter {
  let writer = writers.get(sid);
  if (!writer) {
    writer = new DocumentWriter({
      send: (request, leaving) => patch_state(sid, request, leaving),
      kept_report: (page) => state_kept(sid, page),
      read: () => load_state(sid),
      page_waits: () => pending_saves.saves_wait(),
      superseded: (error) => error instanceof Error && error.message === STATE_SUPERSEDED,
      refused: (error) => error instanceof Error && REFUSALS.has(error.message),
    });
    pending_saves.track(writer);
    take_stored_when_back(writer);
    writers.set(sid, writer);
  }
  return writer;
}

/**
 * A page that comes back to the front (the window focused, the tab or window shown again) takes
 * the stored document when nothing of it waits to be saved: records another page added or
 * removed meanwhile show without a reload.
 */
function take_stored_when_back(writer: DocumentWriter): void {
  if (typeof window === 'undefined' || typeof document === 'undefined') return;
  window.addEventListener('focus', () => writer.refresh());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') writer.refresh();
  });
}

/**
 * The document as this page has it: read from the program once, which the writer's first patch
 * starts from, then the page's newest copy.
 */
export async function dashboard_document(sid: string): Promise<StateDocument> {
  const writer = dashboard_writer(sid);
  return writer.document() ?? writer.load(await load_state(sid));
}
