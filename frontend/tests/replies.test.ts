import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { request_json } from '../src/lib/api';
import { game_config_defaults } from '../src/lib/game';
import { CONNECT_REPLY, EVENTS_REPLY, GAME_STATE, JOINS_REPLY, MESSAGES_REPLY, OVERLAY_CONFIG_REPLY, PLAYER_STATE, TIKTOK_STATUS } from '../src/lib/replies';
import { check_reply, ReplyShapeError, type Shape } from '../src/lib/shape';
import { live_event } from './fixtures';

// Replies as the server writes them; each case below breaks one member of one of them.
const STATUS = {
  isConnected: true,
  isConnecting: false,
  joinCount: 3,
  lastError: '',
  lastMessageAt: 1_700_000_000_000,
  lastWarning: '',
  liveSessionKey: 'ses_7a4e0c1d9b3f5a2e6c80',
  messageCount: 2,
  roomId: '7300000000000000000',
  status: 'connected',
  totalViewerCount: 3,
  updatedAt: 1_700_000_000_000,
  username: 'streamer',
  viewerCount: 3,
};
const GIFT = live_event({ seq: 2, eventType: 'gift', message: 'mengirim Rose', actions: { giftName: 'Rose', giftCount: 5, diamondCount: 1 } });
const MESSAGES = { clearSeq: 0, eventTotals: { gift: 1, message: 1 }, latestSeq: 2, messages: [live_event({ seq: 1, message: 'halo' }), GIFT], status: STATUS };
const { eventType: _type, actions: _actions, ...JOIN } = live_event({ seq: 1, message: 'bergabung ke live' });
const JOINS = { clearSeq: 0, joins: [JOIN], latestSeq: 1, status: STATUS };
const EVENTS = {
  eventTotals: {},
  joinClearSeq: 0,
  joins: [],
  latestJoinSeq: 0,
  latestMessageSeq: 0,
  messageClearSeq: 0,
  messages: [],
  ok: true,
  status: {},
};
const TRACK = { id: 't1', title: 'Gedung Tua', artist: 'YouTube', thumbnail: '', durationSec: 180, audioUrl: '/api/youtube/audio/a.webm', requestedBy: 'Host' };
const PLAYER = { current: TRACK, queue: [TRACK], seq: 2, playbackSeq: 1, lastError: '', isPlaying: true, playbackMode: 'overlay-audio', playerError: '' };

const GAME = { phase: 'battle', leftPower: 12, rightPower: 3, leftScore: 0, rightScore: 1, winner: null, countdownEndsAt: 0, overlay: game_config_defaults() };

const without = (value: object, key: string) => Object.fromEntries(Object.entries(value).filter(([name]) => name !== key));

