// The dock control center: live feed with counters, highlight, clear, test buttons, and the
// YouTube and Request tabs (their lists come with the song-request subsystem).
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { CADENCE } from '../lib/cadence';
import { empty_feed, merge_feed, type FeedState } from '../lib/feed';
import { start_poller } from '../lib/poller';
import { claim_audio_lease, release_audio_lease, tiktok_clear, tiktok_highlight, tiktok_messages, tiktok_test } from '../lib/services';
import { request_json } from '../lib/api';
import type { LiveEvent, TikTokStatus } from '../lib/types';
import { FeedRow } from '../ui/feed-row';
import { use_text } from '../ui/i18n-hook';
import { set_lang } from '../lib/i18n';
import { counter_values, COUNTERS, type CounterKey } from './counters';
import { RequestTab, YoutubeTab } from './media-tabs';

const FEED_CAP = 300;

interface GiftChoice {
  name: string;
  image: string;
  diamonds: number;
}

function random_id(prefix: string): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return prefix + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function audio_client_type(search: string): 'dialog' | 'url' {
  return new URLSearchParams(search).get('dock') === 'dialog' ? 'dialog' : 'url';
}

export function Dock() {
  const { t, lang } = use_text();
  const [tab, set_tab] = useState<'chat' | 'youtube' | 'request'>('chat');
  const [feed, set_feed] = useState<LiveEvent[]>([]);
  const [totals, set_totals] = useState<Record<string, number>>({});
  const [status, set_status] = useState<TikTokStatus | null>(null);
  const [reachable, set_reachable] = useState(true);
  const [filter, set_filter] = useState<CounterKey>('ALL');
  const [marked, set_marked] = useState<Set<number>>(new Set());
  const [note, set_note] = useState('');
  const [can_play, set_can_play] = useState<boolean | null>(null);
  const [gifts, set_gifts] = useState<GiftChoice[]>([]);
  const [gift_index, set_gift_index] = useState(0);
  const poll_now = useRef<() => void>(() => {});

  useEffect(() => {
    let state: FeedState = empty_feed();
    const poller = start_poller(async () => {
      let reply;
      try {
        reply = await tiktok_messages(state.latest_seq);
        set_reachable(true);
      } catch (error) {
        set_reachable(false);
        throw error;
      }
      set_totals(reply.eventTotals ?? {});
      if (reply.status) set_status(reply.status);
      const merged = merge_feed(state, { items: reply.messages ?? [], latest_seq: reply.latestSeq, clear_seq: reply.clearSeq }, FEED_CAP);
      state = merged.state;
      // After a clear the numbering starts again: a new message must not inherit an old mark.
      if (merged.reset) set_marked(new Set());
      if (merged.reset || merged.added.length) set_feed(state.items);
      return merged.reset;
    }, () => CADENCE.dock_messages);
    poll_now.current = poller.now;

    const client_id = random_id('dock-');
    const type = audio_client_type(window.location.search);
    const lease = start_poller(async () => {
      const reply = await claim_audio_lease(client_id, type);
      set_can_play(reply.canPlay === true);
    }, () => CADENCE.audio_lease);
    const release = () => release_audio_lease(client_id);
    window.addEventListener('pagehide', release);

    request_json<{ gifts?: unknown; items?: unknown }>('/api/gifts/catalog')
      .then((reply) => {
        const list = Array.isArray(reply.gifts) ? reply.gifts : Array.isArray(reply.items) ? reply.items : [];
        const choices = list
          .filter((item): item is Record<string, unknown> => !!item && typeof item === 'object')
          .map((item) => ({
            name: typeof item.giftName === 'string' ? item.giftName : '',
            image: typeof item.localImageUrl === 'string' && item.localImageUrl ? item.localImageUrl : typeof item.remoteImageUrl === 'string' ? item.remoteImageUrl : '',
            diamonds: typeof item.diamondCount === 'number' ? item.diamondCount : 1,
          }))
          .filter((item) => item.name)
          .slice(0, 500);
        set_gifts(choices);
      })
      .catch(() => {});
    return () => {
      poller.stop();
      lease.stop();
      release();
      window.removeEventListener('pagehide', release);
    };
  }, []);

  const counters = useMemo(() => counter_values(totals), [totals]);
  const shown = useMemo(() => {
    const list = filter === 'ALL' ? feed : feed.filter((event) => COUNTERS.find((c) => c.key === filter)?.types.includes(event.eventType ?? ''));
    return list.slice().reverse();
  }, [feed, filter]);

  const act = (work: Promise<unknown>) => {
    set_note('');
    work.then(() => poll_now.current()).catch((error) => set_note(error instanceof Error ? error.message : String(error)));
  };

  const highlight = (event: LiveEvent) => {
    const seq = typeof event.seq === 'number' ? event.seq : 0;
    act(
      tiktok_highlight(seq, event).then((reply) => {
        if (reply.ok === false) throw new Error('message-not-found');
        set_marked((old) => new Set(old).add(seq));
      }),
    );
  };

  const gift = gifts[gift_index];
  const tests: Array<{ key: string; label: string; run: () => Promise<unknown> }> = [
    { key: 'chat', label: t('test_chat'), run: () => tiktok_test('chat-box') },
    { key: 'follow', label: t('test_follow'), run: () => tiktok_test('follow-alert') },
    { key: 'like', label: t('test_like'), run: () => tiktok_test('like-alert') },
    { key: 'share', label: t('test_share'), run: () => tiktok_test('share-test') },
    { key: 'absent', label: t('test_absent'), run: () => tiktok_test('absen-heart-me') },
    { key: 'superfan', label: t('test_superfan'), run: () => tiktok_test('superfan-overlay') },
    {
      key: 'gift',
      label: t('test_gift'),
      run: () =>
        tiktok_test('gift-alert', gift ? { giftName: gift.name, giftImageUrl: gift.image, diamondCount: gift.diamonds, giftCount: 1 } : {}),
    },
  ];

  const phase = status?.status ?? 'disconnected';
  return (
    <div class="dock">
      <header class="dock-head">
        <div class={`status-badge status-${phase}`}>
          <span class="dot" />
          {status?.username ? `@${status.username}` : phase === 'connected' ? t('status_connected') : t('status_disconnected')}
        </div>
        <div class="tabs" role="tablist">
          {(['chat', 'youtube', 'request'] as const).map((key) => (
            <button key={key} role="tab" aria-selected={tab === key} class={`tab${tab === key ? ' active' : ''}`} onClick={() => set_tab(key)}>
              {key === 'chat' ? t('tab_chat') : key === 'youtube' ? t('tab_youtube') : t('tab_request')}
            </button>
          ))}
        </div>
        <select class="dock-lang" value={lang} aria-label={t('language')} onChange={(e) => set_lang((e.currentTarget as HTMLSelectElement).value as 'id' | 'en')}>
          <option value="id">ID</option>
          <option value="en">EN</option>
        </select>
        <span class={`audio-flag${can_play ? ' on' : ''}`} title={can_play ? t('audio_owner') : t('audio_elsewhere')}>
          ♪
        </span>
      </header>
      {!reachable && <div class="banner warn">{t('server_unreachable')}</div>}
      {note && <div class="banner error">{note}</div>}
      {tab === 'chat' ? (
        <>
          <div class="counters">
            {COUNTERS.map((counter) => (
              <button key={counter.key} class={`counter${filter === counter.key ? ' active' : ''}`} onClick={() => set_filter(counter.key)} aria-pressed={filter === counter.key}>
                <span class="counter-value">{counters[counter.key].toLocaleString('id-ID')}</span>
                <span class="counter-label">{counter.key}</span>
              </button>
            ))}
          </div>
          <div class="dock-tools">
            <span class="muted small">{t('tests')}:</span>
            {tests.map((test) => (
              <button key={test.key} class="button small" onClick={() => act(test.run())}>
                {test.label}
              </button>
            ))}
            {/* Drawn before the catalogue arrives, at a fixed width, so the tools never rewrap under the pointer. */}
            <select
              class="gift-select"
              value={gift_index}
              disabled={gifts.length === 0}
              aria-label={t('test_gift')}
              onChange={(e) => set_gift_index(Number((e.currentTarget as HTMLSelectElement).value))}
            >
              {gifts.length === 0 ? (
                <option value={0}>…</option>
              ) : (
                gifts.map((choice, index) => (
                  <option key={index} value={index}>
                    {choice.name} ({choice.diamonds})
                  </option>
                ))
              )}
            </select>
            <button
              class="button small danger push-right"
              onClick={() => {
                if (window.confirm(t('clear_confirm'))) act(tiktok_clear());
              }}
            >
              {t('clear')}
            </button>
          </div>
          {shown.length === 0 ? (
            <p class="empty">{t('feed_empty')}</p>
          ) : (
            <ul class="feed dock-feed">
              {shown.map((event) => (
                <FeedRow
                  key={event.seq}
                  event={event}
                  actions={
                    event.manualHighlight ? null : (
                      <button class="button small" onClick={() => highlight(event)} disabled={marked.has(event.seq ?? -1)}>
                        {marked.has(event.seq ?? -1) ? t('highlighted') : t('highlight')}
                      </button>
                    )
                  }
                />
              ))}
            </ul>
          )}
        </>
      ) : tab === 'youtube' ? (
        <YoutubeTab />
      ) : (
        <RequestTab />
      )}
    </div>
  );
}
