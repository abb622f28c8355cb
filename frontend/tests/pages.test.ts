import { describe, expect, it } from 'vitest';
import { counter_values } from '../src/dock/counters';
import { audio_client_type } from '../src/dock/dock';
import { update_from_reply } from '../src/app/frame';
import { dock_failure_text } from '../src/app/konektor';
import { overlay_address } from '../src/app/overlay-list';
import { static_asset_url } from '../src/overlays/static-item';
import { OVERLAYS } from '../src/lib/overlays';

describe('dock', () => {
  it('counts every stored type under ALL and the five kinds under their own counters', () => {
    expect(counter_values({ message: 3, gift: 2, like: 7, follow: 1, share: 4, absent: 5, superFan: -1 })).toEqual({
      ALL: 22,
      CHAT: 3,
      FOLLOW: 1,
      SHARE: 4,
      GIFT: 2,
      LIKE: 7,
    });
    expect(counter_values({})).toEqual({ ALL: 0, CHAT: 0, FOLLOW: 0, SHARE: 0, GIFT: 0, LIKE: 0 });
  });

  it.each([
    ['?dock=dialog&_=abc', 'dialog'],
    ['', 'url'],
    ['?dock=other', 'url'],
  ])('claims the audio lease from %j as %s', (search, type) => {
    expect(audio_client_type(search)).toBe(type);
  });
});

describe('main window', () => {
  it.each([
    ['window creation failed', 'Dock Control belum bisa dibuka: window creation failed'],
    ['', 'Dock Control belum bisa dibuka.'],
    ['  ', 'Dock Control belum bisa dibuka.'],
  ])('a failed dock opening with %j shows %j', (error, text) => {
    expect(dock_failure_text(error)).toBe(text);
  });

  it.each([
    [{ latestVersion: '0.2.0', downloadUrl: 'https://example.com/dl' }, { version: '0.2.0', url: 'https://example.com/dl' }],
    // The update check's reply: the cloud's answer with the keys the program adds.
    [
      { latestVersion: '0.2.0', downloadUrl: 'https://example.com/dl', checkedAt: 1, currentVersion: '0.1.15', platform: 'windows', arch: 'x64' },
      { version: '0.2.0', url: 'https://example.com/dl' },
    ],
    [{ latestVersion: '0.1.15', downloadUrl: 'https://example.com/dl' }, null],
    [{ updateAvailable: true, downloadUrl: 'https://example.com/dl' }, { version: '', url: 'https://example.com/dl' }],
    [{ updateAvailable: false, latestVersion: '9', downloadUrl: 'https://example.com/dl' }, null],
    [{ latestVersion: '0.2.0', downloadUrl: 'file:///etc/passwd' }, null],
    [null, null],
  ])('the release reply %j offers %j', (reply, expected) => {
    expect(update_from_reply(reply as Record<string, unknown> | null, '0.1.15')).toEqual(expected);
  });

  it('hands out browser-source addresses with the session and, for the highlight, its overlay id', () => {
    const highlight = OVERLAYS.find((entry) => entry.id === 'chat-highlight')!;
    expect(overlay_address('http://127.0.0.1:18991', highlight, 'ses_0123456789abcdef0123')).toBe(
      'http://127.0.0.1:18991/overlay/chat?sid=ses_0123456789abcdef0123&overlayId=chat-highlight',
    );
    const absen = OVERLAYS.find((entry) => entry.id === 'absen-heart-me')!;
    expect(overlay_address('http://vanto.localhost:18991', absen, 'ses_0123456789abcdef0123')).toBe(
      'http://vanto.localhost:18991/overlay/chat/absen-alert?sid=ses_0123456789abcdef0123',
    );
    expect(overlay_address('', absen)).toBe('');
  });

  it('names a static item picture by its id, session and stored path', () => {
    expect(static_asset_url('logo 1', 'ses_0123456789abcdef0123', 'C:\\a b.png')).toBe(
      '/api/static-overlay/asset/logo%201?sid=ses_0123456789abcdef0123&v=C%3A%5Ca+b.png',
    );
  });
});

describe('overlay editor paths', () => {
  it('reads and writes dotted keys without touching the original settings', async () => {
    const { get_path, set_path } = await import('../src/app/overlay-asset');
    const settings = { contestants: { left: { displayName: 'A' }, right: { displayName: 'B' } }, giftRules: [{ giftName: 'Mawar' }, { giftName: 'Doughnut' }] };
    expect(get_path(settings, 'contestants.right.displayName')).toBe('B');
    expect(get_path(settings, 'giftRules.1.giftName')).toBe('Doughnut');
    expect(get_path(settings, 'missing.key')).toBeUndefined();
    const next = set_path(settings, 'giftRules.0.giftName', 'Rose');
    expect(Array.isArray(next.giftRules)).toBe(true);
    expect(get_path(next, 'giftRules.0.giftName')).toBe('Rose');
    expect(get_path(next, 'giftRules.1.giftName')).toBe('Doughnut');
    expect(settings.giftRules[0]?.giftName).toBe('Mawar');
    expect(get_path(set_path({}, 'contestants.left.displayName', 'X'), 'contestants.left.displayName')).toBe('X');
  });
});

describe('overlay editor names kept for a reload', () => {
  it.each([
    [{ type: 'overlay', id: 'follow-alert' }, 'follow-alert'],
    [{ type: 'static' }, 'static'],
    [{ type: 'automation' }, 'automation'],
    [{ type: 'song-requests' }, 'song-requests'],
  ] as const)('opens %j again from its name %j', async (selection, name) => {
    const { selection_name, selection_of } = await import('../src/app/overlay-asset');
    expect(selection_name(selection)).toBe(name);
    expect(selection_of(name)).toEqual(selection);
  });

  it.each(['no-such-overlay', '', 'overlay'])('opens nothing for the unknown name %j', async (name) => {
    const { selection_of } = await import('../src/app/overlay-asset');
    expect(selection_of(name)).toBeNull();
  });
});
