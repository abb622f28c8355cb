// What every overlay page shares: its query values, its saved settings, the 1080 x 1920 stage
// scaled to the browser source, and feeds that poll the overlay server.
import { useEffect, useRef, useState } from 'preact/hooks';
import { read_overlay_query, type OverlayQuery } from '../lib/session';
import { choose_theme, settings_from_state, themes_for_kind, type Settings } from '../lib/overlays';
import { get_overlay_config, load_state, tiktok_joins, tiktok_messages } from '../lib/services';
import { empty_feed, merge_feed, seq_of, type FeedReply, type FeedState, type Numbered } from '../lib/feed';
import { start_poller } from '../lib/poller';
import { read_until_answered } from '../lib/read-again';
import { query as query_text, request_json } from '../lib/api';
import { EVENTS_REPLY } from '../lib/replies';
import type { JoinEvent, LiveEvent, MessagesReply, StateDocument } from '../lib/types';

export const STAGE_WIDTH = 1080;
export const STAGE_HEIGHT = 1920;

export function stage_scale(width: number, height: number): number {
  return Math.min(width / STAGE_WIDTH, height / STAGE_HEIGHT);
}

/** The newest event a feed held when the overlay began to wait for its settings. */
export interface FeedMark {
  latest: number;
}

/** Where each feed stood when the overlay began to wait; null where it did not wait or could not tell. */
export interface FeedMarks {
  messages: FeedMark | null;
  joins: FeedMark | null;
}

export interface OverlayContext {
  kind: string;
  overlay_id: string;
  query: OverlayQuery;
  settings: Settings;
  theme: string;
  /** The stored dashboard document the settings were read from. */
  document: StateDocument;
  /** Events after these came while the overlay waited for its settings: they are new, not history. */
  opened: FeedMarks;
}

const NO_MARKS: FeedMarks = { messages: null, joins: null };

/** Asks for no events, only where each feed stands. */
const PAST_EVERY_EVENT = Number.MAX_SAFE_INTEGER;

async function read_feed_marks(): Promise<FeedMarks> {
  try {
    const path = `/api/tiktok/events${query_text({ types: 'join,message', messageSince: PAST_EVERY_EVENT, joinSince: PAST_EVERY_EVENT })}`;
    const reply = await request_json(path, EVENTS_REPLY);
    return { messages: { latest: seq_of(reply.latestMessageSeq) }, joins: { latest: seq_of(reply.latestJoinSeq) } };
  } catch {
    // The first read of the feed is then its history, as for an overlay that did not wait.
    return NO_MARKS;
  }
}

/**
 * The overlay's query, its stored settings and its theme. A failed read of the document or of
 * the named configuration is asked again until it answers (see read-again.ts): the overlay draws
 * nothing meanwhile rather than its default texts, and an overlay in the broadcasting software
 * never settles on them for a read the busy program refused. Events that come while it waits
 * are shown once it draws (see `opened`).
 */
export async function load_overlay_context(kind: string, default_overlay_id: string): Promise<OverlayContext> {
  const query = read_overlay_query(window.location.search, default_overlay_id);
  const overlay_id = query.overlay_id;
  let marks: Promise<FeedMarks> | null = null;
  const waiting = () => void (marks ??= read_feed_marks());
  const state = await read_until_answered(() => load_state(query.sid), waiting);
  let settings: Settings = settings_from_state(state, kind, overlay_id);
  if (query.cfg) {
    // A configuration the program does not hold is an answer: the saved settings stand.
    const reply = await read_until_answered(() => get_overlay_config(query.sid, overlay_id, query.cfg), waiting);
    if (reply.ok && reply.config && typeof reply.config === 'object') settings = { ...settings, ...(reply.config as Settings) };
  }
  const theme = choose_theme(query.theme, settings, themes_for_kind(kind, overlay_id));
  const opened = marks ? await marks : NO_MARKS;
  return { kind, overlay_id, query, settings, theme, document: state, opened };
}

/** Keeps the stage scaled by min(width / 1080, height / 1920) and centred in the source. */
export function fit_stage(stage: HTMLElement): () => void {
  const apply = () => {
    const scale = stage_scale(window.innerWidth, window.innerHeight);
    const left = (window.innerWidth - STAGE_WIDTH * scale) / 2;
    const top = (window.innerHeight - STAGE_HEIGHT * scale) / 2;
    stage.style.transform = `translate(${left}px, ${top}px) scale(${scale})`;
  };
  apply();
  window.addEventListener('resize', apply);
  return () => window.removeEventListener('resize', apply);
}

interface FeedBase<E> {
  cadence_ms: number;
  cap: number;
  accept: (event: E) => boolean;
  /** Called with events that arrived after the first read (the first read is history, up to `opened`). */
  on_new?: (events: E[]) => void;
  /** Where the feed stood when the overlay began to wait for its settings: the first read's events after it are new. */
  opened?: FeedMark | null;
  on_reset?: () => void;
}

