// Konektor: connect to a streamer's live, see the status and the live feed, open the dock.
import { useMemo, useState } from 'preact/hooks';
import { in_shell, invoke } from '../lib/bridge';
import { api_base } from '../lib/api';
import { IGNORED } from '../lib/replies';
import { tiktok_connect, tiktok_disconnect } from '../lib/services';
import type { JoinEvent, TikTokStatus } from '../lib/types';
import { display_name, safe_image_url } from '../lib/filters';
import { FeedRow } from '../ui/feed-row';
import { connect_refusal_text, failure_text } from '../lib/i18n';
import { use_text } from '../ui/i18n-hook';
import { attempt_mark, connect_and_remember, keep_refusal, read_refusal, status_since_attempt, use_live_feed, use_saved_username, use_tiktok_status, type AttemptMark, type FeedItem, type KeptRefusal } from './konektor-hooks';

export const DOCK_OPEN_FAILED = 'Dock Control belum bisa dibuka';

export function dock_failure_text(error_text: string): string {
  return error_text.trim() ? `${DOCK_OPEN_FAILED}: ${error_text}` : `${DOCK_OPEN_FAILED}.`;
}

function error_text(error: unknown): string {
  return error instanceof Error ? error.message : typeof error === 'string' ? error : '';
}

export function Konektor() {
  const { t } = use_text();
  // A refusal of the page before (the side bar loads each page anew): the field holds its name again.
  const [kept] = useState(read_refusal);
  const { status, set_status, reachable } = use_tiktok_status();
  const feed = use_live_feed(set_status);
  // The same element while the feed is the same: Preact then leaves its rows alone when the page
  // draws again for a status, which each poll of the feed brings several times a second.
  const feed_view = useMemo(() => <LiveFeed feed={feed.items} />, [feed.items]);
  const [busy, set_busy] = useState(false);
  const [notice, set_notice] = useState('');
  // Set once the Dock opened in a tab of its own: a success, told as one and not as a failure.
  const [dock_in_tab, set_dock_in_tab] = useState(false);
  // The program's text of a connect it refused for the name, shown under the field in the chosen
  // language; null until this page sends a connect, when the kept refusal stands for it.
  const [refusal, set_refusal] = useState<string | null>(null);
  // The status when the latest connect began, or as its refusal left it: what the status said
  // then is not shown beside its answer, however many events move its counters since.
  const [attempt, set_attempt] = useState<AttemptMark | null>(kept);
  const shown_status = useMemo(() => status_since_attempt(status, attempt), [status, attempt]);

  /** Runs a connect or disconnect: one at a time, its failure shown as the notice. */
  const run = async (work: () => Promise<void>) => {
    set_busy(true);
    try {
      await work();
    } catch (error) {
      set_notice(failure_text('failed_tiktok', error));
    } finally {
      set_busy(false);
    }
  };

  const connect = (name: string, remember_username: (name: string) => void) => {
    if (!name || busy) return;
    set_notice('');
    set_refusal('');
    keep_refusal(null);
    const from = status?.updatedAt ?? 0;
    set_attempt(attempt_mark(status));
    void run(async () => {
      const reply = await connect_and_remember(name, tiktok_connect, remember_username);
      set_status(reply.status);
      // The program began this attempt, under a session key of its own: a status read before it
      // is not shown, and whatever its status says from now on is of this one, also an error
      // worded as the one before.
      if (reply.ok) {
        set_attempt(attempt_mark(reply.status));
        return;
      }
      // A refused name (nothing usable left once parsed, or not a user name) stays in the field to
      // be corrected. The status it left as it was is older than the refusal, whatever this page had read.
      const left = attempt_mark(reply.status, Math.max(from, reply.status.updatedAt));
      set_attempt(left);
      set_refusal(reply.error ?? '');
      keep_refusal({ name, text: reply.error ?? '', ...left });
    });
  };

  const disconnect = () => void run(async () => set_status(await tiktok_disconnect()));

  const open_dock = async () => {
    set_notice('');
    set_dock_in_tab(false);
    if (!in_shell()) {
      window.open(`${api_base()}/dock-control`, '_blank', 'noopener');
      set_dock_in_tab(true);
      return;
    }
    try {
      await invoke('open_dock_control', IGNORED);
    } catch (error) {
      set_notice(dock_failure_text(error_text(error)));
    }
  };

  return (
    <div class="page konektor">
      <header class="page-head">
        <h1>{t('konektor_title')}</h1>
        <button class="button secondary" onClick={open_dock}>
          {t('open_dock')}
        </button>
      </header>
      {!reachable && <div class="banner warn">{t('server_unreachable')}</div>}
      {notice && <div class="banner error">{notice}</div>}
      {dock_in_tab && <div class="banner ok">{t('dock_only_in_app')}</div>}
      <section class="panel connect-panel">
        <ConnectForm
          kept={kept}
          active={shown_status?.status === 'connected' || shown_status?.status === 'connecting'}
          busy={busy}
          refusal={refusal}
          on_connect={connect}
          on_disconnect={disconnect}
        />
        <StatusPanel status={shown_status} event_count={feed.event_count} />
      </section>
      {feed_view}
    </div>
  );
}

