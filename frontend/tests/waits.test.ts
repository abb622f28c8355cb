import { describe, expect, it, vi } from 'vitest';
import { InFlight } from '../src/lib/in-flight';
import { editor_memory, remembered_name } from '../src/lib/last-editor';
import { phase_label } from '../src/lib/game';
import { attempt_mark, connect_and_remember, keep_refusal, read_refusal, status_since_attempt } from '../src/app/konektor-hooks';
import type { ConnectReply, TikTokStatus } from '../src/lib/types';

/** A promise the test settles by hand. */
function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

describe('a control whose request is on its way', () => {
  it('is busy until its answer and is not sent twice meanwhile', async () => {
    const changed = vi.fn();
    const requests = new InFlight(changed);
    const answer = deferred<string>();
    const work = vi.fn(() => answer.promise);
    const first = requests.run('clear', work);
    expect(requests.has('clear')).toBe(true);
    expect(requests.any).toBe(true);
    expect(requests.run('clear', work)).toBeNull();
    expect(work).toHaveBeenCalledTimes(1);
    // Another control is free meanwhile.
    expect(requests.run('test', () => Promise.resolve())).not.toBeNull();
    answer.resolve('done');
    await expect(first).resolves.toBe('done');
    expect(requests.has('clear')).toBe(false);
    expect(requests.run('clear', work)).not.toBeNull();
    expect(changed).toHaveBeenCalled();
  });

  it.each([
    ['a refused request', () => Promise.reject(new Error('database is locked'))],
    ['a request that throws before it is sent', () => {
      throw new Error('no bridge');
    }],
  ])('is free again after %s, which its caller sees', async (_, work) => {
    const requests = new InFlight();
    const sent = requests.run('test', work as () => Promise<void>);
    await expect(sent).rejects.toThrow();
    expect(requests.has('test')).toBe(false);
    expect(requests.any).toBe(false);
  });
});

describe("the gift battle's phases as the manual control names them", () => {
  it.each([
    ['idle', 'id', 'menunggu'],
    ['countdown', 'id', 'hitung mundur'],
    ['battle', 'id', 'bertarung'],
    ['winner', 'id', 'pemenang'],
    ['countdown', 'en', 'countdown'],
    ['battle', 'en', 'battle'],
    ['winner', 'en', 'winner'],
    // A phase of a later program keeps its own name.
    ['overtime', 'en', 'overtime'],
  ] as const)('%s in %s reads %j', (phase, lang, expected) => {
    expect(phase_label(phase, lang)).toBe(expected);
  });
});

describe('the editor Overlay Asset opens on', () => {
  it.each([
    ['chat-box', 'chat-box'],
    ['automation', 'automation'],
    ['', null],
    [42, null],
    [null, null],
    [undefined, null],
    ['x'.repeat(65), null],
  ] as const)('a stored %j names %j', (value, expected) => {
    expect(remembered_name(value)).toBe(expected);
  });

  it('stores quick choices one at a time, the latest last', async () => {
    const writes: Array<{ name: string; done: ReturnType<typeof deferred<void>> }> = [];
    const memory = editor_memory((name) => {
      const done = deferred();
      writes.push({ name, done });
      return done.promise;
    });
    memory.remember('gift-alert');
    memory.remember('automation');
    memory.remember('static');
    expect(writes.map((write) => write.name)).toEqual(['gift-alert']);
    writes[0]!.done.reject(new Error('database is locked'));
    await vi.waitFor(() => expect(writes.map((write) => write.name)).toEqual(['gift-alert', 'static']));
    writes[1]!.done.resolve();
    await Promise.resolve();
    expect(writes).toHaveLength(2);
  });
});

describe("Konektor's status beside a new connect", () => {
  const status = (changes: Partial<TikTokStatus>): TikTokStatus => ({
    status: 'error',
    username: 'old_name',
    roomId: '',
    liveSessionKey: '',
    isConnected: false,
    isConnecting: false,
    lastError: 'Room lookup failed',
    lastWarning: '',
    messageCount: 0,
    joinCount: 0,
    viewerCount: 0,
    totalViewerCount: 0,
    lastMessageAt: 0,
    updatedAt: 1_000,
    ...changes,
  });
  const refused = status({});
  const going_on = status({ status: 'connected', lastError: '', lastWarning: 'Slow' });
  const started = status({ status: 'connecting', lastError: '', updatedAt: 2_000, liveSessionKey: 'old_name-2000' });
  it.each([
    ['before any attempt, the error shows', status({}), null, 'error', 'Room lookup failed', '', 'old_name'],
    ['a refused name leaves the old status: its error and its name go', refused, refused, 'disconnected', '', '', ''],
    ['a connection that goes on keeps its name, without its old warning', going_on, going_on, 'connected', '', '', 'old_name'],
    ['a status read since the attempt shows its own error', status({ updatedAt: 2_000, lastError: 'Live ended' }), refused, 'error', 'Live ended', '', 'old_name'],
    ['a status read since the attempt that connects', status({ updatedAt: 2_000, status: 'connecting', lastError: '' }), refused, 'connecting', '', '', 'old_name'],
    // Every event, a test event among them, moves the counters and the time, and tells nothing of an attempt.
    ['an event since the refusal', status({ updatedAt: 2_000, messageCount: 1 }), refused, 'disconnected', '', '', ''],
    ['events and viewers since the refusal', status({ updatedAt: 9_000, messageCount: 7, joinCount: 2, viewerCount: 40, totalViewerCount: 55, lastMessageAt: 8_900 }), refused, 'disconnected', '', '', ''],
    ['an event beside a connection that goes on', { ...going_on, updatedAt: 2_000, viewerCount: 12 }, going_on, 'connected', '', '', 'old_name'],
    ['a new warning of a connection that goes on', { ...going_on, updatedAt: 2_000, lastWarning: 'Reconnecting' }, going_on, 'connected', '', 'Reconnecting', 'old_name'],
    ['a new attempt for another name', status({ updatedAt: 2_000, status: 'connecting', username: 'new_name', lastError: '' }), refused, 'connecting', '', '', 'new_name'],
    ['a new attempt that failed with another error', status({ updatedAt: 2_000, username: 'new_name', lastError: 'Not live' }), refused, 'error', 'Not live', '', 'new_name'],
    // A connect the program began answers its own session; its failure shows, also worded as the one before.
    ['the failure of a connect the program began', status({ updatedAt: 3_000, liveSessionKey: 'old_name-2000' }), started, 'error', 'Room lookup failed', '', 'old_name'],
    ['a status read before the connect the program began', status({ updatedAt: 1_500 }), started, 'disconnected', '', '', ''],
  ] as const)('%s', (_, shown, before, phase, error, warning, name) => {
    const after = status_since_attempt(shown, before === null ? null : attempt_mark(before));
    expect([after?.status, after?.lastError, after?.lastWarning, after?.username]).toEqual([phase, error, warning, name]);
  });
  it('keeps the time of a refusal that answered a status older than the one shown', () => {
    // The page read a later status than the refusal's answer carries: that one is of the refusal too.
    const shown = status({ updatedAt: 3_000 });
    expect(status_since_attempt(shown, attempt_mark(refused, 3_000))?.lastError).toBe('');
  });
});

