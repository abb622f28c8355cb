// What Konektor keeps in step with the server: the connection status, the live feed, and the
// user name saved with the dashboard.
import { useEffect, useRef, useState } from 'preact/hooks';
import { CADENCE } from '../lib/cadence';
import { empty_feed, merge_feed, type FeedState } from '../lib/feed';
import { start_poller } from '../lib/poller';
import { DEFAULT_SESSION_ID } from '../lib/session';
import { load_state, save_state, tiktok_messages, tiktok_status } from '../lib/services';
import type { LiveEvent, TikTokStatus } from '../lib/types';

const FEED_CAP = 200;

/** The status as last polled (or as a connect answered it), and whether the server answered at all. */
export function use_tiktok_status(): { status: TikTokStatus | null; set_status: (status: TikTokStatus) => void; reachable: boolean } {
  const [status, set_status] = useState<TikTokStatus | null>(null);
  const [reachable, set_reachable] = useState(true);
  useEffect(() => {
    const poller = start_poller(async () => {
      try {
        set_status(await tiktok_status());
        set_reachable(true);
      } catch (error) {
        set_reachable(false);
        throw error;
      }
    }, () => CADENCE.konektor_status);
    return () => poller.stop();
  }, []);
  return { status, set_status, reachable };
}

/** The newest messages, oldest first, emptied when someone clears the feed. */
export function use_live_feed(): LiveEvent[] {
  const [feed, set_feed] = useState<LiveEvent[]>([]);
  useEffect(() => {
    let state: FeedState<LiveEvent> = empty_feed();
    const poller = start_poller(async () => {
      const reply = await tiktok_messages(state.latest_seq);
      const merged = merge_feed(state, { items: reply.messages, latest_seq: reply.latestSeq, clear_seq: reply.clearSeq }, FEED_CAP);
      state = merged.state;
      if (merged.reset || merged.added.length) set_feed(state.items);
      return merged.reset;
    }, () => CADENCE.chat_messages);
    return () => poller.stop();
  }, []);
  return feed;
}

/** The user name field: filled from the saved dashboard unless the streamer typed first. */
export function use_saved_username(): { username: string; type_username: (name: string) => void; remember_username: (name: string) => void } {
  const [username, set_username] = useState('');
  const typed = useRef(false);
  useEffect(() => {
    load_state(DEFAULT_SESSION_ID)
      .then((state) => {
        const saved = (state['tiktok'] as { username?: unknown } | undefined)?.username;
        if (!typed.current && typeof saved === 'string') set_username(saved);
      })
      .catch(() => {});
  }, []);
  const type_username = (name: string) => {
    typed.current = true;
    set_username(name);
  };
  // Saved beside the dashboard's other settings; a failed save never holds up the connect.
  const remember_username = (name: string) => {
    load_state(DEFAULT_SESSION_ID)
      .then((state) => {
        const tiktok = { mode: 'webcast', poolingInterval: 2500, status: 'disconnected', ...((state['tiktok'] as object) ?? {}), username: name };
        return save_state(DEFAULT_SESSION_ID, { ...state, tiktok });
      })
      .catch(() => {});
  };
  return { username, type_username, remember_username };
}