interface ConnectFormProps {
  /** The refusal the page before kept: its name goes back into the field, its text under it while the field holds that name. */
  kept: KeptRefusal | null;
  active: boolean;
  busy: boolean;
  /** The refusal of this page's latest connect; null until it sends one. */
  refusal: string | null;
  on_connect: (name: string, remember_username: (name: string) => void) => void;
  on_disconnect: () => void;
}

/**
 * The name field and its button. What is typed lives here and not in the page, so that a key draws
 * this form again and not the status and the live feed beside it: on a busy machine, drawing those
 * for each key held every key after it, and a click after the keys with them.
 */
function ConnectForm({ kept, active, busy, refusal: sent_refusal, on_connect, on_disconnect }: ConnectFormProps) {
  const { t, lang } = use_text();
  const { username, type_username: on_type, remember_username } = use_saved_username(kept?.name ?? null);
  const refusal = sent_refusal ?? (kept && username.trim() === kept.name ? kept.text : '');
  const submit = (event: Event) => {
    event.preventDefault();
    on_connect(username.trim(), remember_username);
  };
  return (
    <form class="connect-form" onSubmit={submit}>
      <label for="username">{t('username_label')}</label>
      <div class="connect-row">
        <input
          id="username"
          value={username}
          placeholder={t('username_placeholder')}
          autocomplete="off"
          spellcheck={false}
          onInput={(event) => on_type((event.currentTarget as HTMLInputElement).value)}
        />
        {active ? (
          <button type="button" class="button danger" disabled={busy} onClick={on_disconnect}>
            {t('disconnect')}
          </button>
        ) : (
          <button type="submit" class="button primary" disabled={busy || !username.trim()}>
            {busy ? t('connecting') : t('connect')}
          </button>
        )}
      </div>
      {refusal && (
        <p class="connect-refusal" role="alert">
          {connect_refusal_text(refusal, lang)}
        </p>
      )}
    </form>
  );
}

function StatusPanel({ status, event_count }: { status: TikTokStatus | null; event_count: number | null }) {
  const { t } = use_text();
  const phase = status?.status ?? 'disconnected';
  const phase_label =
    phase === 'connected' ? t('status_connected') : phase === 'connecting' ? t('status_connecting') : phase === 'error' ? t('status_error') : t('status_disconnected');
  return (
    <>
      <div class="status-grid">
        <div class={`status-badge status-${phase}`}>
          <span class="dot" />
          {phase_label}
          {status?.username ? <span class="status-user">@{status.username}</span> : null}
        </div>
        <Stat label={t('viewers')} value={status?.viewerCount ?? 0} />
        <Stat label={t('total_viewers')} value={status?.totalViewerCount ?? 0} />
        <Stat label={t('events')} value={event_count ?? status?.messageCount ?? 0} />
        <Stat label={t('joins')} value={status?.joinCount ?? 0} />
      </div>
      {status?.lastError ? <div class="banner error">{failure_text('failed_tiktok', status.lastError)}</div> : null}
      {status?.lastWarning ? <div class="banner warn">{failure_text('failed_tiktok_ended', status.lastWarning)}</div> : null}
      {status?.roomId ? (
        <div class="muted small">
          {t('room')}: {status.roomId}
        </div>
      ) : null}
    </>
  );
}

function LiveFeed({ feed }: { feed: FeedItem[] }) {
  const { t } = use_text();
  const newest_first = feed.slice().reverse();
  return (
    <section class="panel">
      <h2>{t('live_feed')}</h2>
      {newest_first.length === 0 ? (
        <p class="empty">{t('feed_empty')}</p>
      ) : (
        <ul class="feed">
          {newest_first.map((item) =>
            item.kind === 'join' ? <JoinRow key={`j${item.event.seq}`} event={item.event} /> : <FeedRow key={`m${item.event.seq}`} event={item.event} />,
          )}
        </ul>
      )}
    </section>
  );
}

/** A viewer who joined, in the feed's row form. Peer text stays text. */
function JoinRow({ event }: { event: JoinEvent }) {
  const { t } = use_text();
  return (
    <li class="feed-row feed-join">
      <img class="feed-avatar" src={safe_image_url(event.avatar)} alt="" width={36} height={36} referrerpolicy="no-referrer" loading="lazy" />
      <div class="feed-main">
        <div class="feed-top">
          <span class="feed-name">{display_name(event)}</span>
          <span class="feed-type type-join">JOIN</span>
          {event.testTarget ? <span class="feed-test">TEST</span> : null}
          <span class="feed-time">{event.time ?? ''}</span>
        </div>
        <div class="feed-text">{event.message || t('feed_joined')}</div>
      </div>
    </li>
  );
}

function Stat({ label, value }: { label: string; value: number }) {
  return (
    <div class="stat">
      <div class="stat-value">{Math.max(0, value).toLocaleString('id-ID')}</div>
      <div class="stat-label">{label}</div>
    </div>
  );
}
