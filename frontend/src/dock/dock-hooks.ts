// What the dock keeps in step with the server: the live feed with its totals and status, the
// audio lease that decides which dock plays sound, and the gift catalogue for test gifts.
import { useEffect, useRef, useState } from 'preact/hooks';
import { CADENCE } from '../lib/cadence';
import { empty_feed, merge_feed, type FeedState } from '../lib/feed';
import { start_poller } from '../lib/poller';
import { load_gifts } from '../lib/gifts';
import { database_failure, failure_text, translate, type Lang } from '../lib/i18n';
import { write_preference } from '../lib/preferences';
import { claim_audio_lease, release_audio_lease, tiktok_messages } from '../lib/services';
import type { LiveEvent, TikTokStatus } from '../lib/types';

const FEED_CAP = 300;
const GIFT_CHOICES_SHOWN = 500;
const GIFT_CATALOG_DELAY_MS = 1000;

export interface GiftChoice {
  /** The live service's id, sent with a test gift; empty for gifts of the built-in list. */
  id: string;
  name: string;
  image: string;
  diamonds: number;
}

export interface DockFeed {
  feed: LiveEvent[];
  totals: Record<string, number>;
  status: TikTokStatus | null;
  reachable: boolean;
  /** The last read of the feed failed for the database (held by another program), which the server said; null otherwise. */
  failure: unknown;
  /** The seqs highlighted from this dock; forgotten when the feed is cleared. */
  marked: Set<number>;
  mark: (seq: number) => void;
  /** Polls again at once, after the dock changed something. */
  poll_now: () => void;
  /** The session's events the database has not taken yet; null until the first reply, or from an older program. */
  unstored: number | null;
}

/** A failure the Dock shows in its banner, kept as the failure so that it reads in the language chosen later. */
export interface DockBanner {
  error: unknown;
  /** The database failed it; the banner goes once the database is seen taking writes again. */
  database: boolean;
  /** Events were seen waiting for the database since the failure. */
  held_seen: boolean;
}

export function dock_banner(error: unknown): DockBanner {
  return { error, database: database_failure(error), held_seen: false };
}

/**
 * What the Dock's banner says, the most pressing first: a server that does not answer, the
 * Dock's own command that failed, a read of the feed that failed. A failure the server answered
 * names what failed in the chosen language (the database held by another program), never the
 * server that answered it.
 */
export function dock_banner_text(feed: Pick<DockFeed, 'reachable' | 'failure'>, banner: DockBanner | null, lang: Lang): string {
  if (!feed.reachable) return translate('server_unreachable', lang);
  if (banner) return failure_text('failed_dock', banner.error, lang);
  if (feed.failure !== null) return failure_text('failed_feed', feed.failure, lang);
  return '';
}

/**
 * The banner after a poll of the feed: a database's failure goes once the events that waited
 * for the database are stored, which says the database takes writes again.
 */
export function banner_after_poll(banner: DockBanner | null, unstored: number | null): DockBanner | null {
  if (!banner?.database || unstored === null) return banner;
  if (unstored > 0) return banner.held_seen ? banner : { ...banner, held_seen: true };
  return banner.held_seen ? null : banner;
}

/**
 * The banner after a write of the Dock's own that checks the database: a database's failure goes
 * once the database takes a write again, whichever action failed and whether or not events were
 * left waiting for it (a failed clear leaves none).
 */
export function banner_after_write_check(banner: DockBanner | null, written: boolean): DockBanner | null {
  return banner?.database && written ? null : banner;
}

// While a database failure shows, the Dock writes one record of its own at this pace, one write
// at a time, to learn when the database takes writes again; nothing else says so: reads never
// wait for a writer, and a failed clear leaves no events waiting. The record never changes.
const WRITE_CHECK_MS = 3_000;
export const WRITE_CHECK = { namespace: 'dock', key: 'writeCheck', value: true } as const;

/** Calls `on_written` once a check write is stored, checking for as long as `active` holds. */
export function use_write_check(active: boolean, on_written: () => void): void {
  const written = useRef(on_written);
  written.current = on_written;
  useEffect(() => {
    if (!active) return;
    const poller = start_poller(async () => {
      await write_preference(WRITE_CHECK.namespace, WRITE_CHECK.key, WRITE_CHECK.value);
      poller.stop();
      written.current();
    }, () => WRITE_CHECK_MS);
    return () => poller.stop();
  }, [active]);
}

