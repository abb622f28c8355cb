// The program's side of a dashboard patch, as the tests need it: a merge patch applied the way
// the program applies it ({"$byId": …} on a list of records with ids), and a stored document
// that takes each page's patches in its own order and refuses one older than that page's last.
import { BY_ID, is_object, type JsonObject } from '../src/lib/merge-patch';

export function apply_patch(target: unknown, patch: unknown): unknown {
  if (!is_object(patch)) return patch;
  if (Object.hasOwn(patch, BY_ID) && is_object(patch[BY_ID])) return apply_by_id(target, patch[BY_ID]);
  const result: JsonObject = is_object(target) ? { ...target } : {};
  for (const [key, value] of Object.entries(patch)) {
    if (value === null) delete result[key];
    else result[key] = apply_patch(result[key], value);
  }
  return result;
}

function apply_by_id(target: unknown, patches: JsonObject): unknown[] {
  const list = Array.isArray(target) && target.every((item) => is_object(item) && typeof item.id === 'string') ? [...(target as JsonObject[])] : [];
  for (const [id, patch] of Object.entries(patches)) {
    const index = list.findIndex((item) => item.id === id);
    if (patch === null) {
      if (index >= 0) list.splice(index, 1);
    } else if (index >= 0) {
      list[index] = apply_patch(list[index], patch) as JsonObject;
    } else {
      list.push({ ...(apply_patch({}, patch) as JsonObject), id });
    }
  }
  return list;
}

export const SUPERSEDED = 'state-older-than-stored';

/** The stored document and the last patch number taken from each page. */
export class StateProgram {
  document: JsonObject;
  private readonly last_seq = new Map<string, number>();

  constructor(document: JsonObject = {}) {
    this.document = document;
  }

  /** Takes a patch as the program does; throws the refusal of a stale one. */
  take(request: { page: string; seq: number; patch: JsonObject }): void {
    if (request.seq <= (this.last_seq.get(request.page) ?? 0)) throw new Error(SUPERSEDED);
    this.last_seq.set(request.page, request.seq);
    this.document = apply_patch(this.document, request.patch) as JsonObject;
  }
}
