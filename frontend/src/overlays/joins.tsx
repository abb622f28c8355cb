// Viewers who join: a short stack of toasts that leave after their display time, with the
// streamer's own sound and picture when set.
import { play_alert_sound, read_alert_media } from '../lib/alert-media';
import { useEffect, useState } from 'preact/hooks';
import { display_name, overlay_accepts } from '../lib/filters';
import { CADENCE } from '../lib/cadence';
import { bool_setting, number_setting, text_setting } from '../lib/overlays';
import type { JoinEvent } from '../lib/types';
import { use_feed, type OverlayContext } from './runtime';
import { Avatar } from './parts';
import { AlertPicture, use_prepared_picture } from './alert-picture';

const PICTURE_SIZE = 64;

interface Toast {
  event: JoinEvent;
  until: number;
}

export default function JoinOverlay({ context }: { context: OverlayContext }) {
  const max = number_setting(context.settings, 'maxItems', 5, 1, 12);
  const seconds = number_setting(context.settings, 'displaySeconds', 6, 1, 60);
  const line = text_setting(context.settings, 'messageText', 'bergabung ke live');
  const media = read_alert_media(context.settings);
  use_prepared_picture(media.picture?.url ?? '', PICTURE_SIZE);
  const sound_on = bool_setting(context.settings, 'sound', true);
  const volume = number_setting(context.settings, 'volume', 70, 0, 100) / 100;
  const [toasts, set_toasts] = useState<Toast[]>([]);
  use_feed({
    source: 'joins',
    opened: context.opened.joins,
    cadence_ms: CADENCE.joins,
    cap: 20,
    accept: (event) => overlay_accepts('join', context.overlay_id, event),
    on_reset: () => set_toasts([]),
    on_new: (events) => {
      const until = Date.now() + seconds * 1000;
      set_toasts((old) => [...old, ...events.map((event) => ({ event, until }))].slice(-max));
      // Joins come in bursts: one sound per poll, and only a streamer's own (the toasts have none built in).
      if (sound_on && media.sound) play_alert_sound(media.sound.url, undefined, volume);
    },
  });
  useEffect(() => {
    const timer = setInterval(() => {
      const now = Date.now();
      set_toasts((old) => (old.some((toast) => toast.until <= now) ? old.filter((toast) => toast.until > now) : old));
    }, 500);
    return () => clearInterval(timer);
  }, []);
  return (
    <div class="join-stack">
      {toasts.map((toast) => (
        <div class="join-toast ov-card ov-enter" key={toast.event.seq}>
          <AlertPicture url={media.picture?.url ?? ''} size={PICTURE_SIZE}>
            <Avatar url={toast.event.avatar} size={PICTURE_SIZE} />
          </AlertPicture>
          <span class="join-name">{display_name(toast.event)}</span>
          <span class="join-line">{line}</span>
        </div>
      ))}
    </div>
  );
}
