// Konektor: connect to a streamer's live, see the status and the live feed, open the dock.
import { useEffect, useRef, useState } from 'preact/hooks';
import { in_shell, invoke } from '../lib/bridge';
import { CADENCE } from '../lib/cadence';
import { empty_feed, merge_feed, type FeedState } from '../lib/feed';
import { start_poller } from '../lib/poller';
import { DEFAULT_SESSION_ID } from '../lib/session';
import { api_base } from '../lib/api';
import { load_state, save_state, tiktok_connect, tiktok_disconnect, tiktok_messages, tiktok_status } from '../lib/services';
import type { LiveEvent, TikTokStatus } from '../lib/types';
import { FeedRow } from '../ui/feed-row';
import { use_text } from '../ui/i18n-hook';

const FEED_CAP = 200;
export const DOCK_OPEN_FAILED = 'Dock Control belum bisa dibuka';

export function dock_failure_text(error_text: string): string {
  return error_text.trim() ? `${DOCK_OPEN_FAILED}: ${error_text}` : `${DOCK_OPEN_FAILED}.`;
}

function error_text(error: unknown): string {
  return error instanceof Error ? error.message : typeof error === 'string' ? error : '';
}

export function Konektor() {
  const { t } = use_text();
  const [username, set_username] = useState('');
  const [status, set_status] = useState<TikTokStatus | null>(null);
  const [reachable, set_reachable] = useState(true);
  const [busy, set_busy] = useState(false);
  const [notice, set_notice] = useState('');
  const [feed, set_feed] = useState<LiveEvent[]>([]);
  const typed = useRef(false);

  useEffect(() => {
    load_state(DEFAULT_SESSION_ID)
      .then((state) => {
        const saved = (state.tiktok as { username?: unknown } | undefined)?.username;
        if (!typed.current && typeof saved === 'string') set_username(saved);
      })
      .catch(() => {});
    const status_poller = start_poller(async () => {
      try {
        set_status(await tiktok_status());
        set_reachable(true);
      } catch (error) {
        set_reachable(false);
        throw error;
      }
    }, () => CADENCE.konektor_status);
    let state: FeedState = empty_feed();
    const feed_poller = start_poller(async () => {
      const reply = await tiktok_messages(state.latest_seq);
      const merged = merge_feed(state, { items: reply.messages ?? [], latest_seq: reply.latestSeq, clear_seq: reply.clearSeq }, FEED_CAP);
      state = merged.state;
      if (merged.reset || merged.added.length) set_feed(state.items);
      return merged.reset;
    }, () => CADENCE.chat_messages);
    return () => {
      status_poller.stop();
      feed_poller.stop();
    };
  }, []);

  const connect = async (event: Event) => {
    event.preventDefault();
    const name = username.trim();
    if (!name || busy) return;
    set_busy(true);
    set_notice('');
    try {
      load_state(DEFAULT_SESSION_ID)
        .then((state) => {
          const tiktok = { mode: 'webcast', poolingInterval: 2500, status: 'disconnected', ...((state.tiktok as object) ?? {}), username: name };
          return save_state(DEFAULT_SESSION_ID, { ...state, tiktok });
        })
        .catch(() => {});
      const reply = await tiktok_connect(name);
      if (reply && typeof reply === 'object' && 'status' in reply) set_status(reply as TikTokStatus);
    } catch (error) {
      set_notice(error_text(error));
    } finally {
      set_busy(false);
    }
  };

  const disconnect = async () => {
    set_busy(true);
    try {
      const reply = (await tiktok_disconnect()) as { status?: TikTokStatus };
      if (reply?.status) set_status(reply.status);
    } catch (error) {
      set_notice(error_text(error));
    } finally {
      set_busy(false);
    }
  };

  const open_dock = async () => {
    set_notice('');
    if (!in_shell()) {
      window.open(`${api_base()}/dock-control`, '_blank', 'noopener');
      set_notice(t('dock_only_in_app'));
      return;
    }
    try {
      await invoke('open_dock_control');
    } catch (error) {
      set_notice(dock_failure_text(error_text(error)));
    }
  };

  const phase = status?.status ?? 'disconnected';
  const active = phase === 'connected' || phase === 'connecting';
  const phase_label =
    phase === 'connected' ? t('status_connected') : phase === 'connecting' ? t('status_connecting') : phase === 'error' ? t('status_error') : t('status_disconnected');
  const newest_first = feed.slice().reverse();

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
      <section class="panel connect-panel">
        <form class="connect-form" onSubmit={connect}>
          <label for="username">{t('username_label')}</label>
          <div class="connect-row">
            <input
              id="username"
              value={username}
              placeholder={t('username_placeholder')}
              autocomplete="off"
              spellcheck={false}
              onInput={(event) => {
                typed.current = true;
                set_username((event.currentTarget as HTMLInputElement).value);
              }}
            />
            {active ? (
              <button type="button" class="button danger" disabled={busy} onClick={disconnect}>
                {t('disconnect')}
              </button>
            ) : (
              <button type="submit" class="button primary" disabled={busy || !username.trim()}>
                {busy ? t('connecting') : t('connect')}
              </button>
            )}
          </div>
        </form>
        <div class="status-grid">
          <div class={`status-badge status-${phase}`}>
            <span class="dot" />
            {phase_label}
            {status?.username ? <span class="status-user">@{status.username}</span> : null}
          </div>
          <Stat label={t('viewers')} value={status?.viewerCount ?? 0} />
          <Stat label={t('total_viewers')} value={status?.totalViewerCount ?? 0} />
          <Stat label={t('events')} value={status?.messageCount ?? 0} />
          <Stat label={t('joins')} value={status?.joinCount ?? 0} />
        </div>
        {status?.lastError ? <div class="banner error">{status.lastError}</div> : null}
        {status?.lastWarning ? <div class="banner warn">{status.lastWarning}</div> : null}
        {status?.roomId ? (
          <div class="muted small">
            {t('room')}: {status.roomId}
          </div>
        ) : null}
      </section>
      <section class="panel">
        <h2>{t('live_feed')}</h2>
        {newest_first.length === 0 ? (
          <p class="empty">{t('feed_empty')}</p>
        ) : (
          <ul class="feed">
            {newest_first.map((event) => (
              <FeedRow key={event.seq} event={event} />
            ))}
          </ul>
        )}
      </section>
    </div>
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
