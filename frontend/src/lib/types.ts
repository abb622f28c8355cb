// The records the native side answers, member for member as the server writes them: a member
// every reply carries is required, one that only some replies carry is optional. replies.ts
// holds the check of each, which the compiler holds to these declarations.

/** The kinds of live event the session records (chat, gifts, taps, and the test-only kinds). */
export type EventType = 'message' | 'gift' | 'like' | 'follow' | 'share' | 'absent' | 'superFan' | 'subNotify' | 'subscriptionNotify';

export const EVENT_TYPES: readonly EventType[] = ['message', 'gift', 'like', 'follow', 'share', 'absent', 'superFan', 'subNotify', 'subscriptionNotify'];

export interface EventActions {
  likeCount: number;
  giftName: string;
  giftCount: number;
  giftId: string;
  giftImageUrl: string;
  diamondCount: number;
  absent: boolean;
  followed: boolean;
  shared: boolean;
}

/**
 * Who an event or join came from, and when it arrived. The server numbers, stamps and names every
 * event itself; the sender's members are optional because a highlight of a message that is no
 * longer in memory is the message the page sent back, with only the members it carried.
 */
export interface EventSender {
  id: string;
  username?: string;
  displayName?: string;
  avatar?: string;
  badgeLevelUser?: number;
  badgeImageUrl?: string;
  time?: string;
  receivedAt: number;
}

/** A viewer joining the room; a test join names the test that made it. */
export interface JoinEvent extends EventSender {
  seq: number;
  message?: string;
  testTarget?: string;
}

export interface LiveEvent extends JoinEvent {
  eventType?: EventType;
  actions: EventActions;
  manualHighlight?: boolean;
}

/** What the filters and rows read of either feed: a join has no type or actions. */
export type FeedEvent = JoinEvent & { eventType?: EventType; actions?: EventActions; manualHighlight?: boolean };

export type ConnectionStatus = 'disconnected' | 'connecting' | 'connected' | 'error';

export interface TikTokStatus {
  status: ConnectionStatus;
  username: string;
  roomId: string;
  liveSessionKey: string;
  isConnected: boolean;
  isConnecting: boolean;
  lastError: string;
  lastWarning: string;
  messageCount: number;
  joinCount: number;
  viewerCount: number;
  totalViewerCount: number;
  lastMessageAt: number;
  updatedAt: number;
}

/** Connecting answers the status it reached; a missing user name is refused with the status unchanged. */
export interface ConnectReply {
  ok: boolean;
  status: TikTokStatus;
  username?: string;
  error?: string;
}

export interface DisconnectReply {
  ok: true;
  status: TikTokStatus;
}

export interface MessagesReply {
  messages: LiveEvent[];
  latestSeq: number;
  clearSeq: number;
  status: TikTokStatus;
  eventTotals: Record<string, number>;
  /** The session's events on the feed that the database has not taken yet; missing from an older program. */
  unstored?: number | undefined;
}

export interface JoinsReply {
  joins: JoinEvent[];
  latestSeq: number;
  clearSeq: number;
  status: TikTokStatus;
}

/** The combined feed; its status is empty when the query asked for neither list. */
export interface EventsReply {
  ok: true;
  messages: LiveEvent[];
  joins: JoinEvent[];
  latestMessageSeq: number;
  latestJoinSeq: number;
  messageClearSeq: number;
  joinClearSeq: number;
  eventTotals: Record<string, number>;
  status: TikTokStatus | Record<string, never>;
}

/** A test event's answer: `ok` false when the overlays have it but the database does not (yet). */
export interface TestEventReply {
  ok: boolean;
  error?: string;
  message?: string;
}

export interface HighlightReply {
  ok: boolean;
  latestSeq: number;
  error?: string;
}

/** A track of the YouTube queue. */
export interface QueueTrack {
  id: string;
  title: string;
  artist: string;
  thumbnail: string;
  durationSec: number;
  audioUrl: string;
  requestedBy: string;
}

export interface PlayerState {
  current: QueueTrack | null;
  queue: QueueTrack[];
  seq: number;
  playbackSeq: number;
  lastError: string;
  isPlaying: boolean;
  playbackMode: string;
  playerError: string;
  /** Who plays and where it is: the players read these to hand the audio over without overlap. */
  activeClientId?: string;
  playbackOwner?: string;
  currentTime?: number;
}

/** The queue's changes (skip, clear, stop) and the player's reports answer the state they left. */
export interface PlayerReply {
  ok: true;
  state: PlayerState;
  skipped?: string;
}

/** Adding a link answers the queued track beside the state. */
export interface TrackAddedReply extends PlayerReply {
  track?: QueueTrack;
}

/** A player report answers the state, a skip with its reason, or, for a visuals report, the visuals. */
export interface PlayerControlReply {
  ok: true;
  state?: PlayerState;
  skipped?: string;
  visuals?: PlayerVisuals;
}

export interface PlayerVisuals {
  seq: number;
  level: number;
  bands: number[];
  currentTime: number;
  duration: number;
  isPlaying: boolean;
}

