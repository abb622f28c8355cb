// One live event in the dashboard's and the dock's feeds. Peer text stays text.
import { display_name, gift_count, like_count, safe_image_url } from '../lib/filters';
import type { LiveEvent } from '../lib/types';

const TYPE_LABEL: Record<string, string> = {
  message: 'CHAT',
  gift: 'GIFT',
  like: 'LIKE',
  follow: 'FOLLOW',
  share: 'SHARE',
  absent: 'ABSEN',
  superFan: 'SUPERFAN',
  subNotify: 'SUB',
  subscriptionNotify: 'SUB',
};

export function event_detail(event: LiveEvent): string {
  if (event.eventType === 'gift') {
    // Gift messages already name the gift ("mengirim Rose"); then the count alone follows.
    const name = event.actions?.giftName || 'Gift';
    return (event.message ?? '').includes(name) ? `×${gift_count(event)}` : `${name} ×${gift_count(event)}`;
  }
  if (event.eventType === 'like') return `×${like_count(event)}`;
  return '';
}

export function FeedRow({ event, actions }: { event: LiveEvent; actions?: preact.ComponentChildren }) {
  const type = event.eventType ?? '';
  const highlight = event.manualHighlight === true;
  return (
    <li class={`feed-row feed-${type}${highlight ? ' feed-highlight' : ''}`}>
      <img class="feed-avatar" src={safe_image_url(event.avatar)} alt="" width={36} height={36} referrerpolicy="no-referrer" loading="lazy" />
      <div class="feed-main">
        <div class="feed-top">
          <span class="feed-name">{display_name(event)}</span>
          <span class={`feed-type type-${type}`}>{highlight ? 'HIGHLIGHT' : (TYPE_LABEL[type] ?? type.toUpperCase())}</span>
          {event.testTarget && !highlight ? <span class="feed-test">TEST</span> : null}
          <span class="feed-time">{event.time ?? ''}</span>
        </div>
        <div class="feed-text">
          {event.message ?? ''} <b>{event_detail(event)}</b>
        </div>
      </div>
      {actions ? <div class="feed-actions">{actions}</div> : null}
    </li>
  );
}
