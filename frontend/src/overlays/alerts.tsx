// Follow, gift, like and superfan alerts: one card at a time, each for its display time, with
// the streamer's own sound and picture when set, else the built-in ones.
import { useEffect, useRef } from 'preact/hooks';
import { play_alert_sound, read_alert_media } from '../lib/alert-media';
import { display_name, gift_count, like_count, overlay_accepts } from '../lib/filters';
import { CADENCE } from '../lib/cadence';
import { bool_setting, number_setting, text_setting } from '../lib/overlays';
import type { LiveEvent } from '../lib/types';
import { use_alert_queue, use_feed, type OverlayContext } from './runtime';
import { Avatar, GiftIcon, HeartIcon, format_count } from './parts';
import { AlertPicture, picture_hold, use_prepared_picture } from './alert-picture';

const EVENTS_BY_KIND: Record<string, string[]> = {
  follow: ['follow'],
  gift: ['gift'],
  'like-alert': ['like'],
  superfan: ['superFan'],
};

/** The size of each card's picture, built-in or the streamer's own. */
const PICTURE_SIZE_BY_KIND: Record<string, number> = { gift: 180, 'like-alert': 150 };
const picture_size = (kind: string) => PICTURE_SIZE_BY_KIND[kind] ?? 170;

export const SOUND_BY_KIND: Record<string, string> = {
  follow: '/sound/follow_alert.mp3',
  gift: '/sound/gift_alert.mp3',
  'like-alert': '/sound/gift_alert.mp3',
};

interface Alert {
  key: string;
  event: LiveEvent;
  milestone?: number;
}

function total_diamonds(event: LiveEvent): number {
  const each = typeof event.actions?.diamondCount === 'number' ? event.actions.diamondCount : 0;
  return Math.max(0, each) * gift_count(event);
}

/** A busy room sends likes constantly: one alert per sender and poll keeps the queue short. */
export function merge_likes_by_sender(events: LiveEvent[]): LiveEvent[] {
  const merged = new Map<string, LiveEvent>();
  for (const event of events) {
    const key = (event.username ?? '').trim() || display_name(event);
    const earlier = merged.get(key);
    if (!earlier) {
      merged.set(key, event);
      continue;
    }
    const likes = like_count(earlier) + like_count(event);
    merged.set(key, { ...event, actions: { ...(event.actions ?? {}), likeCount: likes } });
  }
  return [...merged.values()];
}

export default function AlertOverlay({ context }: { context: OverlayContext }) {
  const { kind, settings } = context;
  const seconds = number_setting(settings, 'displaySeconds', 5, 1, 60);
  const min_diamonds = number_setting(settings, 'minDiamonds', 1, 0, 1_000_000);
  const milestones = (Array.isArray(settings.milestones) ? settings.milestones : [])
    .map(Number)
    .filter((value) => Number.isFinite(value) && value > 0)
    .sort((a, b) => a - b);
  const sound_on = bool_setting(settings, 'sound', true);
  const volume = number_setting(settings, 'volume', 70, 0, 100) / 100;
  const media = read_alert_media(settings);
  use_prepared_picture(media.picture?.url ?? '', picture_size(kind));
  const queue = use_alert_queue<Alert>(40, () => picture_hold(media.picture?.url ?? '', picture_size(kind)));
  queue.show_for(seconds * 1000);
  const likes_total = useRef(0);

  use_feed({
    source: 'messages',
    ...(EVENTS_BY_KIND[kind] ? { events: EVENTS_BY_KIND[kind] } : {}),
    opened: context.opened.messages,
    cadence_ms: CADENCE.alert_messages,
    cap: 50,
    accept: (event) => overlay_accepts(kind, context.overlay_id, event),
    on_reset: () => {
      likes_total.current = 0;
      queue.clear();
    },
    on_new: (events) => {
      const alerts: Alert[] = [];
      for (const event of kind === 'like-alert' ? merge_likes_by_sender(events) : events) {
        if (kind === 'gift' && total_diamonds(event) < min_diamonds) continue;
        if (kind === 'like-alert') {
          const before = likes_total.current;
          likes_total.current += like_count(event);
          const crossed = milestones.filter((value) => before < value && likes_total.current >= value).pop();
          alerts.push(crossed === undefined ? { key: `${event.seq}`, event } : { key: `${event.seq}`, event, milestone: crossed });
          continue;
        }
        alerts.push({ key: `${event.seq}`, event });
      }
      if (alerts.length) queue.push(alerts);
    },
  });

  const current = queue.current;
  useEffect(() => {
    if (!current || !sound_on) return;
    play_alert_sound(media.sound?.url ?? '', SOUND_BY_KIND[kind], volume);
  }, [current?.key]);

  if (!current) return null;
  return (
    <div class={`alert-wrap alert-${kind}`} key={current.key}>
      <AlertCard kind={kind} alert={current} message_text={text_setting(settings, 'messageText', '')} picture={media.picture?.url ?? ''} />
    </div>
  );
}

function AlertCard({ kind, alert, message_text, picture }: { kind: string; alert: Alert; message_text: string; picture: string }) {
  const { event } = alert;
  const name = display_name(event);
  if (kind === 'gift') {
    const gift_name = event.actions?.giftName || 'Gift';
    return (
      <div class="alert-card ov-card ov-enter">
        <AlertPicture url={picture} size={picture_size(kind)}>
          <GiftIcon url={event.actions?.giftImageUrl} size={picture_size(kind)} />
        </AlertPicture>
        <div class="alert-body">
          <div class="alert-name">{name}</div>
          <div class="alert-line">
            {message_text || 'mengirim'} <b>{gift_name}</b>
          </div>
          <div class="alert-count">×{gift_count(event)}</div>
        </div>
      </div>
    );
  }
  if (kind === 'like-alert') {
    return (
      <div class="alert-card ov-card ov-enter">
        <AlertPicture url={picture} size={picture_size(kind)}>
          <HeartIcon size={picture_size(kind)} class="ov-heart alert-heart" />
        </AlertPicture>
        <div class="alert-body">
          {alert.milestone ? <div class="alert-milestone">{format_count(alert.milestone)} likes!</div> : null}
          <div class="alert-name">{name}</div>
          <div class="alert-line">
            {message_text || 'menyukai live'} <b>×{like_count(event)}</b>
          </div>
        </div>
      </div>
    );
  }
  const fallback = kind === 'superfan' ? 'bergabung sebagai Superfan' : 'mulai mengikuti!';
  return (
    <div class="alert-card ov-card ov-enter">
      <AlertPicture url={picture} size={picture_size(kind)}>
        <Avatar url={event.avatar} size={picture_size(kind)} />
      </AlertPicture>
      <div class="alert-body">
        <div class="alert-kicker">{kind === 'superfan' ? 'SUPERFAN' : 'NEW FOLLOWER'}</div>
        <div class="alert-name">{name}</div>
        <div class="alert-line">{message_text || fallback}</div>
      </div>
    </div>
  );
}
