// What a page sends of its document: a JSON merge patch holding only the members it changed, so
// that two pages changing different members both keep their change, and a request that must
// outlive a page stays small whatever the document's size.
//
// A list of records that each carry an `id` (the alerts, the static items, the gift rules) is
// patched record by record, as {"$byId": {id: patch of that record, or null to remove it},
// "$added": [ids of the records added, in the page's order]}: two pages changing two different
// records of one list then both keep theirs. The program holds a patch as JSON whose keys are
// sorted, so the order of new records goes in the `$added` list. A record the page changed that
// the program no longer holds (another page removed it, or put something else in place of the
// list) is dropped there rather than stored as the few members this page changed: only a record
// the page added goes whole; the program names each record whose change it dropped in its answer
// (the list's JSON pointer and the id), and the page's writer shows that (see document-writer.ts).
// A list whose records changed order, or any other list, goes whole.
//
// The cases both sides must agree on are one table, tests/fixtures/merge_patch_cases.json.

export type JsonObject = Record<string, unknown>;

export const BY_ID = '$byId';
export const ADDED = '$added';

export function is_object(value: unknown): value is JsonObject {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function json_equal(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a)) return Array.isArray(b) && a.length === b.length && a.every((item, index) => json_equal(item, b[index]));
  if (!is_object(a) || !is_object(b)) return false;
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((key) => Object.hasOwn(b, key) && json_equal(a[key], b[key]));
}

/** The records of a list that each carry a string id, no id twice; null for any other value. */
function records_by_id(value: unknown): Map<string, JsonObject> | null {
  if (!Array.isArray(value)) return null;
  const records = new Map<string, JsonObject>();
  for (const item of value) {
    if (!is_object(item) || typeof item.id !== 'string' || records.has(item.id)) return null;
    records.set(item.id, item);
  }
  return records;
}

/**
 * Whether patching record by record leaves the list in the order the page has it: the program
 * keeps its records in place and adds new ones at the end, so the records the earlier copy had
 * keep their order and come before every new one.
 */
function order_kept(before: Map<string, JsonObject>, after: Map<string, JsonObject>): boolean {
  const kept_before = [...before.keys()].filter((id) => after.has(id));
  const after_ids = [...after.keys()];
  const kept_after = after_ids.slice(0, kept_before.length);
  return kept_after.every((id, index) => id === kept_before[index]);
}

/**
 * The merge patch that turns each of `bases` into `target`: the program holds one of them (the
 * copy it last took, or a later one whose answer has not come), and the patch must leave the
 * target whichever it holds. With one base it is the plain difference. A member set to null
 * cannot be told from a removed one in a merge patch: it is removed.
 */
export function merge_diff(bases: readonly JsonObject[], target: JsonObject): JsonObject {
  const patch: JsonObject = {};
  const keys = new Set(Object.keys(target));
  for (const base of bases) for (const key of Object.keys(base)) keys.add(key);
  for (const key of keys) {
    if (!Object.hasOwn(target, key) || target[key] === null) {
      if (bases.some((base) => Object.hasOwn(base, key))) patch[key] = null;
      continue;
    }
    const value = target[key];
    const before = bases.map((base) => (Object.hasOwn(base, key) ? base[key] : undefined));
    if (before.every((each) => json_equal(each, value))) continue;
    patch[key] = member_patch(before, value);
  }
  return patch;
}

function member_patch(before: unknown[], value: unknown): unknown {
  // A patch object on a member that is no object makes it one: it stands for {} there.
  if (is_object(value)) return merge_diff(before.map((each) => (is_object(each) ? each : {})), value);
  const after = records_by_id(value);
  const lists = before.map(records_by_id);
  if (after && (after.size > 0 || lists.some((list) => list && list.size > 0)) && lists.every((list) => list !== null && order_kept(list, after))) {
    return records_patch(lists as Map<string, JsonObject>[], after);
  }
  return value;
}

function records_patch(lists: Map<string, JsonObject>[], after: Map<string, JsonObject>): JsonObject {
  const patch: JsonObject = {};
  const added: string[] = [];
  for (const list of lists) for (const id of list.keys()) if (!after.has(id)) patch[id] = null;
  for (const [id, record] of after) {
    // A record the program may not have yet is added: its patch, made against {} too, is the whole record.
    if (lists.some((list) => !list.has(id))) added.push(id);
    const earlier = lists.map((list) => list.get(id) ?? {});
    if (earlier.every((each) => json_equal(each, record))) continue;
    patch[id] = merge_diff(earlier, record);
  }
  return { [BY_ID]: patch, [ADDED]: added };
}
