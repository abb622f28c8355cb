// Which events an overlay shows. Test events carry the target they were sent for: an overlay
// shows a test only when it was meant for it (or for its family, as the dashboard's test buttons
// name them); manual highlights belong to the chat-highlight overlay alone.
import type { FeedEvent } from './types';

export const CHAT_HIGHLIGHT_ID = 'chat-highlight';

const TEST_TARGETS: Record<string, string[]> = {
  chat: ['chat-box'],
  join: ['join-info', 'viewer-counter', 'gift-stage-interactive', 'gifter-stage-highlight'],
  follow: ['follow-alert'],
  gift: ['gift-alert'],
  'like-alert': ['like-alert'],
  'like-scatter': ['like-scatter', 'like-alert'],
  'gift-leaderboard': ['gift-alert', 'gift-leaderboard'],
  'like-leaderboard': ['like-alert', 'like-scatter', 'like-leaderboard'],
  absen: ['absen-heart-me'],
  superfan: ['superfan-overlay'],
};

export function is_highlight(event: FeedEvent): boolean {
  return event.manualHighlight === true || event.testTarget === CHAT_HIGHLIGHT_ID;
}

function test_allowed(kind: string, overlay_id: string, event: FeedEvent): boolean {
  const target = event.testTarget;
  if (typeof target !== 'string' || target === '') return true;
  return target === overlay_id || (TEST_TARGETS[kind] ?? []).includes(target);
}

function type_matches(kind: string, event: FeedEvent): boolean {
  const type = event.eventType;
  switch (kind) {
    case 'chat':
      return type === 'message';
    case 'join':
      return true;
    case 'follow':
      return type === 'follow';
    case 'gift':
    case 'gift-leaderboard':
      return type === 'gift';
    case 'like-alert':
    case 'like-scatter':
    case 'like-leaderboard':
      return type === 'like';
    case 'absen':
      return type === 'absent' || event.actions?.absent === true;
    case 'superfan':
      return type === 'superFan';
    default:
      return false;
  }
}

/** Whether the overlay of this kind and id shows the event. */
export function overlay_accepts(kind: string, overlay_id: string, event: FeedEvent): boolean {
  if (kind === 'chat' && overlay_id === CHAT_HIGHLIGHT_ID) return is_highlight(event);
  if (is_highlight(event)) return false;
  return type_matches(kind, event) && test_allowed(kind, overlay_id, event);
}

/** Gift count of an event as the pages count it: at least one. */
export function gift_count(event: FeedEvent): number {
  const count = event.actions?.giftCount;
  return typeof count === 'number' && count > 1 ? Math.floor(count) : 1;
}

export function like_count(event: FeedEvent): number {
  const count = event.actions?.likeCount;
  return typeof count === 'number' && count > 0 ? Math.floor(count) : 1;
}

export function display_name(event: FeedEvent): string {
  const name = (event.displayName ?? '').trim() || (event.username ?? '').trim();
  return name || 'viewer';
}

/** Only picture addresses that cannot run script or reach odd schemes are shown. */
export function safe_image_url(url: unknown, fallback = '/img_placeholder.png'): string {
  if (typeof url !== 'string') return fallback;
  const text = url.trim();
  if (/^https?:\/\//i.test(text)) return text;
  if (text.startsWith('/') && !text.startsWith('//')) return text;
  return fallback;
}
