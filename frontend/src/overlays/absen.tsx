// Attendance check-ins: each viewer who reports present pops into a grid of hearts.
import { display_name, overlay_accepts } from '../lib/filters';
import { CADENCE } from '../lib/cadence';
import { number_setting, text_setting } from '../lib/overlays';
import { use_feed, type OverlayContext } from './runtime';
import { Avatar, HeartIcon } from './parts';

export default function AbsenOverlay({ context }: { context: OverlayContext }) {
  const max = number_setting(context.settings, 'maxItems', 6, 1, 12);
  const line = text_setting(context.settings, 'messageText', 'Hadir di live');
  const items = use_feed({
    source: 'messages',
    events: ['absent', 'gift', 'message'],
    cadence_ms: CADENCE.alert_messages,
    cap: max,
    accept: (event) => overlay_accepts('absen', context.overlay_id, event),
  });
  return (
    <div class="absen-grid">
      {items
        .slice()
        .reverse()
        .map((event) => (
          <div class="absen-card ov-card ov-enter" key={event.seq}>
            <div class="absen-avatar">
              <Avatar url={event.avatar} size={96} />
              <HeartIcon size={44} class="ov-heart absen-heart" />
            </div>
            <div class="absen-body">
              <div class="absen-name">{display_name(event)}</div>
              <div class="absen-line">{line}</div>
            </div>
          </div>
        ))}
    </div>
  );
}
