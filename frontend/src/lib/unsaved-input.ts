// What the streamer typed and has not saved yet, kept in session storage, which outlives the
// page's web process. When that process ends, the desktop shell reloads the page and tells it
// with the window event 'vanto-page-recovered'; the fields of the page before then get their
// input back. An ordinary load or navigation starts with empty drafts, as before. The shell
// also leaves window.__vantoRecovered set, for a page that starts listening after the event.

export const RECOVERED_EVENT = 'vanto-page-recovered';
const STORAGE_PREFIX = 'vanto.unsaved:';
// The page draws its fields after its first requests; drafts wait this long for their field.
const RESTORE_WINDOW_MS = 15_000;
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

/** A field's name across a reload: its id or name, and its place among the kept fields of the page. */
export function draft_key(id: string, name: string, index: number): string {
  return `${id || name}#${index}`;
}

/** The drafts the page before left, taken out of storage so that they are offered only once. */
export function take_drafts(storage: DraftStorage, page: string): Drafts {
  const key = STORAGE_PREFIX + page;
  let drafts: Drafts = {};
  try {
    const text = storage.getItem(key);
    storage.removeItem(key);
    const value: unknown = text ? JSON.parse(text) : {};
    if (value && typeof value === 'object' && !Array.isArray(value)) {
      drafts = Object.fromEntries(Object.entries(value).filter((entry): entry is [string, string] => typeof entry[1] === 'string'));
    }
  } catch {
    // Storage that cannot be read keeps nothing; the page works as before.
  }
  return drafts;
}

export function store_drafts(storage: DraftStorage, page: string, drafts: Drafts): void {
  try {
    storage.setItem(STORAGE_PREFIX + page, JSON.stringify(drafts));
  } catch {
    // A full or refused storage only loses what a crash would have lost anyway.
  }
}

function kept_fields(root: Document): Field[] {
  return Array.from(root.querySelectorAll<Field>('input, textarea, select')).filter((field) => is_kept_type(field.type));
}

function key_of(field: Field, fields: Field[]): string {
  return draft_key(field.id, field.getAttribute('name') ?? '', fields.indexOf(field));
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

/** Starts keeping the page's unsaved input and puts back the drafts once the shell says the page was recovered. */
export function keep_unsaved_input(): void {
  if (typeof window === 'undefined' || typeof document === 'undefined') return;
  let storage: DraftStorage;
  try {
    storage = window.sessionStorage;
  } catch {
    return;
  }
  const page = window.location.pathname;
  const offered = take_drafts(storage, page);
  const drafts: Drafts = {};

  const remember = (event: Event) => {
    const field = event.target as Field | null;
    if (!field || typeof field.type !== 'string' || !is_kept_type(field.type)) return;
    drafts[key_of(field, kept_fields(document))] = field.value;
    store_drafts(storage, page, drafts);
  };
  document.addEventListener('input', remember, true);
  document.addEventListener('change', remember, true);

  const recovered = () => {
    if (Object.keys(offered).length === 0) return;
    const restore = () => {
      const fields = kept_fields(document);
      for (const field of fields) {
        const key = key_of(field, fields);
        const value = offered[key];
        if (value === undefined) continue;
        delete offered[key];
        if (field.value !== value) put_back(field, value);
      }
      if (Object.keys(offered).length === 0) observer.disconnect();
    };
    const observer = new MutationObserver(restore);
    observer.observe(document.body, { childList: true, subtree: true });
    setTimeout(() => observer.disconnect(), RESTORE_WINDOW_MS);
    restore();
  };
  if (window.__vantoRecovered === true) recovered();
  else window.addEventListener(RECOVERED_EVENT, recovered, { once: true });
}
