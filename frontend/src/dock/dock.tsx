// The dock control center: live feed with counters, highlight, clear, test buttons, and the
// YouTube and Request tabs (their lists come with the song-request subsystem).
import { useEffect, useMemo, useState } from 'preact/hooks';
import { tiktok_clear, tiktok_highlight, tiktok_test } from '../lib/services';
import type { LiveEvent, TikTokStatus } from '../lib/types';
import { FeedRow } from '../ui/feed-row';
import { use_text } from '../ui/i18n-hook';
import { set_lang } from '../lib/i18n';
import { counter_values, COUNTERS, type CounterKey } from './counters';
import {
  banner_after_poll,
  banner_after_write_check,
  dock_banner,
  dock_banner_text,
  use_audio_lease,
  use_dock_feed,
  use_gift_choices,
  use_write_check,
  type DockBanner,
  type DockFeed,
  type GiftChoice,
} from './dock-hooks';
import type { InFlight } from '../lib/in-flight';
import { use_in_flight } from '../ui/in-flight-hook';
import { RequestTab, YoutubeTab } from './media-tabs';
import { use_test_note } from '../ui/test-note';

export { audio_client_type } from './dock-hooks';

type DockTab = 'chat' | 'youtube' | 'request';

export function Dock() {
  const { lang } = use_text();
  const [tab, set_tab] = useState<DockTab>('chat');
  const [banner, set_banner] = useState<DockBanner | null>(null);
  const live = use_dock_feed();
  useEffect(() => {
    const next = banner_after_poll(banner, live.unstored);
    if (next !== banner) set_banner(next);
  }, [banner, live.unstored]);
  use_write_check(banner?.database === true, () => set_banner((shown) => banner_after_write_check(shown, true)));
  const can_play = use_audio_lease();
  const gifts = use_gift_choices();

  const actions = use_in_flight();
  /**
   * Runs a dock action unless the same one is on its way (its control shows it working); on
   * success the feed is read again at once, a failure is shown when its answer comes.
   */
  const act = (key: string, work: () => Promise<unknown>, done?: () => void) => {
    actions.run(key, () => {
      set_banner(null);
      return work().then(
        () => {
          done?.();
          live.poll_now();
        },
        (error: unknown) => set_banner(dock_banner(error)),
      );
    });
  };

  return (
    <div class="dock">
      <DockHeader status={live.status} tab={tab} on_tab={set_tab} can_play={can_play} />
      <DockBannerSlot text={dock_banner_text(live, banner, lang)} warn={!live.reachable} />
      {tab === 'chat' ? <ChatTab live={live} gifts={gifts} act={act} actions={actions} /> : tab === 'youtube' ? <YoutubeTab /> : <RequestTab />}
    </div>
  );
}

type DockAct = (key: string, work: () => Promise<unknown>, done?: () => void) => void;

/**
 * The banner's room, kept whether one shows or not, so that nothing under it moves when it comes or goes.
 * Its text is cut to two lines inside the banner (see .dock-clamp), never by the banner itself.
 */
function DockBannerSlot({ text, warn }: { text: string; warn: boolean }) {
  return (
    <div class="dock-banner-slot" title={text || undefined}>
      {text && (
        <div class={`banner ${warn ? 'warn' : 'error'}`} role="alert">
          <span class="dock-clamp">{text}</span>
        </div>
      )}
    </div>
  );
}

