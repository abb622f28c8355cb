// The program's side of a dashboard patch, as the tests need it: a merge patch applied the way
// the program applies it (src/common/merge_patch.cpp; both are held to the cases of
// tests/fixtures/merge_patch_cases.json), and a stored document that takes each page's patches
// in its own order and refuses one older than that page's last.
import { ADDED, BY_ID, is_object, type JsonObject } from '../src/lib/merge-patch';

interface RecordsPatch {
  records: JsonObject;
  /** The ids added in the page's order; null for an older page's patch, which named none. */
  added: unknown[] | null;
}

function records_patch(patch: JsonObject): RecordsPatch | null {
  const records = patch[BY_ID];
  if (!Object.hasOwn(patch, BY_ID) || !is_object(records)) return null;
  const keys = Object.keys(patch).length;
  if (keys === 1) return { records, added: null };
  const added = patch[ADDED];
  return keys === 2 && Array.isArray(added) ? { records, added } : null;
}

export function apply_patch(target: unknown, patch: unknown): unknown {
  if (!is_object(patch)) return patch;
  const records = records_patch(patch);
  if (records) return apply_records(target, records);
  const result: JsonObject = is_object(target) ? { ...target } : {};
  for (const [key, value] of Object.entries(patch)) {
    if (value === null) {
      delete result[key];
    } else if (Object.hasOwn(result, key)) {
      result[key] = apply_patch(result[key], value);
    } else {
      const added = apply_patch(undefined, value);
      if (added !== undefined) result[key] = added;
    }
  }
  return result;
}

function has_id(item: unknown, id: string): boolean {
  return is_object(item) && item.id === id;
}

function patched_record(record: unknown, patch: unknown, id: string): JsonObject {
  const patched = apply_patch(record, patch);
  return { ...(is_object(patched) ? patched : {}), id };
}

function added_record(patch: RecordsPatch, id: unknown): unknown {
  if (typeof id !== 'string' || !Object.hasOwn(patch.records, id)) return null;
  return patch.records[id];
}

function apply_records(target: unknown, patch: RecordsPatch): unknown {
  const { records, added } = patch;
  if (!Array.isArray(target) && added && added.every((id) => added_record(patch, id) === null)) return target;
  const list: unknown[] = Array.isArray(target) ? [...target] : [];
  // In the order of the ids, as the program's sorted keys have them: an older page's records are added so.
  for (const id of Object.keys(records).sort()) {
    const record = records[id];
    const index = list.findIndex((item) => has_id(item, id));
    if (record === null) {
      if (index >= 0) list.splice(index, 1);
    } else if (index >= 0) {
      list[index] = patched_record(list[index], record, id);
    } else if (!added) {
      list.push(patched_record({}, record, id));
    }
  }
  if (added === null) return list;
  for (const id of added) {
    const record = added_record(patch, id);
    if (record === null || list.some((item) => has_id(item, id as string))) continue;
    list.push(patched_record({}, record, id as string));
  }
  return list;
}

export const SUPERSEDED = 'state-older-than-stored';
export const TOO_LARGE = 'document-too-large';

/** The stored document and the last patch number taken from each page. */
export class StateProgram {
  document: JsonObject;
  private readonly last_seq = new Map<string, number>();

  /** `max_size`: the most characters of JSON a stored document may have, as the program's reads take. */
  constructor(
    document: JsonObject = {},
    private readonly max_size = Infinity,
  ) {
    this.document = document;
  }

  /** Takes a patch as the program does; throws the refusal of a stale one, or of one that makes the document too large. */
  take(request: { page: string; seq: number; patch: JsonObject }): void {
    if (request.seq <= (this.last_seq.get(request.page) ?? 0)) throw new Error(SUPERSEDED);
    const patched = apply_patch(this.document, request.patch) as JsonObject;
    // Refused whole: nothing of it is taken, its number neither.
    if (JSON.stringify(patched).length > this.max_size) throw new Error(TOO_LARGE);
    this.last_seq.set(request.page, request.seq);
    this.document = patched;
  }
}
