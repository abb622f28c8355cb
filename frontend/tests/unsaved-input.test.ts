import { describe, expect, it } from 'vitest';
import { accepts_value, coalesced_write, draft_key, is_kept_type, store_drafts, store_views, take_drafts, take_views, type DraftStorage } from '../src/lib/unsaved-input';
import type { Timers } from '../src/lib/timers';

/** Timers that fire only when the test says so. */
class ManualTimers implements Timers {
  pending = new Map<number, () => void>();
  private next_id = 1;
  set(callback: () => void) {
    const id = this.next_id++;
    this.pending.set(id, callback);
    return id;
  }
  clear(handle: unknown) {
    this.pending.delete(handle as number);
  }
  fire_all() {
    const due = [...this.pending.values()];
    this.pending.clear();
    for (const callback of due) callback();
  }
}

class MemoryStorage implements DraftStorage {
  readonly items = new Map<string, string>();
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, value);
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
}

describe('unsaved input', () => {
  it('offers the drafts of the page before once, and only those of the same page', () => {
    const storage = new MemoryStorage();
    store_drafts(storage, '/tiktok', { 'username#0': 'streamer_satu' });
    store_drafts(storage, '/dashboard', { '#2': 'judul' });
    expect(take_drafts(storage, '/tiktok')).toEqual({ 'username#0': 'streamer_satu' });
    // An ordinary load after that finds nothing to put back.
    expect(take_drafts(storage, '/tiktok')).toEqual({});
    expect(take_drafts(storage, '/dashboard')).toEqual({ '#2': 'judul' });
  });

  it.each([
    ['not JSON', '{'],
    ['a list', '["a"]'],
    ['a number', '7'],
  ])('keeps nothing from a stored value that is %s', (_name, text) => {
    const storage = new MemoryStorage();
    storage.setItem('vanto.unsaved:/tiktok', text);
    expect(take_drafts(storage, '/tiktok')).toEqual({});
  });

  it('drops entries that are not text and survives a storage that throws', () => {
    const storage = new MemoryStorage();
    storage.setItem('vanto.unsaved:/tiktok', JSON.stringify({ 'a#0': 'ya', 'b#1': 3, 'c#2': null }));
    expect(take_drafts(storage, '/tiktok')).toEqual({ 'a#0': 'ya' });
    const refusing: DraftStorage = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('full');
      },
      removeItem: () => {},
    };
    expect(take_drafts(refusing, '/tiktok')).toEqual({});
    expect(() => store_drafts(refusing, '/tiktok', { 'a#0': 'ya' })).not.toThrow();
  });

  it('keeps text-like fields and single choices, never passwords, files or boxes', () => {
    for (const type of ['text', 'search', 'url', 'number', 'textarea', 'select-one']) expect(is_kept_type(type)).toBe(true);
    for (const type of ['password', 'file', 'checkbox', 'radio', 'hidden', 'submit', 'select-multiple']) expect(is_kept_type(type)).toBe(false);
  });

  it.each([
    ['', 'username', 0, 'username#0'],
    ['', '', 5, '#5'],
    ['follow-alert', 'Teks pesan', 0, 'follow-alert/Teks pesan#0'],
    ['chat', 'Teks pesan', 0, 'chat/Teks pesan#0'],
    ['chat', '', 2, 'chat/#2'],
  ])('names a field of part %j by its name %j and its place among its namesakes %i', (scope, name, index, key) => {
    expect(draft_key(scope, name, index)).toBe(key);
  });

  it('keeps the views of a page apart from its drafts and offers them once', () => {
    const storage = new MemoryStorage();
    store_drafts(storage, '/dashboard', { 'follow-alert/#2': 'QA8 teks' });
    store_views(storage, '/dashboard', { editor: 'follow-alert' });
    expect(take_views(storage, '/dashboard')).toEqual({ editor: 'follow-alert' });
    expect(take_views(storage, '/dashboard')).toEqual({});
    expect(take_drafts(storage, '/dashboard')).toEqual({ 'follow-alert/#2': 'QA8 teks' });
  });

  it.each([
    ['a text field takes any text', { type: 'text' }, 'QA8 teks', true],
    ['a choice takes one of its options', { type: 'select-one', options: [{ value: '' }, { value: 'gift' }] }, 'gift', true],
    ['a choice refuses a text it has no option for', { type: 'select-one', options: [{ value: '' }, { value: 'gift' }] }, 'QA8 teks', false],
    ['a choice without options yet refuses everything', { type: 'select-one', options: [] }, '', false],
  ])('%s', (_name, field, value, accepted) => {
    expect(accepts_value(field, value)).toBe(accepted);
  });

  // Steps: 'c' a change (a key), 't' the pause ending, 'f' the page going. Writes seen after each step.
  it.each([
    ['many keys within a pause make one write', 'ccccct', [0, 0, 0, 0, 0, 1]],
    ['each pause with keys makes a write of its own', 'cctcct', [0, 0, 1, 1, 1, 2]],
    ['a pause without keys writes nothing', 'tct', [0, 0, 1]],
    ['the page going writes what the pause had not yet', 'ccf', [0, 0, 1]],
    ['the page going after the write writes nothing more', 'ctf', [0, 1, 1]],
    ['a pause after the page went writes nothing more', 'cft', [0, 1, 1]],
  ])('%s', (_name, steps, writes_after) => {
    const timers = new ManualTimers();
    let writes = 0;
    const write = coalesced_write(() => (writes += 1), 250, timers);
    const seen = [...steps].map((step) => {
      if (step === 'c') write.changed();
      else if (step === 't') timers.fire_all();
      else write.flush();
      return writes;
    });
    expect(seen).toEqual(writes_after);
  });
});
