// Attendance check-ins: each viewer who reports present pops into a grid of hearts, with the
// streamer's own sound and picture when set.
import { play_alert_sound, read_alert_media } from '../lib/alert-media';
import { display_name, overlay_accepts } from '../lib/filters';
import { CADENCE } from '../lib/cadence';
import { bool_setting, number_setting, text_setting } from '../lib/overlays';
import { use_feed, type OverlayContext } from './runtime';
import { Avatar, HeartIcon } from './parts';
import { AlertPicture, picture_hold, use_picture_hold, use_prepared_picture } from './alert-picture';

const PICTURE_SIZE = 96;

export default function AbsenOverlay({ context }: { context: OverlayContext }) {
  const max = number_setting(context.settings, 'maxItems', 6, 1, 12);
  const line = text_setting(context.settings, 'messageText', 'Hadir di live');
  const media = read_alert_media(context.settings);
  use_prepared_picture(media.picture?.url ?? '', PICTURE_SIZE);
  // Check-ins wait (a bounded time) for the animation being prepared, so that each shows with it.
  const holding = use_picture_hold(media.picture?.url ?? '', PICTURE_SIZE);
  const sound_on = bool_setting(context.settings, 'sound', true);
  const volume = number_setting(context.settings, 'volume', 70, 0, 100) / 100;
  const items = use_feed({
    source: 'messages',
    events: ['absent', 'gift', 'message'],
    opened: context.opened.messages,
    cadence_ms: CADENCE.alert_messages,
    cap: max,
    accept: (event) => overlay_accepts('absen', context.overlay_id, event),
    // The grid has no sound of its own: only a streamer's sound plays, once per poll's check-ins.
    on_new: () => {
      if (!sound_on || !media.sound) return;
      const sound = media.sound.url;
      // With the check-ins it announces, also when they wait for the animation.
      const play = () => play_alert_sound(sound, undefined, volume);
      const hold = picture_hold(media.picture?.url ?? '', PICTURE_SIZE);
      if (hold) hold.then(play);
      else play();
    },
  });
  return (
    <div class="absen-grid">
      {(holding ? [] : items)
        .slice()
        .reverse()
        .map((event) => (
          <div class="absen-card ov-card ov-enter" key={event.seq}>
            <div class="absen-avatar">
              <AlertPicture url={media.picture?.url ?? ''} size={PICTURE_SIZE}>
                <Avatar url={event.avatar} size={PICTURE_SIZE} />
              </AlertPicture>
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
