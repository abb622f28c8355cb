// What the streamer typed and has not saved yet, kept in session storage, which outlives the
// page's web process. When that process ends, the desktop shell reloads the page and tells it
// with the window event 'vanto-page-recovered'; the page's view (which editor was open) and the
// input of its fields come back. An ordinary load or navigation starts with empty drafts and the
// page's own first view, as before. The shell also leaves window.__vantoRecovered set, for a page
// that starts listening after the event.

import { PAGE_TIMERS, type Timers } from './timers';

export const RECOVERED_EVENT = 'vanto-page-recovered';
const DRAFT_PREFIX = 'vanto.unsaved:';
const VIEW_PREFIX = 'vanto.view:';
/**
 * Marks a part of the page whose fields belong together (one overlay's editor): a draft goes back
 * only into a field of the part it was typed in, never into another part's field at that place.
 */
export const DRAFT_SCOPE_ATTRIBUTE = 'data-draft-scope';
// The page draws its fields after its first requests; drafts wait this long for their field.
const RESTORE_WINDOW_MS = 15_000;
// Typing is kept at most this often: a busy page takes each key sooner when a key costs no
// storage write. What was typed since the last write goes when the page goes or is hidden, and
// with a choice or a field's change.
const KEEP_PAUSE_MS = 250;
const KEPT_TYPES = new Set(['text', 'search', 'url', 'email', 'number', 'tel', 'textarea', 'select-one']);

export type Drafts = Record<string, string>;

export interface DraftStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

declare global {
  interface Window {
    __vantoRecovered?: boolean;
  }
}

type Field = HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement;

/** Whether a field's input is kept: text-like fields and single choices, never passwords or files. */
export function is_kept_type(type: string): boolean {
  return KEPT_TYPES.has(type);
}

/**
 * A field's name across a reload: its part of the page, what names the field (its id, name or
 * label), and its place among the fields of that part with the same name. A field that shows only
 * for some choices (a like count) thus never takes the place of the field after it.
 */
export function draft_key(scope: string, name: string, index: number): string {
  return `${scope ? `${scope}/` : ''}${name}#${index}`;
}

function take_entries(storage: DraftStorage, key: string): Drafts {
  let entries: Drafts = {};
  try {
    const text = storage.getItem(key);
    storage.removeItem(key);
    const value: unknown = text ? JSON.parse(text) : {};
    if (value && typeof value === 'object' && !Array.isArray(value)) {
      entries = Object.fromEntries(Object.entries(value).filter((entry): entry is [string, string] => typeof entry[1] === 'string'));
    }
  } catch {
    // Storage that cannot be read keeps nothing; the page works as before.
  }
  return entries;
}

function store_entries(storage: DraftStorage, key: string, entries: Drafts): void {
  try {
    storage.setItem(key, JSON.stringify(entries));
  } catch {
    // A full or refused storage only loses what a crash would have lost anyway.
  }
}

/** The drafts the page before left, taken out of storage so that they are offered only once. */
export function take_drafts(storage: DraftStorage, page: string): Drafts {
  return take_entries(storage, DRAFT_PREFIX + page);
}

export function store_drafts(storage: DraftStorage, page: string, drafts: Drafts): void {
  store_entries(storage, DRAFT_PREFIX + page, drafts);
}

/** The views the page before left (what was open, by name), taken out of storage like the drafts. */
export function take_views(storage: DraftStorage, page: string): Drafts {
  return take_entries(storage, VIEW_PREFIX + page);
}

export function store_views(storage: DraftStorage, page: string, views: Drafts): void {
  store_entries(storage, VIEW_PREFIX + page, views);
}

/** Whether a value can go back into a field: a choice only among the options it has now. */
export function accepts_value(field: { type: string; options?: ArrayLike<{ value: string }> }, value: string): boolean {
  if (field.type !== 'select-one' || !field.options) return true;
  return Array.from(field.options).some((option) => option.value === value);
}

