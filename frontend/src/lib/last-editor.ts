// Which editor Overlay Asset opens on: the one the streamer used last. It is kept in the program
// beside the pages' other choices (the language, the player's mode), so that a reload, a return
// from the side bar and a restart open on it, in the desktop program and in a browser alike.
import { read_preference, write_preference } from './preferences';

export const EDITOR_PREFERENCE = { namespace: 'overlay-asset', key: 'editor' } as const;

// Longer than any editor's name: a stored value beyond it names no editor.
const NAME_LIMIT = 64;

/** The editor's name a stored value gives, or null for a value that is no name. */
export function remembered_name(value: unknown): string | null {
  return typeof value === 'string' && value !== '' && value.length <= NAME_LIMIT ? value : null;
}

/** The name of the editor used last; null when none is kept or the program does not answer. */
export async function read_last_editor(): Promise<string | null> {
  try {
    return remembered_name(await read_preference(EDITOR_PREFERENCE.namespace, EDITOR_PREFERENCE.key));
  } catch {
    return null;
  }
}

export interface EditorMemory {
  /** Keeps `name` as the editor used last; only the latest of several quick choices is stored last. */
  remember(name: string): void;
}

/**
 * Writes one choice at a time, the newest last: two writes on their way together may be applied
 * in either order and leave an older editor kept. A write that fails is not tried again; the
 * next choice writes anew.
 */
export function editor_memory(write: (name: string) => Promise<void> = (name) => write_preference(EDITOR_PREFERENCE.namespace, EDITOR_PREFERENCE.key, name)): EditorMemory {
  let writing = false;
  let wanted: string | null = null;
  const flush = () => {
    if (writing || wanted === null) return;
    const name = wanted;
    wanted = null;
    writing = true;
    write(name)
      .catch(() => {})
      .finally(() => {
        writing = false;
        flush();
      });
  };
  return {
    remember(name) {
      wanted = name;
      flush();
    },
  };
}