export function use_dock_feed(): DockFeed {
  const [feed, set_feed] = useState<LiveEvent[]>([]);
  const [totals, set_totals] = useState<Record<string, number>>({});
  const [status, set_status] = useState<TikTokStatus | null>(null);
  const [reachable, set_reachable] = useState(true);
  const [failure, set_failure] = useState<unknown>(null);
  const [marked, set_marked] = useState<Set<number>>(new Set());
  const [unstored, set_unstored] = useState<number | null>(null);
  const poll_now = useRef<() => void>(() => {});
  useEffect(() => {
    let state: FeedState<LiveEvent> = empty_feed();
    // Most polls bring the same totals and status as the last one; handing the dock equal
    // values as new objects would redraw it, test tools and gift list included, every poll.
    let last_totals = '';
    let last_status = '';
    const poller = start_poller(async () => {
      let reply;
      try {
        reply = await tiktok_messages(state.latest_seq);
        set_reachable(true);
        set_failure(null);
      } catch (error) {
        // The server answered that the database failed the read: it is there, and the banner
        // names the database. Anything else is a server out of reach for now.
        const database = database_failure(error);
        set_reachable(database);
        set_failure(database ? error : null);
        throw error;
      }
      const totals_text = JSON.stringify(reply.eventTotals);
      if (totals_text !== last_totals) {
        last_totals = totals_text;
        set_totals(reply.eventTotals);
      }
      const status_text = JSON.stringify(reply.status);
      if (status_text !== last_status) {
        last_status = status_text;
        set_status(reply.status);
      }
      set_unstored(reply.unstored ?? null);
      const merged = merge_feed(state, { items: reply.messages, latest_seq: reply.latestSeq, clear_seq: reply.clearSeq }, FEED_CAP);
      state = merged.state;
      // After a clear the numbering starts again: a new message must not inherit an old mark.
      if (merged.reset) set_marked(new Set());
      if (merged.reset || merged.added.length) set_feed(state.items);
      return merged.reset;
    }, () => CADENCE.dock_messages);
    poll_now.current = poller.now;
    return () => poller.stop();
  }, []);
  return {
    feed,
    totals,
    status,
    reachable,
    failure,
    marked,
    mark: (seq) => set_marked((old) => new Set(old).add(seq)),
    poll_now: () => poll_now.current(),
    unstored,
  };
}

function random_id(prefix: string): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return prefix + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function audio_client_type(search: string): 'dialog' | 'url' {
  return new URLSearchParams(search).get('dock') === 'dialog' ? 'dialog' : 'url';
}

/** Whether this dock holds the audio lease (null until the first answer); released when the page goes. */
export function use_audio_lease(): boolean | null {
  const [can_play, set_can_play] = useState<boolean | null>(null);
  useEffect(() => {
    const client_id = random_id('dock-');
    const type = audio_client_type(window.location.search);
    const lease = start_poller(async () => {
      const reply = await claim_audio_lease(client_id, type);
      set_can_play(reply.canPlay);
    }, () => CADENCE.audio_lease);
    const release = () => release_audio_lease(client_id);
    window.addEventListener('pagehide', release);
    return () => {
      lease.stop();
      release();
      window.removeEventListener('pagehide', release);
    };
  }, []);
  return can_play;
}

/** The gifts a test gift may name, read once. */
export function use_gift_choices(): GiftChoice[] {
  const [gifts, set_gifts] = useState<GiftChoice[]>([]);
  useEffect(() => {
    let cancelled = false;
    // A quarter of a megabyte that only the gift picker needs: asked for a moment after the dock
    // has drawn, so its first paint never shares the line with it on a slow or busy machine.
    // (The next frame is not enough: the first frame with text can come a few frames later.)
    const timer = setTimeout(load, GIFT_CATALOG_DELAY_MS);
    function load() {
      if (cancelled) return;
      load_gifts()
        .then((list) => {
          if (!cancelled) set_gifts(list.slice(0, GIFT_CHOICES_SHOWN));
        })
        .catch(() => {});
    }
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, []);
  return gifts;
}