function session_storage(): DraftStorage | null {
  if (typeof window === 'undefined') return null;
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

/** Calls `then` once the shell says that the page was reloaded after its web process ended. */
export function when_recovered(then: () => void): void {
  if (typeof window === 'undefined') return;
  if (window.__vantoRecovered === true) then();
  else window.addEventListener(RECOVERED_EVENT, then, { once: true });
}

// The views of the page before, taken at the first use so that the page's own first view,
// kept as soon as it shows, does not replace them before the shell says what happened.
let page_views: { storage: DraftStorage; page: string; offered: Drafts; current: Drafts } | null = null;

function views(): typeof page_views {
  if (page_views) return page_views;
  const storage = session_storage();
  if (!storage) return null;
  const page = window.location.pathname;
  page_views = { storage, page, offered: take_views(storage, page), current: {} };
  return page_views;
}

/** Keeps which part of the page is open (an editor's name), for a reload after the web process ended. */
export function keep_view(name: string, value: string): void {
  const kept = views();
  if (!kept) return;
  kept.current[name] = value;
  store_views(kept.storage, kept.page, kept.current);
}

/** Calls `restore` with the view the page before had under `name`, once the shell says the page was recovered. */
export function restore_view(name: string, restore: (value: string) => void): void {
  const kept = views();
  if (!kept) return;
  when_recovered(() => {
    const value = kept.offered[name];
    delete kept.offered[name];
    if (value !== undefined) restore(value);
  });
}

function kept_fields(root: Document): Field[] {
  return Array.from(root.querySelectorAll<Field>('input, textarea, select')).filter((field) => is_kept_type(field.type));
}

function scope_of(field: Field): string {
  return field.closest(`[${DRAFT_SCOPE_ATTRIBUTE}]`)?.getAttribute(DRAFT_SCOPE_ATTRIBUTE) ?? '';
}

/** The field's id, name or label: the text of its label's own, not that of the choices inside it. */
function name_of(field: Field): string {
  const named = field.id || field.getAttribute('name') || field.getAttribute('aria-label');
  if (named) return named;
  const label = field.closest('label');
  if (!label) return '';
  return Array.from(label.childNodes)
    .filter((node) => node.nodeType === Node.TEXT_NODE)
    .map((node) => node.textContent ?? '')
    .join('')
    .trim();
}

function key_of(field: Field, fields: Field[]): string {
  const scope = scope_of(field);
  const name = name_of(field);
  const namesakes = fields.filter((other) => scope_of(other) === scope && name_of(other) === name);
  return draft_key(scope, name, namesakes.indexOf(field));
}

/** Sets a field's value the way typing does, so that the page's own handlers take it up. */
function put_back(field: Field, value: string): void {
  const prototype = Object.getPrototypeOf(field) as object;
  const setter = Object.getOwnPropertyDescriptor(prototype, 'value')?.set;
  if (setter) setter.call(field, value);
  else field.value = value;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  field.dispatchEvent(new Event('change', { bubbles: true }));
}

/** A write that many changes share: one within `pause_ms` of the first, or at once when asked. */
export interface CoalescedWrite {
  /** Something changed: a write is due within the pause. */
  changed(): void;
  /** Writes now what changed since the last write; nothing when nothing did. */
  flush(): void;
}

export function coalesced_write(write: () => void, pause_ms: number, timers: Timers = PAGE_TIMERS): CoalescedWrite {
  let timer: unknown = null;
  const flush = () => {
    if (timer === null) return;
    timers.clear(timer);
    timer = null;
    write();
  };
  return {
    changed: () => {
      if (timer === null) timer = timers.set(flush, pause_ms);
    },
    flush,
  };
}

/** Starts keeping the page's unsaved input and puts back the drafts once the shell says the page was recovered. */
export function keep_unsaved_input(): void {
  if (typeof document === 'undefined') return;
  const storage = session_storage();
  if (!storage) return;
  const page = window.location.pathname;
  const offered = take_drafts(storage, page);
  const drafts: Drafts = {};
  // Fields typed in since the last write, named only then: naming a field looks at every field
  // of the page, too much for each key.
  const changed = new Set<Field>();
  const write = coalesced_write(() => {
    const fields = kept_fields(document);
    for (const field of changed) {
      if (field.isConnected) drafts[key_of(field, fields)] = field.value;
    }
    changed.clear();
    store_drafts(storage, page, drafts);
  }, KEEP_PAUSE_MS);

  const remember = (event: Event) => {
    const field = event.target as Field | null;
    if (!field || typeof field.type !== 'string' || !is_kept_type(field.type)) return;
    changed.add(field);
    write.changed();
    // A choice made or a field left is written at once: it comes once, not with every key.
    if (event.type === 'change') write.flush();
  };
  document.addEventListener('input', remember, true);
  document.addEventListener('change', remember, true);
  window.addEventListener('pagehide', write.flush);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') write.flush();
  });

  when_recovered(() => {
    if (Object.keys(offered).length === 0) return;
    const restore = () => {
      const fields = kept_fields(document);
      for (const field of fields) {
        const key = key_of(field, fields);
        const value = offered[key];
        // A choice whose options are not drawn yet waits for them.
        if (value === undefined || !accepts_value(field, value)) continue;
        delete offered[key];
        if (field.value !== value) put_back(field, value);
      }
      if (Object.keys(offered).length === 0) observer.disconnect();
    };
    const observer = new MutationObserver(restore);
    observer.observe(document.body, { childList: true, subtree: true });
    setTimeout(() => observer.disconnect(), RESTORE_WINDOW_MS);
    restore();
  });
}
