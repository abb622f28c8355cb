// What Konektor keeps in step with the server: the connection status, the live feed (messages
// and joins), and the
// user name saved with the dashboard.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { CADENCE } from '../lib/cadence';
import { empty_feed, merge_feed, seq_of, type FeedState } from '../lib/feed';
import { listen } from '../lib/bridge';
import { start_poller } from '../lib/poller';
import { DEFAULT_SESSION_ID } from '../lib/session';
import { dashboard_document, dashboard_writer } from '../lib/dashboard-writer';
import { tiktok_joins, tiktok_messages, tiktok_status } from '../lib/services';
import type { ConnectReply, JoinEvent, LiveEvent, TikTokStatus } from '../lib/types';

const FEED_CAP = 200;
const JOIN_EVENT = 'vanto:tiktok-join';

/**
 * Whether a status read later than `shown` may replace it: the pollers' replies can cross, and a
 * status read before a clear must not bring back the counters that the clear emptied.
 */
export function newer_status(shown: TikTokStatus | null, next: TikTokStatus): boolean {
  return !shown || !(next.updatedAt < shown.updatedAt);
}

/**
 * The status as last read (by its own poll, by the feed's polls, whose replies carry it, or as a
 * connect answered it), and whether the server answered at all.
 */
export function use_tiktok_status(): { status: TikTokStatus | null; set_status: (status: TikTokStatus) => void; reachable: boolean } {
  const [status, set_shown] = useState<TikTokStatus | null>(null);
  const [reachable, set_reachable] = useState(true);
  const set_status = (next: TikTokStatus) => set_shown((shown) => (newer_status(shown, next) ? next : shown));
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

/**
 * What a status says of the latest attempt: its phase, its name and room, its error and warning.
 * The counters and `updatedAt` move with every event and say nothing of it.
 */
export function attempt_outcome(status: TikTokStatus): string {
  return JSON.stringify([status.status, status.username, status.roomId, status.liveSessionKey, status.lastError, status.lastWarning]);
}

/**
 * The status as it stood when a connect began, or as a refused connect left it: `since` its
 * `updatedAt`, `outcome` what it said of the attempt before (see `attempt_outcome`).
 */
export interface AttemptMark {
  since: number;
  outcome: string;
}

/** The mark of a connect that begins or is refused while `status` shows; an unread status marks nothing of it. */
export function attempt_mark(status: TikTokStatus | null, since = status?.updatedAt ?? 0): AttemptMark {
  return { since, outcome: status ? attempt_outcome(status) : '' };
}

/**
 * The status as Konektor shows it after a connect attempt: an error or warning of a status read
 * no later than the attempt began, or one that still tells the same outcome since (only its
 * counters and time moved, as an event moves them), belongs to an earlier try and is not shown
 * beside the attempt's own answer, nor is the name of that try unless its connection goes on. A
 * name the program refused leaves its status as it was, so its old error would otherwise stand
 * beside the refusal. A new attempt or a new error changes the outcome and shows.
 */
export function status_since_attempt(status: TikTokStatus | null, attempt: AttemptMark | null): TikTokStatus | null {
  if (!status || attempt === null) return status;
  if (status.updatedAt > attempt.since && attempt_outcome(status) !== attempt.outcome) return status;
  if (!status.lastError && !status.lastWarning && status.status !== 'error') return status;
  const phase = status.status === 'error' ? 'disconnected' : status.status;
  const going_on = phase === 'connected' || phase === 'connecting';
  return { ...status, lastError: '', lastWarning: '', status: phase, username: going_on ? status.username : '' };
}

/**
 * The latest connect the program refused for its name: the name as typed, the program's text, and
 * the mark of the status it left as it was. The page keeps it in the tab's session storage,
 * since the side bar loads each page anew and the program's status still tells the failure before.
 */
export interface KeptRefusal extends AttemptMark {
  name: string;
  text: string;
}

const REFUSAL_KEY = 'vanto.konektor.refusal';

export interface RefusalStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

function session_storage(): RefusalStorage | null {
  try {
    return typeof window === 'undefined' ? null : window.sessionStorage;
  } catch {
    return null;
  }
}

/** The refusal kept by the page before; nothing when none is kept or it cannot be read. */
export function read_refusal(storage: RefusalStorage | null = session_storage()): KeptRefusal | null {
  try {
    const value: unknown = JSON.parse(storage?.getItem(REFUSAL_KEY) ?? 'null');
    if (!value || typeof value !== 'object') return null;
    const { name, text, since, outcome } = value as Record<string, unknown>;
    return typeof name === 'string' && typeof text === 'string' && typeof since === 'number' && typeof outcome === 'string' ? { name, text, since, outcome } : null;
  } catch {
    return null;
  }
}

/** Keeps the latest refusal, or forgets it (null) once another connect is sent. */
export function keep_refusal(refusal: KeptRefusal | null, storage: RefusalStorage | null = session_storage()): void {
  try {
    if (refusal) storage?.setItem(REFUSAL_KEY, JSON.stringify(refusal));
    else storage?.removeItem(REFUSAL_KEY);
  } catch {
    // A storage that refuses only loses the refusal on the next page, as before.
  }
}

export type FeedItem = { kind: 'message'; event: LiveEvent } | { kind: 'join'; event: JoinEvent };

/**
 * Messages and joins in one list, oldest first. The two are numbered apart on the server, so
 * they are put in order by the time they were received; a join and a message of the same
 * millisecond keep the join first, as a viewer joins before speaking.
 */
export function interleave(messages: LiveEvent[], joins: JoinEvent[], cap: number): FeedItem[] {
  const items: FeedItem[] = [
    ...joins.map((event) => ({ kind: 'join' as const, event })),
    ...messages.map((event) => ({ kind: 'message' as const, event })),
  ];
  const at = (item: FeedItem) => (Number.isFinite(item.event.receivedAt) ? item.event.receivedAt : 0);
  items.sort((a, b) => at(a) - at(b) || (a.kind === b.kind ? seq_of(a.event.seq) - seq_of(b.event.seq) : a.kind === 'join' ? -1 : 1));
  return items.length > cap ? items.slice(items.length - cap) : items;
}

export interface LiveFeed {
  items: FeedItem[];
  /**
   * The events of the session that the feed reads, stored or in memory: the newest event's number,
   * which after a restart counts the stored events that the feed lists, and after a clear is 0 in
   * the same reply that empties the feed. Null until the first reply.
   */
  event_count: number | null;
}

/**
 * The live feed: the newest messages and joins, oldest first, each list emptied when someone
 * clears the feed. Inside the shell a pushed join shows at once; the next poll keeps it. Each
 * reply's status goes to `on_status`, so that the counters change with the feed they count.
 */
export function use_live_feed(on_status: (status: TikTokStatus) => void = () => {}): LiveFeed {
  const [messages, set_messages] = useState<LiveEvent[]>([]);
  const [joins, set_joins] = useState<JoinEvent[]>([]);
  const [event_count, set_event_count] = useState<number | null>(null);
  const status_to = useRef(on_status);
  status_to.current = on_status;
  useEffect(() => {
    let message_state: FeedState<LiveEvent> = empty_feed();
    let join_state: FeedState<JoinEvent> = empty_feed();
    const message_poller = start_poller(async () => {
      const reply = await tiktok_messages(message_state.latest_seq);
      const merged = merge_feed(message_state, { items: reply.messages, latest_seq: reply.latestSeq, clear_seq: reply.clearSeq }, FEED_CAP);
      message_state = merged.state;
      if (merged.reset || merged.added.length) set_messages(message_state.items);
      set_event_count(seq_of(reply.latestSeq));
      status_to.current(reply.status);
      return merged.reset;
    }, () => CADENCE.chat_messages);
    const join_poller = start_poller(async () => {
      const reply = await tiktok_joins(join_state.latest_seq);
      const merged = merge_feed(join_state, { items: reply.joins, latest_seq: reply.latestSeq, clear_seq: reply.clearSeq }, FEED_CAP);
      join_state = merged.state;
      if (merged.reset || merged.added.length) set_joins(join_state.items);
      status_to.current(reply.status);
      return merged.reset;
    }, () => CADENCE.joins);
    // The pushed join is shown without moving the poll's position, so a join the push skipped
    // still arrives by the poll, and the pushed one is not added twice.
    const stop_listening = listen(JOIN_EVENT, (payload) => {
      const join = payload as JoinEvent | null;
      const seq = seq_of(join?.seq);
      if (!join || seq <= join_state.latest_seq || join_state.items.some((item) => seq_of(item.seq) === seq)) return;
      join_state = { ...join_state, items: [...join_state.items, join].slice(-FEED_CAP) };
      set_joins(join_state.items);
    });
    return () => {
      message_poller.stop();
      join_poller.stop();
      stop_listening.then((stop) => stop());
    };
  }, []);
  const items = useMemo(() => interleave(messages, joins, FEED_CAP), [messages, joins]);
  return { items, event_count };
}

/**
 * Sends a connect and keeps the name with the dashboard only once the program took it: the saved
 * name is what the field shows after a restart, when a refusal kept for the tab is gone, so a
 * refused name (or one whose connect got no answer) never comes back there without its refusal.
 */
export async function connect_and_remember(name: string, connect: (name: string) => Promise<ConnectReply>, remember: (name: string) => void): Promise<ConnectReply> {
  const reply = await connect(name);
  if (reply.ok) remember(name);
  return reply;
}

/**
 * The user name field: the name of the tab's latest refusal (`refused`) while one is kept, else
 * the saved dashboard's unless the streamer typed first.
 */
export function use_saved_username(refused: string | null = null): { username: string; type_username: (name: string) => void; remember_username: (name: string) => void } {
  const [username, set_username] = useState(refused ?? '');
  const typed = useRef(refused !== null);
  useEffect(() => {
    dashboard_document(DEFAULT_SESSION_ID)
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
  // Saved beside the dashboard's other settings by their one writer, which tries a failed save
  // again and sends it when the page goes; nothing waits for it.
  const remember_username = (name: string) => {
    dashboard_document(DEFAULT_SESSION_ID)
      .then((state) => {
        const tiktok = { mode: 'webcast', poolingInterval: 2500, status: 'disconnected', ...((state['tiktok'] as object) ?? {}), username: name };
        return dashboard_writer(DEFAULT_SESSION_ID).write({ ...state, tiktok });
      })
      .catch(() => {});
  };
  return { username, type_username, remember_username };
}
