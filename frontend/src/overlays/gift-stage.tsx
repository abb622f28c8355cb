// The gift-stage overlay: frames the stage page and posts the room's gifts and joins into it.
import { useEffect, useRef } from 'preact/hooks';
import { CADENCE } from '../lib/cadence';
import { query, request_json } from '../lib/api';
import { start_poller } from '../lib/poller';
import { display_name, gift_count } from '../lib/filters';
import { empty_feed, merge_feed, type FeedState } from '../lib/feed';
import type { FeedEvent, JoinEvent, LiveEvent } from '../lib/types';
import { EVENTS_REPLY } from '../lib/replies';
import { bool_setting, number_setting, type Settings } from '../lib/overlays';
import { after_mark, type OverlayContext } from './runtime';

const STAGE_TESTS = new Set(['gift-stage-interactive', 'gifter-stage-highlight']);

function for_stage(event: FeedEvent): boolean {
  if (event.manualHighlight === true) return false;
  return !event.testTarget || STAGE_TESTS.has(event.testTarget);
}

/** The stage page's address with the overlay's settings that the page reads from its query. */
export function stage_address(settings: Settings): string {
  const params = new URLSearchParams({ mode: 'live' });
  if (!bool_setting(settings, 'showBackdrop', true)) params.set('backdrop', '0');
  params.set('step', String(Math.round(number_setting(settings, 'displaySeconds', 1.4, 0.5, 10) * 1000)));
  return `/gift-stage-runtime/index.html?${params.toString()}`;
}

export default function GiftStageOverlay({ context }: { context: OverlayContext }) {
  const frame = useRef<HTMLIFrameElement>(null);
  const show_joins = bool_setting(context.settings, 'showJoins', true);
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
      // The first read is history, but for what came while the overlay waited for its settings.
      const gifts = first ? after_mark(gifted.added, context.opened.messages, reply.latestMessageSeq) : gifted.added;
      const joiners = first ? after_mark(joined.added, context.opened.joins, reply.latestJoinSeq) : joined.added;
      const events = [
        ...gifts.map((event) => ({
          kind: 'gift',
          name: display_name(event),
          giftName: event.actions.giftName || 'Gift',
          giftCount: gift_count(event),
          giftImageUrl: event.actions.giftImageUrl || '',
        })),
        ...(show_joins ? joiners.map((event) => ({ kind: 'join', name: display_name(event) })) : []),
      ];
      if (events.length) frame.current?.contentWindow?.postMessage({ type: 'vanto-gift-stage', events }, window.location.origin);
      first = false;
      return joined.reset || gifted.reset;
    }, () => CADENCE.gift_stage_events);
    return () => poller.stop();
  }, []);
  return <iframe ref={frame} class="gift-stage-frame" src={stage_address(context.settings)} title="Vanto LIVE Stage" allow="autoplay" />;
}
