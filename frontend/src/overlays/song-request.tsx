// The song-request list: open requests, the one playing first, with the streamer's title and
// row count from the song-request settings.
import { useEffect, useState } from 'preact/hooks';
import { CADENCE } from '../lib/cadence';
import { request_json } from '../lib/api';
import { start_poller } from '../lib/poller';
import { safe_image_url } from '../lib/filters';
import type { OverlayContext } from './runtime';
import { SONG_REQUEST_LIST, SONG_SETTINGS } from '../lib/replies';
import type { SongItem, SongSettings } from '../lib/types';

export type { SongItem };

const OPEN_ORDER: Record<string, number> = { active: 0, waiting: 1 };

/** Open requests the audience should see: the active one first, then those waiting, in queue order. */
export function visible_songs(items: unknown, count: number): SongItem[] {
  if (!Array.isArray(items)) return [];
  return items
    .filter((item): item is SongItem => !!item && typeof item === 'object' && typeof (item as SongItem).status === 'string' && (item as SongItem).status in OPEN_ORDER)
    .map((item, index) => ({ item, index }))
    .sort((a, b) => (OPEN_ORDER[a.item.status] ?? 0) - (OPEN_ORDER[b.item.status] ?? 0) || a.index - b.index)
    .slice(0, Math.max(1, Math.min(12, count)))
    .map(({ item }) => item);
}

export default function SongRequestOverlay({ context }: { context: OverlayContext }) {
  const [items, set_items] = useState<SongItem[]>([]);
  const [settings, set_settings] = useState<SongSettings | null>(null);
  useEffect(() => {
    const poller = start_poller(async () => {
      const [list, view] = await Promise.all([
        request_json('/api/song-requests', SONG_REQUEST_LIST),
        request_json('/api/song-requests/settings', SONG_SETTINGS),
      ]);
      set_settings(view);
      set_items(visible_songs(list.items, view.visibleCount));
    }, () => CADENCE.song_requests);
    return () => poller.stop();
  }, []);
  const theme = context.query.theme === 'vanto-playlist' || (!context.query.theme && settings?.theme === 'vanto-playlist') ? 'vanto-playlist' : 'karaoke-queue';
  const title = settings ? settings.overlayTitle : 'REQUEST LAGU';
  return (
    <div class={`songs ov-card songs-${theme}`}>
      {title && <div class="songs-title">{title}</div>}
      {items.length === 0 && <div class="songs-empty">Ketik request + judul lagu di chat</div>}
      {items.map((item, index) => {
        const requester = item.requesters[0];
        return (
          <div class={`song-row${item.status === 'active' ? ' song-active' : ''}`} key={item.id || index}>
            <span class="song-place">{item.status === 'active' ? '♪' : index + 1}</span>
            <div class="song-main">
              <div class="song-title">{item.title}</div>
              <div class="song-meta">
                {item.artist ? <span>{item.artist}</span> : null}
                {requester ? (
                  <span class="song-by">
                    <img src={safe_image_url(requester.profileImageUrl)} width={28} height={28} alt="" referrerpolicy="no-referrer" />
                    {requester.displayName || requester.username || ''}
                  </span>
                ) : null}
              </div>
            </div>
            {item.requestCount > 1 && <span class="song-count">×{item.requestCount}</span>}
          </div>
        );
      })}
    </div>
  );
}
