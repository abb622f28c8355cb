// The one writer of a session's dashboard document for the whole life of the page: every
// editor of Overlay Asset, the automation rules, the OBS settings and Konektor's user name hand
// it their copies, and the flush of a page that goes or a program that quits knows it (see
// pending-saves.ts).
import { DocumentWriter } from './document-writer';
import { pending_saves } from './pending-saves';
import { DOCUMENT_TOO_LARGE, load_state, patch_state, state_kept, STATE_SUPERSEDED } from './services';
import type { StateDocument } from './types';

const writers = new Map<string, DocumentWriter>();

export function dashboard_writer(sid: string): DocumentWriter {
  let writer = writers.get(sid);
  if (!writer) {
    writer = new DocumentWriter({
      send: (request, leaving) => patch_state(sid, request, leaving),
      kept_report: () => state_kept(sid),
      superseded: (error) => error instanceof Error && error.message === STATE_SUPERSEDED,
      refused: (error) => error instanceof Error && error.message === DOCUMENT_TOO_LARGE,
    });
    pending_saves.track(writer);
    writers.set(sid, writer);
  }
  return writer;
}

/**
 * The document as this page has it: read from the program once, which the writer's first patch
 * starts from, then the page's newest copy.
 */
export async function dashboard_document(sid: string): Promise<StateDocument> {
  const writer = dashboard_writer(sid);
  return writer.document() ?? writer.load(await load_state(sid));
}