describe('reply checks', () => {
  it.each<[string, Shape<unknown>, unknown]>([
    ['status', TIKTOK_STATUS, STATUS],
    ['messages', MESSAGES_REPLY, MESSAGES],
    ['joins', JOINS_REPLY, JOINS],
    ['events without a status', EVENTS_REPLY, EVENTS],
    ['events with a status', EVENTS_REPLY, { ...EVENTS, status: STATUS, messages: [GIFT], joins: [JOIN] }],
    ['player state', PLAYER_STATE, PLAYER],
    ['player state with nothing playing', PLAYER_STATE, { ...PLAYER, current: null, queue: [] }],
    ['a stored overlay configuration', OVERLAY_CONFIG_REPLY, { cfg: 'main', config: { themeId: 'glass' }, ok: true, overlayId: 'chat-main', sid: 'default', updatedAt: 1 }],
    ['a missing overlay configuration', OVERLAY_CONFIG_REPLY, { error: 'config-not-found', ok: false }],
    [
      'the highlight of a message the page supplied, with only the members it sent',
      MESSAGES_REPLY,
      { ...MESSAGES, messages: [{ seq: 3, id: 'chat-highlight-3-1', manualHighlight: true, testTarget: 'chat-highlight', receivedAt: 1, actions: GIFT.actions, message: 'hi' }] },
    ],
    ['an event with members the pages do not read', MESSAGES_REPLY, { ...MESSAGES, messages: [{ ...GIFT, actions: { ...GIFT.actions, debugEvent: 'SubNotify' } }] }],
    ['a game state with its configuration and members the pages do not read', GAME_STATE, { ...GAME, overlay: { ...GAME.overlay, theme: 'neon' } }],
    ['a game state before any configuration', GAME_STATE, { ...GAME, overlay: null }],
    ['a connect', CONNECT_REPLY, { ok: true, status: { ...STATUS, status: 'connecting' }, username: 'streamer' }],
    ['a refused connect, which Konektor shows', CONNECT_REPLY, { error: 'TikTok username wajib diisi.', ok: false, status: { ...STATUS, status: 'disconnected' } }],
  ])('pass %s as it came', (_name, shape, reply) => {
    expect(check_reply('GET /api/x', shape, reply)).toBe(reply);
  });

  it.each<[string, Shape<unknown>, unknown, string]>([
    ['a status without its phase', TIKTOK_STATUS, without(STATUS, 'status'), 'status is missing'],
    ['a phase nobody knows', TIKTOK_STATUS, { ...STATUS, status: 'live' }, 'status must be one of "disconnected", "connecting", "connected", "error"'],
    ['a count given as text', TIKTOK_STATUS, { ...STATUS, viewerCount: '3' }, 'viewerCount must be a number'],
    ['an event of an unknown type', MESSAGES_REPLY, { ...MESSAGES, messages: [{ ...GIFT, eventType: 'gifts' }] }, 'messages[0].eventType must be one of'],
    ['an event without its seq', MESSAGES_REPLY, { ...MESSAGES, messages: [live_event(), without(GIFT, 'seq')] }, 'messages[1].seq is missing'],
    ['an event without actions', MESSAGES_REPLY, { ...MESSAGES, messages: [without(GIFT, 'actions')] }, 'messages[0].actions is missing'],
    ['a gift count given as text', MESSAGES_REPLY, { ...MESSAGES, messages: [{ ...GIFT, actions: { ...GIFT.actions, giftCount: '5' } }] }, 'messages[0].actions.giftCount must be a number'],
    ['totals that are not counts', MESSAGES_REPLY, { ...MESSAGES, eventTotals: { gift: null } }, 'eventTotals.gift must be a number'],
    ['messages that are not a list', MESSAGES_REPLY, { ...MESSAGES, messages: {} }, 'messages must be a list'],
    ['a join without its number', JOINS_REPLY, { ...JOINS, joins: [without(JOIN, 'seq')] }, 'joins[0].seq is missing'],
    ['events with a broken status', EVENTS_REPLY, { ...EVENTS, status: { status: 'connected' } }, 'status.'],
    ['a queue track without its audio', PLAYER_STATE, { ...PLAYER, queue: [without(TRACK, 'audioUrl')] }, 'queue[0].audioUrl is missing'],
    ['a configuration answer that is neither form', OVERLAY_CONFIG_REPLY, { ok: false }, 'ok must be one of true'],
    ['a contestant named by a number', GAME_STATE, { ...GAME, overlay: { contestants: { left: { displayName: 7 } } } }, 'overlay.contestants.left.displayName must be a text'],
    ['gift rules that are not a list', GAME_STATE, { ...GAME, overlay: { giftRules: {} } }, 'overlay.giftRules must be a list'],
    ['an HTML page', MESSAGES_REPLY, '<!doctype html>', 'reply must be an object'],
    ['null', TIKTOK_STATUS, null, 'reply must be an object'],
  ])('refuse %s, naming the route and the member', (_name, shape, reply, member) => {
    let caught: unknown;
    try {
      check_reply('GET /api/tiktok/messages', shape, reply);
    } catch (error) {
      caught = error;
    }
    expect(caught).toBeInstanceOf(ReplyShapeError);
    expect((caught as Error).message).toContain('unexpected-reply: GET /api/tiktok/messages: ');
    expect((caught as Error).message).toContain(member);
  });
});

describe('replies at the boundary', () => {
  beforeEach(() => {
    vi.stubGlobal('window', { location: { protocol: 'http:', hostname: '127.0.0.1', port: '18991', origin: 'http://127.0.0.1:18991' } });
  });
  afterEach(() => vi.unstubAllGlobals());

  const answer = (body: unknown) =>
    vi.stubGlobal('fetch', () => Promise.resolve(new Response(JSON.stringify(body), { status: 200, headers: { 'content-type': 'application/json' } })));

  it('hands a caller the reply once it has the shape', async () => {
    answer(STATUS);
    await expect(request_json('/api/tiktok/status', TIKTOK_STATUS)).resolves.toEqual(STATUS);
  });

  it('rejects a reply of another shape before the caller reads it, naming the route without its query', async () => {
    answer({ ...MESSAGES, messages: [{ ...GIFT, eventType: 'unknown' }] });
    await expect(request_json('/api/tiktok/messages?since=4', MESSAGES_REPLY)).rejects.toThrow(
      /^unexpected-reply: GET \/api\/tiktok\/messages: messages\[0\]\.eventType must be one of/,
    );
  });
});
