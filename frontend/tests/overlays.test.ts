import { describe, expect, it } from 'vitest';
import { overlay_accepts, safe_image_url } from '../src/lib/filters';
import { rank_senders } from '../src/lib/leaderboard';
import { choose_theme, OVERLAYS, settings_from_state, write_settings } from '../src/lib/overlays';
import { stage_scale } from '../src/overlays/runtime';
import type { LiveEvent } from '../src/lib/types';
import { live_event } from './fixtures';

describe('which overlay shows which event', () => {
  const chat: LiveEvent = live_event({ eventType: 'message', seq: 1 });
  const highlight: LiveEvent = live_event({ eventType: 'message', seq: 2, manualHighlight: true, testTarget: 'chat-highlight' });
  it.each([
    ['chat', 'chat-main', chat, true],
    ['chat', 'chat-main', highlight, false],
    ['chat', 'chat-highlight', highlight, true],
    ['chat', 'chat-highlight', chat, false],
    ['chat', 'chat-main', { ...chat, testTarget: 'chat-box' }, true],
    ['chat', 'chat-main', { ...chat, testTarget: 'join-info' }, false],
    ['gift', 'gift-alert', { eventType: 'gift', testTarget: 'gift-alert' }, true],
    ['gift', 'gift-alert', { eventType: 'gift', testTarget: 'game-interactive' }, false],
    ['follow', 'follow-alert', { eventType: 'follow' }, true],
    ['follow', 'follow-alert', { eventType: 'share' }, false],
    ['absen', 'absen-heart-me', { eventType: 'absent', testTarget: 'absen-heart-me' }, true],
    ['absen', 'absen-heart-me', { eventType: 'gift', actions: { absent: true } }, true],
    ['absen', 'absen-heart-me', { eventType: 'message', actions: { absent: true }, testTarget: 'absen-heart-me' }, true],
    ['absen', 'absen-heart-me', { eventType: 'gift', actions: { absent: false } }, false],
    ['superfan', 'superfan-overlay', { eventType: 'superFan' }, true],
    ['like-leaderboard', 'like-leaderboard', { eventType: 'like', testTarget: 'like-alert' }, true],
  ] as Array<[string, string, LiveEvent, boolean]>)('%s/%s shows %j: %s', (kind, id, event, expected) => {
    expect(overlay_accepts(kind, id, event)).toBe(expected);
  });

  it.each([
    ['https://p16.example/a.webp', 'https://p16.example/a.webp'],
    ['/vanto-logo.png', '/vanto-logo.png'],
    ['javascript:alert(1)', '/img_placeholder.png'],
    ['//evil.example/x.png', '/img_placeholder.png'],
    [42, '/img_placeholder.png'],
  ])('avatar %j is shown as %s', (url, expected) => {
    expect(safe_image_url(url)).toBe(expected);
  });
});

describe('leaderboards', () => {
  it('ranks gifters by diamonds times count and likers by likes', () => {
    const events: LiveEvent[] = [
      live_event({ eventType: 'gift', username: 'a', displayName: 'A', actions: { diamondCount: 1, giftCount: 5 } }),
      live_event({ eventType: 'gift', username: 'b', displayName: 'B', actions: { diamondCount: 100, giftCount: 1 } }),
      live_event({ eventType: 'gift', username: 'a', displayName: 'A', actions: { diamondCount: 1, giftCount: 1 } }),
      live_event({ eventType: 'gift', username: 'c', displayName: 'C', manualHighlight: true, actions: { diamondCount: 999, giftCount: 1 } }),
    ];
    expect(rank_senders('gift-leaderboard', 'gift-leaderboard', events, 5).map((r) => [r.name, r.score])).toEqual([
      ['B', 100],
      ['A', 6],
    ]);
    const likes: LiveEvent[] = [
      live_event({ eventType: 'like', username: 'x', actions: { likeCount: 3 } }),
      live_event({ eventType: 'like', username: 'y', actions: { likeCount: 10 } }),
      live_event({ eventType: 'like', username: 'x', actions: { likeCount: 9 } }),
    ];
    expect(rank_senders('like-leaderboard', 'like-leaderboard', likes, 1).map((r) => [r.key, r.score])).toEqual([['x', 12]]);
  });
});

