// The records the native side answers, as far as the pages read them.

export interface EventActions {
  likeCount?: number;
  giftName?: string;
  giftCount?: number;
  giftId?: string;
  giftImageUrl?: string;
  diamondCount?: number;
  absent?: boolean;
  followed?: boolean;
  shared?: boolean;
  [key: string]: unknown;
}

export interface LiveEvent {
  id?: string;
  seq?: number;
  username?: string;
  displayName?: string;
  avatar?: string;
  badgeLevelUser?: number;
  time?: string;
  receivedAt?: number;
  eventType?: string;
  message?: string;
  actions?: EventActions;
  testTarget?: string;
  manualHighlight?: boolean;
  [key: string]: unknown;
}

export interface TikTokStatus {
  status?: string;
  username?: string;
  roomId?: string;
  liveSessionKey?: string;
  isConnected?: boolean;
  isConnecting?: boolean;
  lastError?: string;
  lastWarning?: string;
  messageCount?: number;
  joinCount?: number;
  viewerCount?: number;
  totalViewerCount?: number;
  lastMessageAt?: number;
  updatedAt?: number;
}

export interface MessagesReply {
  messages?: LiveEvent[];
  latestSeq?: number;
  clearSeq?: number;
  status?: TikTokStatus;
  eventTotals?: Record<string, number>;
}

export interface JoinsReply {
  joins?: LiveEvent[];
  latestSeq?: number;
  clearSeq?: number;
  status?: TikTokStatus;
}

export type StateDocument = Record<string, unknown>;