export interface LeaseReply {
  ok: boolean;
  canPlay: boolean;
  ownerClientType?: string;
  error?: string;
}

export type OverlayConfigReply =
  | { ok: true; cfg: string; config: unknown; overlayId: string; sid: string; updatedAt: number }
  | { ok: false; error: string };

export interface SettingsStatus {
  ok: true;
  sessionId: string;
  appState: { exists: boolean };
  account: { clientUuid: string };
}

/** The program's answer to a patch of the dashboard document: stored, or kept for the database. */
/** A record whose change the program dropped, its record being removed on another page. */
export interface DroppedRecordReply {
  /** The JSON pointer of the record's list, e.g. "/gameInteractiveOverlay/giftRules". */
  list: string;
  id: string;
  /** The number of the page's patch that held the change. */
  seq: number;
}

export interface StatePatchReply {
  ok: true;
  stored: boolean;
  kept?: boolean | undefined;
  /** Kept because another program holds the database; absent from an older program's answer. */
  held?: boolean | undefined;
  /** The records of this patch whose change was dropped when it was stored; absent when none was. */
  dropped?: Array<Omit<DroppedRecordReply, 'seq'> & { seq?: number | undefined }> | undefined;
  /** This page's earlier kept changes refused since it last said it heard of them; absent when none was. */
  refused?: RefusedChangeReply[] | undefined;
}

export interface StateKeptReply {
  ok: true;
  kept: number;
  /** Whether the last try found the database held by another program; absent from an older program's answer. */
  held?: boolean | undefined;
  /** The records whose change the program dropped when it stored this page's kept changes, the last few; absent from an older program's answer. */
  dropped?: DroppedRecordReply[] | undefined;
  /** This page's kept changes the program found it can never store, the last few; absent from an older program's answer. */
  refused?: RefusedChangeReply[] | undefined;
}

export interface RefusedChangeReply {
  seq: number;
  error: string;
}

export interface UploadedAssetReply {
  file_name: string;
  source_path: string;
}

/** Where the overlay server listens: its own host name when that answers, the loopback address always. */
export interface DomainStatusReply {
  active: boolean;
  origin: string;
  fallbackOrigin: string;
}

export interface Requester {
  username: string;
  displayName: string;
  profileImageUrl: string;
}

export interface SongItem {
  id: string;
  title: string;
  artist: string;
  status: string;
  requestCount: number;
  requesters: Requester[];
}

export interface SongRequestList {
  seq: number;
  items: SongItem[];
}

/** A change to the list answers the list it left. */
export interface SongRequestChange {
  ok: true;
  state: SongRequestList;
}

/** The song-request settings as every page may see them: the key itself never, only its tail. */
export interface SongSettings {
  enabled: boolean;
  prefixes: unknown;
  smartAiEnabled: boolean;
  hasApiKey: boolean;
  maskedApiKey: string;
  theme: 'karaoke-queue' | 'vanto-playlist';
  overlayTitle: string;
  visibleCount: number;
  maxList: number;
  model: string;
}

export interface SongSettingsChange {
  ok: true;
  settings: SongSettings;
}

export interface SongTestReply {
  testItemId?: string;
}

export interface GiftChoice {
  giftId?: string;
  giftName: string;
  diamondCount: number;
  remoteImageUrl: string;
  localImageUrl: string;
}

export interface GiftCatalog {
  gifts: GiftChoice[];
}

export interface GameHit {
  id: string;
  side: 'left' | 'right';
  amount: number;
  label: string;
}

// The gift battle's configuration: the pages' settings, stored by the server and handed back in
// the game state.
export interface GiftRule {
  id?: string;
  giftId?: string;
  giftName?: string;
  side?: string;
  percentPerCoin?: number;
  fixedPercent?: number;
  maxGainPercent?: number;
}

export interface Contestant {
  displayName?: string;
  countryCode?: string;
  countryName?: string;
  beamColor?: string;
  accentColor?: string;
}

export interface GameConfig {
  id?: string;
  name?: string;
  template?: string;
  contestants?: { left?: Contestant; right?: Contestant };
  giftRules?: GiftRule[];
  targetPercent?: number;
  countdownSeconds?: number;
  autoResetSeconds?: number;
  audio?: { enabled?: boolean; crowdVolume?: number; sfxVolume?: number };
  showConfetti?: boolean;
  autoStartMatch?: boolean;
  [key: string]: unknown;
}

export interface GameState {
  phase: string;
  leftPower: number;
  rightPower: number;
  leftScore: number;
  rightScore: number;
  winner: string | null;
  countdownEndsAt: number;
  phaseStartedAt?: number;
  overlay: GameConfig | null;
  lastEvent?: GameHit | null;
}

export interface PackageSyncReply {
  checked: boolean;
  changed: boolean;
  source: string;
  package_count: number;
  installed_count: number;
  skipped_count: number;
  error_count: number;
}

export type StateDocument = Record<string, unknown>;
