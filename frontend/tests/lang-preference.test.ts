import { describe, expect, it, vi } from 'vitest';

// The stored choice answers slowly, as a busy program would, so that the page's own choice
// lands while a read is still on its way.
let release_read: (value: unknown) => void = () => {};
let write_fails = false;
const written: unknown[] = [];
// The program's stored value; while `held` is set, writes wait there until the test lets each land.
let stored: unknown;
let held: Array<() => void> | null = null;
vi.mock('../src/lib/preferences', () => ({
  read_preference: () => new Promise((resolve) => (release_read = resolve)),
  write_preference: (_namespace: string, _key: string, value: unknown) => {
    written.push(value);
    if (write_fails) return Promise.reject(new Error('overlay-server-busy'));
    if (held === null) {
      stored = value;
      return Promise.resolve();
    }
    const waiting = held;
    return new Promise<void>((resolve) =>
      waiting.push(() => {
        stored = value;
        resolve();
      }),
    );
  },
}));

const { get_lang, load_lang_preference, set_lang } = await import('../src/lib/i18n');

describe('the language preference', () => {
  it('keeps a choice made while an older stored value is still being read', async () => {
    set_lang('en');
    await Promise.resolve();
    const reading = load_lang_preference();
    set_lang('id');
    release_read('en');
    expect(await reading).toBe(false);
    expect(get_lang()).toBe('id');
  });

  it('still follows a choice another page stored', async () => {
    set_lang('id');
    await new Promise((resolve) => setTimeout(resolve, 0));
    const reading = load_lang_preference();
    release_read('en');
    expect(await reading).toBe(true);
    expect(get_lang()).toBe('en');
  });

  it('writes a choice whose write failed again instead of taking the older stored value', async () => {
    set_lang('en');
    await new Promise((resolve) => setTimeout(resolve, 0));
    write_fails = true;
    set_lang('id');
    await new Promise((resolve) => setTimeout(resolve, 0));
    write_fails = false;
    written.length = 0;
    expect(await load_lang_preference()).toBe(false);
    expect(written).toEqual(['id']);
    expect(get_lang()).toBe('id');
  });

  it('stores the last of two quick choices even when the first write would land last', async () => {
    const waiting: Array<() => void> = [];
    held = waiting;
    set_lang('en');
    set_lang('id');
    // Whatever is on its way lands newest first, as two writes may be applied out of order.
    while (waiting.length > 0) {
      waiting.pop()!();
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    held = null;
    expect(stored).toBe('id');
    expect(get_lang()).toBe('id');
  });
});
