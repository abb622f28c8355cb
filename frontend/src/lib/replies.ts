// The check of each reply in types.ts. Each `record<...>` is held by the compiler to its
// interface, so a member added there and forgotten here does not build.
import { anything, boolean, either, empty, list, map_of, nullable, number, one_of, optional, record, text, type Shape } from './shape';
import {
  EVENT_TYPES,
  type Contestant,
  type ConnectReply,
  type DisconnectReply,
  type DomainStatusReply,
  type EventActions,
  type EventsReply,
  type GameConfig,
  type GameHit,
  type GameState,
  type GiftRule,
  type GiftCatalog,
  type GiftChoice,
  type HighlightReply,
  type JoinEvent,
  type JoinsReply,
  type LeaseReply,
  type LiveEvent,
  type MessagesReply,
  type OverlayConfigReply,
  type PackageSyncReply,
  type PlayerControlReply,
  type PlayerReply,
  type PlayerState,
  type PlayerVisuals,
  type QueueTrack,
  type Requester,
  type SettingsStatus,
  type SongItem,
  type SongRequestChange,
  type SongRequestList,
  type SongSettings,
  type SongSettingsChange,
  type SongTestReply,
  type TestEventReply,
  type TikTokStatus,
  type TrackAddedReply,
  type DroppedRecordReply,
  type StatePatchReply,
  type RefusedChangeReply,
  type StateKeptReply,
  type UploadedAssetReply,
} from './types';

export const EVENT_ACTIONS = record<EventActions>({
  likeCount: number,
  giftName: text,
  giftCount: number,
  giftId: text,
  giftImageUrl: text,
  diamondCount: number,
  absent: boolean,
  followed: boolean,
  shared: boolean,
});

const SENDER = {
  id: text,
  username: optional(text),
  displayName: optional(text),
  avatar: optional(text),
  badgeLevelUser: optional(number),
  badgeImageUrl: optional(text),
  time: optional(text),
  receivedAt: number,
};

export const JOIN_EVENT = record<JoinEvent>({ ...SENDER, seq: number, message: optional(text), testTarget: optional(text) });

export const LIVE_EVENT = record<LiveEvent>({
  ...SENDER,
  seq: number,
  message: optional(text),
  testTarget: optional(text),
  eventType: optional(one_of(...EVENT_TYPES)),
  actions: EVENT_ACTIONS,
  manualHighlight: optional(boolean),
});

export const TIKTOK_STATUS = record<TikTokStatus>({
  status: one_of('disconnected', 'connecting', 'connected', 'error'),
  username: text,
  roomId: text,
  liveSessionKey: text,
  isConnected: boolean,
  isConnecting: boolean,
  lastError: text,
  lastWarning: text,
  messageCount: number,
  joinCount: number,
  viewerCount: number,
  totalViewerCount: number,
  lastMessageAt: number,
  updatedAt: number,
});

export const CONNECT_REPLY = record<ConnectReply>({ ok: boolean, status: TIKTOK_STATUS, username: optional(text), error: optional(text) });

export const DISCONNECT_REPLY = record<DisconnectReply>({ ok: one_of(true), status: TIKTOK_STATUS });

export const MESSAGES_REPLY = record<MessagesReply>({
  messages: list(LIVE_EVENT),
  latestSeq: number,
  clearSeq: number,
  status: TIKTOK_STATUS,
  eventTotals: map_of(number),
  unstored: optional(number),
});

export const JOINS_REPLY = record<JoinsReply>({
  joins: list(JOIN_EVENT),
  latestSeq: number,
  clearSeq: number,
  status: TIKTOK_STATUS,
});

export const EVENTS_REPLY = record<EventsReply>({
  ok: one_of(true),
  messages: list(LIVE_EVENT),
  joins: list(JOIN_EVENT),
  latestMessageSeq: number,
  latestJoinSeq: number,
  messageClearSeq: number,
  joinClearSeq: number,
  eventTotals: map_of(number),
  status: either(TIKTOK_STATUS, empty),
});

export const HIGHLIGHT_REPLY = record<HighlightReply>({ ok: boolean, latestSeq: number, error: optional(text) });

export const TEST_EVENT_REPLY = record<TestEventReply>({ ok: boolean, error: optional(text), message: optional(text) });

export const QUEUE_TRACK = record<QueueTrack>({
  id: text,
  title: text,
  artist: text,
  thumbnail: text,
  durationSec: number,
  audioUrl: text,
  requestedBy: text,
});

export const PLAYER_STATE = record<PlayerState>({
  current: nullable(QUEUE_TRACK),
  queue: list(QUEUE_TRACK),
  seq: number,
  playbackSeq: number,
  lastError: text,
  isPlaying: boolean,
  playbackMode: text,
  playerError: text,
  activeClientId: optional(text),
  playbackOwner: optional(text),
  currentTime: optional(number),
});

export const PLAYER_REPLY = record<PlayerReply>({ ok: one_of(true), state: PLAYER_STATE, skipped: optional(text) });

export const TRACK_ADDED_REPLY = record<TrackAddedReply>({
  ok: one_of(true),
  state: PLAYER_STATE,
  skipped: optional(text),
  track: optional(QUEUE_TRACK),
});

export const PLAYER_VISUALS = record<PlayerVisuals>({
  seq: number,
  level: number,
  bands: list(number),
  currentTime: number,
  duration: number,
  isPlaying: boolean,
});

export const PLAYER_CONTROL_REPLY = record<PlayerControlReply>({
  ok: one_of(true),
  state: optional(PLAYER_STATE),
  skipped: optional(text),
  visuals: optional(PLAYER_VISUALS),
});

