// What the save flag at the head of Overlay Asset says, from the editors' work and the writer's
// view of the latest copy of the dashboard document.
import type { WriterView } from './document-writer';

export type SaveState = 'idle' | 'saving' | 'kept' | 'saved' | 'dropped' | 'failed';

/** The editors' side: a change waiting for its save, uploads running, and whether any store was shown. */
export interface EditorSaves {
  edited: boolean;
  uploads: number;
  saved: boolean;
}

/**
 * "Tersimpan" stands only for what the editors show: not while a change waits for its save, a
 * copy waits, is queued or under way, or an upload runs, whose end saves again, nor while the
 * program keeps the latest copy. A kept copy says so only while another program holds the
 * database; one the program is only slow to store (a large document) is a save under way. A
 * change the program dropped (its record was removed on another page) says so, never "Tersimpan".
 */
export function save_state(work: EditorSaves, view: WriterView): SaveState {
  if (view.failure !== null) return 'failed';
  if (work.edited || work.uploads > 0 || view.pending || (view.kept && !view.held)) return 'saving';
  if (view.dropped) return 'dropped';
  if (view.kept) return 'kept';
  return work.saved ? 'saved' : 'idle';
}
