import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { translate } from '../src/lib/i18n';
import { YOUTUBE_ADD_TIMEOUT_MS, youtube_done_line, youtube_test_comment } from '../src/lib/services';
import { player_failure } from '../src/dock/media-tabs';

// A fetch that answers only when the test says so, and fails as the browser does when its
// signal aborts.
function held_fetch() {
  let answer: (body: unknown) => void = () => {};
  const calls: Array<{ url: string; init: RequestInit }> = [];
  const fetch = vi.fn((url: string, init: RequestInit) => {
    calls.push({ url, init });
    return new Promise<Response>((resolve, reject) => {
      init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      answer = (body) => resolve(new Response(JSON.stringify(body), { status: 200, headers: { 'content-type': 'application/json' } }));
    });
  });
  return { fetch, calls, answer: (body: unknown) => answer(body) };
}

const TRACK = {
  id: 'youtube-track-1-1',
  title: 'Gedung Tua',
  artist: 'YouTube',
  thumbnail: 'http://127.0.0.1:18991/api/youtube/thumb/a.jpg',
  durationSec: 180,
  audioUrl: 'http://127.0.0.1:18991/api/youtube/audio/a.webm',
  requestedBy: 'Dock Test',
};
const PLAYER = { current: TRACK, queue: [], seq: 1, playbackSeq: 1, lastError: '', isPlaying: false, playbackMode: 'overlay-audio', playerError: '' };
// The answer of a comment that queued its track, as the server writes it.
const QUEUED = { ok: true, track: TRACK, state: PLAYER };

describe('YouTube trigger tests from the dock and automation', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal('window', { location: { protocol: 'http:', hostname: '127.0.0.1', port: '18991', origin: 'http://127.0.0.1:18991' } });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('waits as long as the server may take for a first download, not the default 8 s', async () => {
    const held = held_fetch();
    vi.stubGlobal('fetch', held.fetch);
    const outcome = youtube_test_comment('play gedung tua', 'Dock Test', 'play').then(
      (value) => ({ value }),
      (error: Error) => ({ error: error.message }),
    );
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    held.answer(QUEUED);
    expect(await outcome).toEqual({ value: QUEUED });
    expect(held.calls[0]?.url).toBe('/api/youtube/test-comment');
    expect(JSON.parse(String(held.calls[0]?.init.body))).toEqual({ comment: 'play gedung tua', requestedBy: 'Dock Test', commandPrefix: 'play' });
  });

  it('still gives up once the server cannot be answering any more', async () => {
    const held = held_fetch();
    vi.stubGlobal('fetch', held.fetch);
    const outcome = youtube_test_comment('play x', 'viewer', 'play').catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(YOUTUBE_ADD_TIMEOUT_MS + 1);
    expect(await outcome).toBe('timeout');
  });

  it('logs the queued title when a firing ends, and nothing for a comment that did not match', () => {
    expect(youtube_done_line({ ok: true, track: { title: 'Gedung Tua' } })).toBe(`✓ ${translate('yt_added')} Gedung Tua`);
    expect(youtube_done_line({ ok: true, skipped: 'no-trigger-match', state: {} })).toBeNull();
    expect(youtube_done_line(null)).toBeNull();
  });
});

// The Dock's failure line: the track that fails now, or the one the queue moved on from, until
// the program ends that note.
describe('the player failure the Dock shows', () => {
  const SKIPPED = 'Lagu Rusak: Audio tidak bisa diputar';
  it.each([
    ['the current track fails', { ...PLAYER, playerError: 'Audio tidak bisa diputar' }, `${TRACK.title}: Audio tidak bisa diputar`],
    ['the next track plays after a skip', { ...PLAYER, lastError: SKIPPED }, SKIPPED],
    ['a track waits after a skip', { ...PLAYER, current: null, queue: [TRACK], lastError: SKIPPED }, SKIPPED],
    ['the last track failed and the queue is empty', { ...PLAYER, current: null, queue: [], lastError: SKIPPED }, SKIPPED],
    ['a later track played and the queue emptied', { ...PLAYER, current: null, queue: [], lastError: '' }, ''],
    ['nothing failed', PLAYER, ''],
  ])('%s', (_, state, shown) => {
    expect(player_failure(state, (key) => translate(key, 'id'))).toBe(shown);
    // In English the players' note is English, the track's title as it is.
    expect(player_failure(state, (key) => translate(key, 'en'))).toBe(shown.replace('Audio tidak bisa diputar', 'The audio cannot be played'));
  });
});