export const LEASE_REPLY = record<LeaseReply>({ ok: boolean, canPlay: boolean, ownerClientType: optional(text), error: optional(text) });

export const OVERLAY_CONFIG_REPLY: Shape<OverlayConfigReply> = either(
  record<Extract<OverlayConfigReply, { ok: true }>>({
    ok: one_of(true),
    cfg: text,
    config: anything,
    overlayId: text,
    sid: text,
    updatedAt: number,
  }),
  record<Extract<OverlayConfigReply, { ok: false }>>({ ok: one_of(false), error: text }),
);

export const SETTINGS_STATUS = record<SettingsStatus>({
  ok: one_of(true),
  sessionId: text,
  appState: record<SettingsStatus['appState']>({ exists: boolean }),
  account: record<SettingsStatus['account']>({ clientUuid: text }),
});

type PatchDropped = NonNullable<StatePatchReply['dropped']>[number];

export const STATE_PATCH_REPLY = record<StatePatchReply>({
  ok: one_of(true),
  stored: boolean,
  kept: optional(boolean),
  held: optional(boolean),
  dropped: optional(list(record<PatchDropped>({ list: text, id: text, seq: optional(number) }))),
  refused: optional(list(record<RefusedChangeReply>({ seq: number, error: text }))),
});

export const STATE_KEPT_REPLY = record<StateKeptReply>({
  ok: one_of(true),
  kept: number,
  held: optional(boolean),
  dropped: optional(list(record<DroppedRecordReply>({ list: text, id: text, seq: number }))),
  refused: optional(list(record<RefusedChangeReply>({ seq: number, error: text }))),
});

export const UPLOADED_ASSET = record<UploadedAssetReply>({ file_name: text, source_path: text });

export const DOMAIN_STATUS = record<DomainStatusReply>({ active: boolean, origin: text, fallbackOrigin: text });

const REQUESTER = record<Requester>({ username: text, displayName: text, profileImageUrl: text });

export const SONG_ITEM = record<SongItem>({
  id: text,
  title: text,
  artist: text,
  status: text,
  requestCount: number,
  requesters: list(REQUESTER),
});

export const SONG_REQUEST_LIST = record<SongRequestList>({ seq: number, items: list(SONG_ITEM) });

export const SONG_REQUEST_CHANGE = record<SongRequestChange>({ ok: one_of(true), state: SONG_REQUEST_LIST });

export const SONG_SETTINGS = record<SongSettings>({
  enabled: boolean,
  prefixes: anything,
  smartAiEnabled: boolean,
  hasApiKey: boolean,
  maskedApiKey: text,
  theme: one_of('karaoke-queue', 'vanto-playlist'),
  overlayTitle: text,
  visibleCount: number,
  maxList: number,
  model: text,
});

export const SONG_SETTINGS_CHANGE = record<SongSettingsChange>({ ok: one_of(true), settings: SONG_SETTINGS });

export const SONG_TEST_REPLY = record<SongTestReply>({ testItemId: optional(text) });

const GIFT_CHOICE = record<GiftChoice>({ giftId: optional(text), giftName: text, diamondCount: number, remoteImageUrl: text, localImageUrl: text });

export const GIFT_CATALOG = record<GiftCatalog>({ gifts: list(GIFT_CHOICE) });

const GAME_HIT = record<GameHit>({ id: text, side: one_of('left', 'right'), amount: number, label: text });

const GIFT_RULE = record<GiftRule>({
  id: optional(text),
  giftId: optional(text),
  giftName: optional(text),
  side: optional(text),
  percentPerCoin: optional(number),
  fixedPercent: optional(number),
  maxGainPercent: optional(number),
});

const CONTESTANT = record<Contestant>({
  displayName: optional(text),
  countryCode: optional(text),
  countryName: optional(text),
  beamColor: optional(text),
  accentColor: optional(text),
});

/** GameConfig without its open-ended members, which pass unchecked. */
type KnownMembers<T> = { [K in keyof T as string extends K ? never : K]: T[K] };

/** The gift battle's configuration as the server hands it back: the members the pages read are checked, others pass on. */
export const GAME_CONFIG: Shape<GameConfig> = record<KnownMembers<GameConfig>>({
  id: optional(text),
  name: optional(text),
  template: optional(text),
  contestants: optional(record<NonNullable<GameConfig['contestants']>>({ left: optional(CONTESTANT), right: optional(CONTESTANT) })),
  giftRules: optional(list(GIFT_RULE)),
  targetPercent: optional(number),
  countdownSeconds: optional(number),
  autoResetSeconds: optional(number),
  audio: optional(record<NonNullable<GameConfig['audio']>>({ enabled: optional(boolean), crowdVolume: optional(number), sfxVolume: optional(number) })),
  showConfetti: optional(boolean),
  autoStartMatch: optional(boolean),
});

export const GAME_STATE = record<GameState>({
  phase: text,
  leftPower: number,
  rightPower: number,
  leftScore: number,
  rightScore: number,
  winner: nullable(text),
  countdownEndsAt: number,
  phaseStartedAt: optional(number),
  overlay: nullable(GAME_CONFIG),
  lastEvent: optional(nullable(GAME_HIT)),
});

export const PACKAGE_SYNC_REPLY = record<PackageSyncReply>({
  checked: boolean,
  changed: boolean,
  source: text,
  package_count: number,
  installed_count: number,
  skipped_count: number,
  error_count: number,
});

/** For calls whose answer the page does not read: any JSON passes. */
export const IGNORED: Shape<unknown> = anything;