describe('overlay settings in the dashboard document', () => {
  it('reads named slots and elements of "overlays" over the defaults', () => {
    const state = {
      giftAlertOverlay: { themeId: 'glass', minDiamonds: 10 },
      overlays: [{ id: 'chat-highlight', displaySeconds: 30 }],
    };
    expect(settings_from_state(state, 'gift', 'gift-alert')).toMatchObject({ themeId: 'glass', minDiamonds: 10, displaySeconds: 5 });
    expect(settings_from_state(state, 'chat', 'chat-highlight')).toMatchObject({ displaySeconds: 30, themeId: 'minimalist-white-highlight' });
    expect(settings_from_state({}, 'chat', 'chat-main')).toMatchObject({ maxMessages: 8 });
  });

  it('writes a slot without losing the rest of the document', () => {
    const entry = OVERLAYS.find((item) => item.id === 'chat-main')!;
    const state = { tiktok: { username: 'x' }, overlays: [{ id: 'chat-highlight' }] };
    const next = write_settings(state, entry, { themeId: 'momo' });
    expect(next.tiktok).toEqual({ username: 'x' });
    expect(next.overlays).toEqual([{ id: 'chat-highlight' }, { themeId: 'momo', id: 'chat-main' }]);
    const follow = OVERLAYS.find((item) => item.id === 'follow-alert')!;
    expect(write_settings(state, follow, { displaySeconds: 9 }).followerAlertOverlay).toEqual({ displaySeconds: 9 });
  });

  it('chooses the theme from the query, then the saved settings, then the first known', () => {
    const themes = ['glass', 'momo'];
    expect(choose_theme('momo', { themeId: 'glass' }, themes)).toBe('momo');
    expect(choose_theme('unknown', { themeId: 'momo' }, themes)).toBe('momo');
    expect(choose_theme('', { themeId: 'remote-theme:x@1' }, themes)).toBe('glass');
  });

  it.each([
    [1080, 1920, 1],
    [540, 960, 0.5],
    [1920, 1080, 0.5625],
    [400, 1920, 400 / 1080],
  ])('a %ix%i source scales the stage by %f', (width, height, scale) => {
    expect(stage_scale(width, height)).toBeCloseTo(scale);
  });
});

describe('like alerts', () => {
  it('merge the likes of one sender within a poll, keeping senders in first-seen order', async () => {
    const { merge_likes_by_sender } = await import('../src/overlays/alerts');
    const merged = merge_likes_by_sender([
      live_event({ seq: 1, username: 'a', eventType: 'like', actions: { likeCount: 5 } }),
      live_event({ seq: 2, username: 'b', eventType: 'like', actions: { likeCount: 1 } }),
      live_event({ seq: 3, username: 'a', eventType: 'like', actions: { likeCount: 7 } }),
    ]);
    expect(merged.map((event) => [event.username, event.seq, event.actions?.likeCount])).toEqual([
      ['a', 3, 12],
      ['b', 2, 1],
    ]);
  });
});

describe('song requests and the YouTube queue', () => {
  it('show open requests, the active one first, within the visible count', async () => {
    const { visible_songs } = await import('../src/overlays/song-request');
    const items = [
      { id: 'a', status: 'waiting' },
      { id: 'b', status: 'completed' },
      { id: 'c', status: 'active' },
      { id: 'd', status: 'candidate' },
      { id: 'e', status: 'waiting' },
      { id: 'f', status: 'skipped' },
    ];
    expect(visible_songs(items, 5).map((item) => item.id)).toEqual(['c', 'a', 'e']);
    expect(visible_songs(items, 2).map((item) => item.id)).toEqual(['c', 'a']);
    expect(visible_songs('nope', 5)).toEqual([]);
  });

  it('read the player state whether the route answers it bare or under "state"', async () => {
    const { player_state_of } = await import('../src/overlays/youtube-list');
    const state = { current: { id: 'x' }, queue: [] };
    expect(player_state_of(state)).toBe(state);
    expect(player_state_of({ ok: true, state })).toBe(state);
    expect(player_state_of(null)).toEqual({});
  });
});

describe('YouTube player', () => {
  it.each([
    ['http://127.0.0.1:18991/api/youtube/audio/abc-1.m4a', '/api/youtube/audio/abc-1.m4a'],
    ['http://127.0.0.1:40123/api/youtube/audio/x.webm', '/api/youtube/audio/x.webm'],
    ['https://evil.example/track.mp3', ''],
    ['/api/youtube/thumb/x.jpg', ''],
    [null, ''],
  ])('plays %j from %j', async (url, path) => {
    const { local_audio_path } = await import('../src/overlays/youtube-player');
    expect(local_audio_path(url)).toBe(path);
  });
});