function DockHeader({ status, tab, on_tab, can_play }: { status: TikTokStatus | null; tab: DockTab; on_tab: (tab: DockTab) => void; can_play: boolean | null }) {
  const { t, lang } = use_text();
  const phase = status?.status ?? 'disconnected';
  return (
    <header class="dock-head">
      <div class={`status-badge status-${phase}`}>
        <span class="dot" />
        {status?.username ? `@${status.username}` : phase === 'connected' ? t('status_connected') : t('status_disconnected')}
      </div>
      <div class="tabs" role="tablist">
        {(['chat', 'youtube', 'request'] as const).map((key) => (
          <button key={key} role="tab" aria-selected={tab === key} class={`tab${tab === key ? ' active' : ''}`} onClick={() => on_tab(key)}>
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
  );
}

function ChatTab({ live, gifts, act, actions }: { live: DockFeed; gifts: GiftChoice[]; act: DockAct; actions: InFlight }) {
  const { t } = use_text();
  const [filter, set_filter] = useState<CounterKey>('ALL');
  const counters = useMemo(() => counter_values(live.totals), [live.totals]);
  const shown = useMemo(() => {
    const types = COUNTERS.find((c) => c.key === filter)?.types;
    const list = filter === 'ALL' ? live.feed : live.feed.filter((event) => types?.includes(event.eventType ?? ''));
    return list.slice().reverse();
  }, [live.feed, filter]);

  const highlight = (event: LiveEvent) =>
    act(`highlight-${event.seq}`, () =>
      tiktok_highlight(event.seq, event).then((reply) => {
        if (reply.ok === false) throw new Error('message-not-found');
        live.mark(event.seq);
      }),
    );

  return (
    <>
      <div class="counters">
        {COUNTERS.map((counter) => (
          <button key={counter.key} class={`counter${filter === counter.key ? ' active' : ''}`} onClick={() => set_filter(counter.key)} aria-pressed={filter === counter.key}>
            <span class="counter-value">{counters[counter.key].toLocaleString('id-ID')}</span>
            <span class="counter-label">{counter.key}</span>
          </button>
        ))}
      </div>
      <TestTools gifts={gifts} act={act} clearing={actions.has(CLEAR_ACTION)} poll_now={live.poll_now} />
      {shown.length === 0 ? (
        <p class="empty">{t(live.feed.length > 0 ? 'feed_empty_filtered' : 'feed_empty')}</p>
      ) : (
        <ul class="feed dock-feed">
          {shown.map((event) => (
            <FeedRow
              key={event.seq}
              event={event}
              actions={
                event.manualHighlight ? null : (
                  <button
                    class={`button small${actions.has(`highlight-${event.seq}`) ? ' busy' : ''}`}
                    onClick={() => highlight(event)}
                    disabled={live.marked.has(event.seq) || actions.has(`highlight-${event.seq}`)}
                    aria-busy={actions.has(`highlight-${event.seq}`)}
                  >
                    {live.marked.has(event.seq) ? t('highlighted') : t('highlight')}
                  </button>
                )
              }
            />
          ))}
        </ul>
      )}
    </>
  );
}

const CLEAR_ACTION = 'clear';

function TestTools({ gifts, act, clearing, poll_now }: { gifts: GiftChoice[]; act: DockAct; clearing: boolean; poll_now: () => void }) {
  const { t } = use_text();
  // The test button whose event is on its way, shown working until its answer comes.
  const [sending, set_sending] = useState('');
  // A test's answer shows beside these buttons; the feed is read again either way, since an event
  // that is not stored still reached the overlays and the feed (and the counters count it).
  const answer = use_test_note();
  const [gift_index, set_gift_index] = useState(0);
  const [like_count, set_like_count] = useState(120);
  const gift = gifts[gift_index];
  // Several hundred options: made once per catalogue, so a redraw of the tools does not walk them.
  const gift_options = useMemo(
    () =>
      gifts.length === 0 ? (
        <option value={0}>…</option>
      ) : (
        gifts.map((choice, index) => (
          <option key={index} value={index}>
            {choice.name} ({choice.diamonds})
          </option>
        ))
      ),
    [gifts],
  );
  const tests: Array<{ key: string; label: string; run: () => Promise<void> }> = [
    { key: 'chat', label: t('test_chat'), run: () => tiktok_test('chat-box', { eventType: 'message' }) },
    { key: 'follow', label: t('test_follow'), run: () => tiktok_test('follow-alert', { eventType: 'follow' }) },
    { key: 'like', label: t('test_like'), run: () => tiktok_test('like-alert', { eventType: 'like', likeCount: like_count }) },
    { key: 'share', label: t('test_share'), run: () => tiktok_test('share-test', { eventType: 'share' }) },
    { key: 'absent', label: t('test_absent'), run: () => tiktok_test('absen-heart-me', { eventType: 'absent' }) },
    { key: 'superfan', label: t('test_superfan'), run: () => tiktok_test('superfan-overlay', { eventType: 'superFan' }) },
    {
      key: 'gift',
      label: t('test_gift'),
      run: () =>
        tiktok_test(
          'gift-alert',
          gift ? { eventType: 'gift', giftName: gift.name, giftId: gift.id, giftImageUrl: gift.image, diamondCount: gift.diamonds, giftCount: 1 } : { eventType: 'gift' },
        ),
    },
  ];
  return (
    <>
      <div class="dock-tools">
        <span class="muted small">{t('tests')}:</span>
        {tests.map((test) => (
          <button
            key={test.key}
            class={`button small${answer.busy && sending === test.key ? ' busy' : ''}`}
            disabled={answer.busy}
            aria-busy={answer.busy && sending === test.key}
            onClick={() => {
              if (answer.busy) return;
              set_sending(test.key);
              void answer.send(test.run).then(poll_now);
            }}
          >
            {test.label}
          </button>
        ))}
        <input
          class="like-count"
          type="number"
          min={1}
          step={1}
          value={like_count}
          aria-label={t('test_like_count')}
          title={t('test_like_count')}
          onInput={(e) => {
            const count = Math.round(Number((e.currentTarget as HTMLInputElement).value));
            if (Number.isFinite(count) && count >= 1) set_like_count(count);
          }}
        />
        {/* Drawn before the catalogue arrives, at a fixed width, so the tools never rewrap under the pointer. */}
        <select
          class="gift-select"
          value={gift_index}
          disabled={gifts.length === 0}
          aria-label={t('test_gift')}
          onChange={(e) => set_gift_index(Number((e.currentTarget as HTMLSelectElement).value))}
        >
          {gift_options}
        </select>
        <button
          class={`button small danger push-right${clearing ? ' busy' : ''}`}
          disabled={clearing}
          aria-busy={clearing}
          onClick={() => {
            if (!clearing && window.confirm(t('clear_confirm'))) act(CLEAR_ACTION, tiktok_clear, answer.forget_unstored);
          }}
        >
          {t('clear')}
        </button>
      </div>
      {/* A clear on its way is what the streamer just asked for: its note takes the slot over a
          test's earlier answer, which comes back once the clear is answered. */}
      <div class="dock-test-slot" title={!clearing && answer.failed ? answer.note : undefined}>
        {clearing || answer.busy ? (
          <p class="dock-busy-note muted" role="status">
            <span class="dock-clamp">{clearing ? t('busy_clear') : answer.note}</span>
          </p>
        ) : (
          answer.failed && (
            <p class="dock-test-note" role="alert">
              <span class="dock-clamp">{answer.note}</span>
            </p>
          )
        )}
      </div>
    </>
  );
}
