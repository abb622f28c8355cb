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

/** A record whose change the program dropped: the JSON pointer of its list and its id (src/common/merge_patch.hpp). */
export interface DroppedRecord {
  list: string;
  id: string;
}

/** Where a patch is applied: the records dropped so far, or null when none are asked for, and the value's pointer. */
interface Place {
  dropped: DroppedRecord[] | null;
  pointer: string;
}

const member_place = (place: Place, key: string | number): Place => ({
  dropped: place.dropped,
  pointer: `${place.pointer}/${String(key).replaceAll('~', '~0').replaceAll('/', '~1')}`,
});

/** Applies a patch as the program does; `dropped`, when given, gets the records whose change was dropped. */
export function apply_patch(target: unknown, patch: unknown, dropped: DroppedRecord[] | null = null): unknown {
  return apply_at(target, patch, { dropped, pointer: '' });
}

function apply_at(target: unknown, patch: unknown, place: Place): unknown {
  if (!is_object(patch)) return patch;
  const records = records_patch(patch);
  if (records) return apply_records(target, records, place);
  const result: JsonObject = is_object(target) ? { ...target } : {};
  for (const [key, value] of Object.entries(patch)) {
    if (value === null) {
      delete result[key];
    } else if (Object.hasOwn(result, key)) {
      result[key] = apply_at(result[key], value, member_place(place, key));
    } else {
      const added = apply_at(undefined, value, member_place(place, key));
      if (added !== undefined) result[key] = added;
    }
  }
  return result;
}

function has_id(item: unknown, id: string): boolean {
  return is_object(item) && item.id === id;
}

function patched_record(record: unknown, patch: unknown, id: string, place: Place): JsonObject {
  const patched = apply_at(record, patch, place);
  return { ...(is_object(patched) ? patched : {}), id };
}

function added_record(patch: RecordsPatch, id: unknown): unknown {
  if (typeof id !== 'string' || !Object.hasOwn(patch.records, id)) return null;
  return patch.records[id];
}

function apply_records(target: unknown, patch: RecordsPatch, place: Place): unknown {
  const { records, added } = patch;
  // In the order of the ids, as the program's sorted keys have them: an older page's records are added so.
  const ids = Object.keys(records).sort();
  const drop = (id: string) => place.dropped?.push({ list: place.pointer, id });
  if (!Array.isArray(target) && added && added.every((id) => added_record(patch, id) === null)) {
    for (const id of ids) if (records[id] !== null) drop(id);
    return target;
  }
  const list: unknown[] = Array.isArray(target) ? [...target] : [];
  // Removals first, as the program makes them: a record is patched at the index it keeps.
  for (const id of ids) {
    const index = list.findIndex((item) => has_id(item, id));
    if (records[id] === null && index >= 0) list.splice(index, 1);
  }
  for (const id of ids) {
    const record = records[id];
    if (record === null) continue;
    const index = list.findIndex((item) => has_id(item, id));
    if (index >= 0) {
      list[index] = patched_record(list[index], record, id, member_place(place, index));
    } else if (!added) {
      list.push(patched_record({}, record, id, member_place(place, list.length)));
    } else if (!added.includes(id)) {
      drop(id);
    }
  }
  if (added === null) return list;
  for (const id of added) {
    const record = added_record(patch, id);
    if (record === null || list.some((item) => has_id(item, id as string))) continue;
    list.push(patched_record({}, record, id as string, member_place(place, list.length)));
  }
  return list;
}

export const SUPERSEDED = 'state-older-than-stored';
export const TOO_LARGE = 'document-too-large';

/** A record whose change the program dropped from a page's patch, with that patch's number. */
export interface DroppedChange extends DroppedRecord {
  seq: number;
}

/** How many of a page's dropped changes the program remembers for its report of kept changes. */
const DROPPED_KEPT = 32;

/** The stored document and the last patch number taken from each page. */
export class StateProgram {
  document: JsonObject;
  private readonly last_seq = new Map<string, number>();
  private readonly dropped_of_page = new Map<string, DroppedChange[]>();

  /** `max_size`: the most characters of JSON a stored document may have, as the program's reads take. */
  constructor(
    document: JsonObject = {},
    private readonly max_size = Infinity,
  ) {
    this.document = document;
  }

  /**
   * Takes a patch as the program does and answers the records whose change it dropped; throws
   * the refusal of a stale one, or of one that makes the document too large.
   */
  take(request: { page: string; seq: number; patch: JsonObject }): DroppedChange[] {
    if (request.seq <= (this.last_seq.get(request.page) ?? 0)) throw new Error(SUPERSEDED);
    const dropped: DroppedRecord[] = [];
    const patched = apply_patch(this.document, request.patch, dropped) as JsonObject;
    // Refused whole: nothing of it is taken, its number neither.
    if (JSON.stringify(patched).length > this.max_size) throw new Error(TOO_LARGE);
    this.last_seq.set(request.page, request.seq);
    this.document = patched;
    const changes = dropped.map((each) => ({ ...each, seq: request.seq }));
    this.dropped_of_page.set(request.page, [...(this.dropped_of_page.get(request.page) ?? []), ...changes].slice(-DROPPED_KEPT));
    return changes;
  }

  /** The page's dropped changes the program remembers, as its report of kept changes names them. */
  dropped(page: string): DroppedChange[] {
    return this.dropped_of_page.get(page) ?? [];
  }
}
