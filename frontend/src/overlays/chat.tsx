// The chat list, and under the id "chat-highlight" the highlighted message card.
import { useEffect, useState } from 'preact/hooks';
import { display_name, overlay_accepts } from '../lib/filters';
import { CADENCE } from '../lib/cadence';
import { bool_setting, number_setting } from '../lib/overlays';
import type { LiveEvent } from '../lib/types';
import { use_alert_queue, use_feed, type OverlayContext } from './runtime';
import { Avatar } from './parts';

export default function ChatOverlay({ context }: { context: OverlayContext }) {
  return context.overlay_id === 'chat-highlight' ? <HighlightCard context={context} /> : <ChatList context={context} />;
}

function ChatList({ context }: { context: OverlayContext }) {
  const max = number_setting(context.settings, 'maxMessages', 8, 1, 30);
  const show_avatar = bool_setting(context.settings, 'showAvatar', true);
  const items = use_feed({
    source: 'messages',
    events: ['message'],
    cadence_ms: CADENCE.chat_messages,
    cap: max,
    accept: (event) => overlay_accepts('chat', context.overlay_id, event),
  });
  return (
    <div class="chat-list">
      {items.map((event) => (
        <ChatBubble key={event.seq} event={event} show_avatar={show_avatar} />
      ))}
    </div>
  );
}

function ChatBubble({ event, show_avatar }: { event: LiveEvent; show_avatar: boolean }) {
  return (
    <div class="chat-bubble ov-card">
      {show_avatar && <Avatar url={event.avatar} size={72} />}
      <div class="chat-body">
        <div class="chat-name">{display_name(event)}</div>
        <div class="chat-text">{event.message ?? ''}</div>
      </div>
    </div>
  );
}

function HighlightCard({ context }: { context: OverlayContext }) {
  const seconds = number_setting(context.settings, 'displaySeconds', 12, 2, 120);
  const queue = use_alert_queue<LiveEvent>(20);
  const [shown, set_shown] = useState<LiveEvent | null>(null);
  queue.show_for(seconds * 1000);
  use_feed({
    source: 'messages',
    cadence_ms: CADENCE.chat_messages,
    cap: 20,
    opened: context.opened.messages,
    accept: (event) => overlay_accepts('chat', 'chat-highlight', event),
    on_new: (events) => queue.push(events),
    on_reset: () => queue.clear(),
  });
  useEffect(() => set_shown(queue.current), [queue.current]);
  if (!shown) return null;
  return (
    <div class="highlight-wrap" key={shown.seq}>
      <div class="highlight-card ov-card ov-enter">
        <Avatar url={shown.avatar} size={120} />
        <div class="chat-body">
          <div class="highlight-name">{display_name(shown)}</div>
          <div class="highlight-text">{shown.message ?? ''}</div>
        </div>
      </div>
    </div>
  );
}
