// Keeps what a poller shows in step with the server's message or join list. Items are merged
// by their seq; a new clearSeq (someone pressed clear) or a latestSeq below the one already seen
// (a new connection numbers from 1 again) drops everything and asks for a fresh read from 0.

/** Anything a feed holds: messages and joins alike are numbered by the server. */
export interface Numbered {
  seq: number;
}

export interface FeedState<E extends Numbered> {
  items: E[];
  latest_seq: number;
  clear_seq: number | null;
}

export interface FeedReply<E extends Numbered> {
  items: E[];
  latest_seq: unknown;
  clear_seq: unknown;
}

export interface MergeResult<E extends Numbered> {
  state: FeedState<E>;
  /** Items that this reply added, oldest first (empty after a reset). */
  added: E[];
  /** The shown list was dropped; the caller should poll again from seq 0 at once. */
  reset: boolean;
}

export function empty_feed<E extends Numbered>(): FeedState<E> {
  return { items: [], latest_seq: 0, clear_seq: null };
}

/** The seq of an event as the server reads it: a whole number, else 0. */
export function seq_of(value: unknown): number {
  return typeof value === 'number' && Number.isSafeInteger(value) ? value : 0;
}

export function merge_feed<E extends Numbered>(state: FeedState<E>, reply: FeedReply<E>, cap: number): MergeResult<E> {
  const reply_clear = seq_of(reply.clear_seq);
  const reply_latest = seq_of(reply.latest_seq);
  const cleared = state.clear_seq !== null && reply_clear !== state.clear_seq;
  const renumbered = reply_latest < state.latest_seq;
  if (cleared || renumbered) {
    return { state: { items: [], latest_seq: 0, clear_seq: reply_clear }, added: [], reset: true };
  }
  const known = new Set(state.items.map((item) => seq_of(item.seq)));
  const added: E[] = [];
  for (const item of reply.items) {
    const seq = seq_of(item.seq);
    if (seq <= state.latest_seq || known.has(seq)) continue;
    known.add(seq);
    added.push(item);
  }
  added.sort((a, b) => seq_of(a.seq) - seq_of(b.seq));
  let items = added.length ? [...state.items, ...added] : state.items;
  if (added.length && items.length > 1 && seq_of(added[0]?.seq) < seq_of(state.items[state.items.length - 1]?.seq)) {
    items = [...items].sort((a, b) => seq_of(a.seq) - seq_of(b.seq));
  }
  if (items.length > cap) items = items.slice(items.length - cap);
  const highest_added = seq_of(added[added.length - 1]?.seq);
  return {
    state: { items, latest_seq: Math.max(state.latest_seq, reply_latest, highest_added), clear_seq: reply_clear },
    added,
    reset: false,
  };
}