describe("Konektor's refusal kept for the next page", () => {
  const storage = () => {
    const items = new Map<string, string>();
    return { getItem: (key: string) => items.get(key) ?? null, setItem: (key: string, value: string) => void items.set(key, value), removeItem: (key: string) => void items.delete(key), items };
  };
  it('reads back the refusal kept, and nothing once it is forgotten', () => {
    const kept = storage();
    const refusal = { name: 'bad name!!', text: 'Username TikTok hanya boleh berisi huruf', since: 1_000, outcome: '["error"]' };
    keep_refusal(refusal, kept);
    expect(read_refusal(kept)).toEqual(refusal);
    keep_refusal(null, kept);
    expect(read_refusal(kept)).toBeNull();
  });
  it.each([
    ['not JSON', '{'],
    ['another shape', JSON.stringify({ name: 'x', text: 'y', since: '1', outcome: '' })],
    ['without its outcome', JSON.stringify({ name: 'x', text: 'y', since: 1 })],
    ['null', 'null'],
  ])('reads nothing from a stored value that is %s', (_, value) => {
    const kept = storage();
    kept.items.set('vanto.konektor.refusal', value);
    expect(read_refusal(kept)).toBeNull();
  });
  it('works without a storage and with one that refuses', () => {
    const refusing = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('full'); }, removeItem: () => { throw new Error('denied'); } };
    expect(() => keep_refusal({ name: 'a', text: 'b', since: 1, outcome: '' }, refusing)).not.toThrow();
    expect(read_refusal(refusing)).toBeNull();
    expect(read_refusal(null)).toBeNull();
  });
});

describe('the name Konektor keeps for the next start', () => {
  const left: TikTokStatus = {
    status: 'disconnected', username: '', roomId: '', liveSessionKey: '', isConnected: false, isConnecting: false, lastError: '', lastWarning: '',
    messageCount: 0, joinCount: 0, viewerCount: 0, totalViewerCount: 0, lastMessageAt: 0, updatedAt: 1_000,
  };
  const invalid = 'Username TikTok hanya boleh berisi huruf, angka, titik (.) dan garis bawah (_), paling banyak 64 karakter.';
  it.each([
    ['a name the program began a connect for', 'budi_streamer', { ok: true, status: { ...left, status: 'connecting' as const }, username: 'budi_streamer' }, ['budi_streamer']],
    ['a profile address the program read a name from', 'https://www.tiktok.com/@budi', { ok: true, status: left, username: 'budi' }, ['https://www.tiktok.com/@budi']],
    ['a name that cannot be a user name', 'nama salah!!', { ok: false, status: left, error: invalid }, []],
    ['nothing usable once read', '@@@', { ok: false, status: left, error: 'TikTok username wajib diisi.' }, []],
  ])('keeps %s only once the program took it', async (_, name, reply, remembered) => {
    const remember = vi.fn();
    const connect = vi.fn(() => Promise.resolve(reply));
    await expect(connect_and_remember(name, connect, remember)).resolves.toEqual(reply);
    expect(connect).toHaveBeenCalledWith(name);
    expect(remember.mock.calls.map(([kept]) => kept)).toEqual(remembered);
  });
  it('keeps nothing of a connect that got no answer, and its caller sees the failure', async () => {
    const remember = vi.fn();
    const answer = deferred<ConnectReply>();
    const sent = connect_and_remember('budi_streamer', () => answer.promise, remember);
    answer.reject(new Error('Server overlay tidak terjangkau'));
    await expect(sent).rejects.toThrow('tidak terjangkau');
    expect(remember).not.toHaveBeenCalled();
  });
  it('keeps the name no sooner than the answer', async () => {
    const remember = vi.fn();
    const answer = deferred<ConnectReply>();
    const sent = connect_and_remember('budi_streamer', () => answer.promise, remember);
    await Promise.resolve();
    expect(remember).not.toHaveBeenCalled();
    answer.resolve({ ok: true, status: left });
    await sent;
    expect(remember).toHaveBeenCalledWith('budi_streamer');
  });
});
