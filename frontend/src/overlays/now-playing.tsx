// The track that plays now, as the queue list and the player overlay both show it.
import { safe_image_url } from '../lib/filters';
import type { QueueTrack } from '../lib/types';
import { use_text } from '../ui/i18n-hook';

export function NowPlayingCard({ track }: { track: QueueTrack }) {
  const { t } = use_text();
  return (
    <div class="yt-now">
      <img class="yt-thumb" src={safe_image_url(track.thumbnail, '/vanto-logo.png')} alt="" referrerpolicy="no-referrer" />
      <div class="yt-main">
        <div class="yt-label">{t('yt_now_playing')}</div>
        <div class="yt-title">{track.title}</div>
        <div class="yt-meta">
          {track.artist} {track.requestedBy ? `· ${track.requestedBy}` : ''}
        </div>
      </div>
    </div>
  );
}
