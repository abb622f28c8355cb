// Viewers who join: a short stack of toasts that leave after their display time.
import { useEffect, useState } from 'preact/hooks';
import { display_name, overlay_accepts } from '../lib/filters';
import { CADENCE } from '../lib/cadence';
import { number_setting, text_setting } from '../lib/overlays';
import type { JoinEvent } from '../lib/types';
import { use_feed, type OverlayContext } from './runtime';
import { Avatar } from './parts';

interface Toast {
  event: JoinEvent;
  until: number;
}

export default function JoinOverlay({ context }: { context: OverlayContext }) {
  const max = number_setting(context.settings, 'maxItems', 5, 1, 12);
  const seconds = number_setting(context.settings, 'displaySeconds', 6, 1, 60);
  const line = text_setting(context.settings, 'messageText', 'bergabung ke live');
  const [toasts, set_toasts] = useState<Toast[]>([]);
  use_feed({
    source: 'joins',
    cadence_ms: CADENCE.joins,
    cap: 20,
    accept: (event) => overlay_accepts('join', context.overlay_id, event),
    on_reset: () => set_toasts([]),
    on_new: (events) => {
      const until = Date.now() + seconds * 1000;
      set_toasts((old) => [...old, ...events.map((event) => ({ event, until }))].slice(-max));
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
          <Avatar url={toast.event.avatar} size={64} />
          <span class="join-name">{display_name(toast.event)}</span>
          <span class="join-line">{line}</span>
        </div>
      ))}
    </div>
  );
}
