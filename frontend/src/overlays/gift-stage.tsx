// The gift-stage overlay: frames the stage page and posts the room's gifts and joins into it.
import { useEffect, useRef } from 'preact/hooks';
import { CADENCE } from '../lib/cadence';
import { query, request_json } from '../lib/api';
import { start_poller } from '../lib/poller';
import { display_name, gift_count } from '../lib/filters';
import { empty_feed, merge_feed, type FeedState } from '../lib/feed';
import type { FeedEvent, JoinEvent, LiveEvent } from '../lib/types';
import { EVENTS_REPLY } from '../lib/replies';
import type { OverlayContext } from './runtime';

const STAGE_TESTS = new Set(['gift-stage-interactive', 'gifter-stage-highlight']);

function for_stage(event: FeedEvent): boolean {
  if (event.manualHighlight === true) return false;
  return !event.testTarget || STAGE_TESTS.has(event.testTarget);
}

export default function GiftStageOverlay({ context: _context }: { context: OverlayContext }) {
  const frame = useRef<HTMLIFrameElement>(null);
  useEffect(() => {
    let joins: FeedState<JoinEvent> = empty_feed();
    let messages: FeedState<LiveEvent> = empty_feed();
    let first = true;
    const poller = start_poller(async () => {
      const reply = await request_json(
        `/api/tiktok/events${query({ types: 'join,message', events: 'gift', joinSince: joins.latest_seq, messageSince: messages.latest_seq })}`,
        EVENTS_REPLY,
      );
      const joined = merge_feed(joins, { items: reply.joins.filter(for_stage), latest_seq: reply.latestJoinSeq, clear_seq: reply.joinClearSeq }, 40);
      const gifted = merge_feed(
        messages,
        { items: reply.messages.filter((event) => event.eventType === 'gift' && for_stage(event)), latest_seq: reply.latestMessageSeq, clear_seq: reply.messageClearSeq },
        40,
      );
      joins = joined.state;
      messages = gifted.state;
      const events = [
        ...gifted.added.map((event) => ({
          kind: 'gift',
          name: display_name(event),
          giftName: event.actions.giftName || 'Gift',
          giftCount: gift_count(event),
          giftImageUrl: event.actions.giftImageUrl || '',
        })),
        ...joined.added.map((event) => ({ kind: 'join', name: display_name(event) })),
      ];
      if (!first && events.length) frame.current?.contentWindow?.postMessage({ type: 'vanto-gift-stage', events }, window.location.origin);
      first = false;
      return joined.reset || gifted.reset;
    }, () => CADENCE.gift_stage_events);
    return () => poller.stop();
  }, []);
  return <iframe ref={frame} class="gift-stage-frame" src="/gift-stage-runtime/index.html?mode=live" title="Vanto LIVE Stage" allow="autoplay" />;
}