export interface MessageFeedOptions extends FeedBase<LiveEvent> {
  source: 'messages';
  events?: string[];
  on_reply?: (reply: MessagesReply) => void;
}

export interface JoinFeedOptions extends FeedBase<JoinEvent> {
  source: 'joins';
}

/** Polls the message feed and answers the accepted events it holds, oldest first. */
export function use_feed(options: MessageFeedOptions): LiveEvent[];
/** Polls the join feed and answers the accepted joins it holds, oldest first. */
export function use_feed(options: JoinFeedOptions): JoinEvent[];
export function use_feed(options: MessageFeedOptions | JoinFeedOptions): JoinEvent[] {
  return options.source === 'joins'
    ? use_polled_feed<JoinEvent, JoinFeedOptions>(options, async (since) => {
        const reply = await tiktok_joins(since);
        return { items: reply.joins, latest_seq: reply.latestSeq, clear_seq: reply.clearSeq };
      })
    : use_polled_feed<LiveEvent, MessageFeedOptions>(options, async (since, current) => {
        const reply = await tiktok_messages(since, current.events);
        current.on_reply?.(reply);
        return { items: reply.messages, latest_seq: reply.latestSeq, clear_seq: reply.clearSeq };
      });
}

function use_polled_feed<E extends JoinEvent, O extends FeedBase<E>>(options: O, read: (since: number, current: O) => Promise<FeedReply<E>>): E[] {
  const [items, set_items] = useState<E[]>([]);
  const options_ref = useRef(options);
  options_ref.current = options;
  useEffect(() => {
    let feed: FeedState<E> = empty_feed();
    let first = true;
    const poller = start_poller(async () => {
      const current = options_ref.current;
      const reply = await read(feed.latest_seq, current);
      const merged = merge_feed(feed, { ...reply, items: reply.items.filter(current.accept) }, current.cap);
      feed = merged.state;
      if (merged.reset) {
        current.on_reset?.();
        set_items([]);
        first = false;
        return true;
      }
      if (merged.added.length) {
        set_items(feed.items);
        const fresh = first ? after_mark(merged.added, current.opened ?? null, reply.latest_seq) : merged.added;
        if (fresh.length) current.on_new?.(fresh);
      }
      first = false;
      return false;
    }, () => options_ref.current.cadence_ms);
    return () => poller.stop();
  }, []);
  return items;
}

/** The first read's events that came after the mark; none when the feed was numbered afresh since. */
export function after_mark<E extends Numbered>(events: E[], mark: FeedMark | null, latest: unknown): E[] {
  if (!mark || seq_of(latest) < mark.latest) return [];
  return events.filter((event) => seq_of(event.seq) > mark.latest);
}

/**
 * A queue that shows one item at a time for its own duration, bounded so a busy room cannot pile
 * up. An item that is due waits first for what `hold` answers, when it answers something (the
 * alert's animation still being prepared); items pushed meanwhile queue behind it.
 */
export function use_alert_queue<T>(limit: number, hold?: () => Promise<unknown> | null): {
  current: T | null;
  push: (items: T[]) => void;
  clear: () => void;
  show_for: (ms: number) => void;
} {
  const [current, set_current] = useState<T | null>(null);
  const state = useRef<{ queue: T[]; busy: boolean; timer: ReturnType<typeof setTimeout> | null; duration: number; generation: number }>({
    queue: [],
    busy: false,
    timer: null,
    duration: 5000,
    generation: 0,
  });
  const hold_ref = useRef(hold);
  hold_ref.current = hold;
  const show = (item: T) => {
    const s = state.current;
    set_current(item);
    s.timer = setTimeout(() => {
      set_current(null);
      // A short gap lets the leaving animation finish before the next alert enters.
      s.timer = setTimeout(next, 350);
    }, s.duration);
  };
  const next = () => {
    const s = state.current;
    const item = s.queue.shift();
    if (item === undefined) {
      s.busy = false;
      set_current(null);
      return;
    }
    s.busy = true;
    const wait = hold_ref.current?.();
    if (!wait) {
      show(item);
      return;
    }
    // A clear or the page's end meanwhile drops the item (the generation moved on).
    const generation = s.generation;
    const go = () => {
      if (state.current.generation === generation) show(item);
    };
    wait.then(go, go);
  };
  useEffect(() => () => {
    state.current.generation += 1;
    if (state.current.timer) clearTimeout(state.current.timer);
  }, []);
  return {
    current,
    push: (items) => {
      const s = state.current;
      s.queue.push(...items);
      if (s.queue.length > limit) s.queue.splice(0, s.queue.length - limit);
      if (!s.busy) next();
    },
    clear: () => {
      const s = state.current;
      s.generation += 1;
      s.queue = [];
      if (s.timer) clearTimeout(s.timer);
      s.busy = false;
      set_current(null);
    },
    show_for: (ms) => {
      state.current.duration = ms;
    },
  };
}
