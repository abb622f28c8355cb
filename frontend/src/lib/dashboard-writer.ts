// The one writer of a session's dashboard document for the whole life of the page: every
// editor of Overlay Asset, the automation rules and the OBS settings hand it their copies, and
// the flush of a page that goes or a program that quits knows it (see pending-saves.ts).
import { DocumentWriter } from './document-writer';
import { pending_saves } from './pending-saves';
import { save_state, STATE_SUPERSEDED } from './services';
import type { StateDocument } from './types';

/** The member that orders the copies of the document; the program refuses one below the stored one's. */
export const REVISION = 'revision';

const writers = new Map<string, DocumentWriter<StateDocument>>();

export function dashboard_writer(sid: string): DocumentWriter<StateDocument> {
  let writer = writers.get(sid);
  if (!writer) {
    writer = new DocumentWriter<StateDocument>({
      send: (document, revision, leaving) => save_state(sid, { ...document, [REVISION]: revision }, leaving),
      superseded: (error) => error instanceof Error && error.message === STATE_SUPERSEDED,
    });
    pending_saves.track(writer);
    writers.set(sid, writer);
  }
  return writer;
}

/** The revision of a stored copy, for the writer to begin above it; 0 for a document without one. */
export function revision_of(document: StateDocument): number {
  const revision = document[REVISION];
  return typeof revision === 'number' && Number.isSafeInteger(revision) ? revision : 0;
}
