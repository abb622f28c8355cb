// The dock's YouTube and Request tabs: the play queue with its controls, the player's last
// failure and a test comment, and the song-request list with its reset.
import { useEffect, useRef, useState } from 'preact/hooks';
import { CADENCE, youtube_queue_cadence } from '../lib/cadence';
import { request_json } from '../lib/api';
import { start_poller } from '../lib/poller';
import { skip_track, UNPLAYABLE_AUDIO } from '../lib/playback-mode';
import { YOUTUBE_BUSY, youtube_test_comment } from '../lib/services';
import { actions_for } from '../lib/song-requests';
import { failure_text, translate, type TextKey } from '../lib/i18n';
import { IGNORED, PLAYER_REPLY, PLAYER_STATE, SONG_REQUEST_CHANGE, SONG_REQUEST_LIST } from '../lib/replies';
import type { PlayerState, SongItem } from '../lib/types';
import { use_text } from '../ui/i18n-hook';
import { PlaybackModeChoice } from '../ui/playback-mode-choice';

const youtube_failure = (error: unknown) => failure_text('failed_youtube', error);
const request_failure = (error: unknown) => failure_text('failed_song_request', error);

/** A failure the tab shows, worded when drawn. */
interface Note {
  text: () => string;
}

/**
 * The player's failure: the current track's, or the last track the queue moved on from after one.
 * The program ends that note once a later track has played, so a queue that emptied by playing
 * shows none, while a last track that failed is still named.
 */
export function player_failure(state: PlayerState, t: (key: TextKey) => string): string {
  const failure = state.playerError ? (state.current?.title ? `${state.current.title}: ${state.playerError}` : state.playerError) : state.lastError;
  // The players report this note in the program's own words; the Dock shows it in the chosen language.
  return failure.endsWith(UNPLAYABLE_AUDIO) ? failure.slice(0, -UNPLAYABLE_AUDIO.length) + t('yt_unplayable_audio') : failure;
}

export function YoutubeTab() {
  const { t } = use_text();
  const [state, set_state] = useState<PlayerState | null>(null);
  const [comment, set_comment] = useState('');
  // Kept as how to word it, so that it reads in the language chosen after it came.
  const [note, set_note] = useState<Note | null>(null);
  // A first resolution downloads the track and may take minutes: the form says so meanwhile.
  const [sending, set_sending] = useState(false);
  const has_track = useRef(false);
  const poll_now = useRef<() => void>(() => {});
  useEffect(() => {
    const poller = start_poller(async () => {
      const next = await request_json('/api/youtube/queue', PLAYER_STATE);
      has_track.current = !!next.current || next.queue.length > 0;
      set_state(next);
    }, () => youtube_queue_cadence(has_track.current, false));
    poll_now.current = poller.now;
    return () => poller.stop();
  }, []);
  const act = (work: Promise<unknown>) => {
    set_note(null);
    work.then(() => poll_now.current()).catch((error) => set_note({ text: () => youtube_failure(error) }));
  };
  const send_comment = () => {
    const text = comment.trim();
    if (!text || sending) return;
    set_note(null);
    set_sending(true);
    youtube_test_comment(text, 'Dock Test', 'play')
      .then(() => {
        set_comment('');
        poll_now.current();
      })
      .catch((error) => set_note({ text: () => (error instanceof Error && error.message === YOUTUBE_BUSY ? translate('yt_busy') : youtube_failure(error)) }))
      .finally(() => set_sending(false));
  };
  const current = state?.current ?? null;
  const queue = state?.queue ?? [];
  const failure = state ? player_failure(state, t) : '';
  return (
    <div class="media-tab">
      <div class="dock-tools">
        {/* "Next" skips the track shown: pressed as a player skips a broken track, it skips nothing more. */}
        <button class="button small" onClick={() => act(state ? skip_track(state.playbackSeq) : request_json('/api/youtube/queue', PLAYER_REPLY, { method: 'PATCH', body: {} }))}>
          {t('yt_next')}
        </button>
        <button class="button small" onClick={() => act(request_json('/api/youtube/queue/stop', PLAYER_REPLY, { method: 'POST', body: {} }))}>
          {t('yt_stop')}
        </button>
        <button class="button small danger" onClick={() => act(request_json('/api/youtube/queue', PLAYER_REPLY, { method: 'DELETE' }))}>
          {t('clear')}
        </button>
        <form
          class="row push-right"
          onSubmit={(event) => {
            event.preventDefault();
            send_comment();
          }}
        >
          <input value={comment} placeholder={t('yt_comment_placeholder')} onInput={(e) => set_comment((e.currentTarget as HTMLInputElement).value)} />
          <button class="button small secondary" type="submit" disabled={sending}>
            {t('send_test')}
          </button>
        </form>
      </div>
      <PlaybackModeChoice />
      <ul class="feed">
        {current ? (
          <li class="feed-row feed-highlight">
            <div class="feed-main">
              <div class="feed-top">
                <span class="feed-name">{current.title}</span>
                <span class="feed-type">NOW</span>
              </div>
              <div class="feed-text">
                {current.artist} {current.requestedBy ? `· ${current.requestedBy}` : ''}
              </div>
            </div>
          </li>
        ) : null}
        {queue.map((entry, index) => (
          <li class="feed-row" key={entry.id || index}>
            <div class="feed-main">
              <div class="feed-top">
                <span class="feed-name">
                  {index + 1}. {entry.title}
                </span>
              </div>
              <div class="feed-text">
                {entry.artist} {entry.requestedBy ? `· ${entry.requestedBy}` : ''}
              </div>
            </div>
          </li>
        ))}
      </ul>
      {!current && queue.length === 0 && <p class="empty">{t('queue_empty')}</p>}
      {/* Below everything else: a notice that comes or goes moves nothing under the pointer. */}
      {note && <div class="banner error">{note.text()}</div>}
      {failure && <div class="banner error yt-player-error">{failure}</div>}
      {sending && <div class="banner warn">{t('yt_processing')}</div>}
    </div>
  );
}

const REQUESTS_SHOWN = 200;

const ACTION_LABELS: Record<string, TextKey> = {
  confirm: 'sr_confirm',
  reject: 'sr_reject',
  start: 'sr_start',
  complete: 'sr_complete',
  skip: 'sr_skip',
  remove: 'sr_remove',
  moveUp: 'sr_move_up',
  moveDown: 'sr_move_down',
};

function requester_line(item: SongItem): string {
  const first = item.requesters[0];
  return first ? `· ${first.displayName || first.username}` : '';
}

export function RequestTab() {
  const { t } = use_text();
  const [items, set_items] = useState<SongItem[]>([]);
  // Kept as how to word it, so that it reads in the language chosen after it came.
  const [note, set_note] = useState<Note | null>(null);
  const poll_now = useRef<() => void>(() => {});
  useEffect(() => {
    const poller = start_poller(async () => {
      const reply = await request_json('/api/song-requests', SONG_REQUEST_LIST);
      set_items(reply.items.slice(0, REQUESTS_SHOWN));
    }, () => CADENCE.song_requests);
    poll_now.current = poller.now;
    return () => poller.stop();
  }, []);
  // The candidate whose confirmation form is open: the streamer may correct its title and artist.
  const [confirming, set_confirming] = useState('');
  const act = (id: string, action: string, correction: { title: string; artist: string } | null = null) => {
    if (!id) return;
    if (action === 'confirm' && !correction) {
      set_confirming(id);
      return;
    }
    set_note(null);
    request_json('/api/song-requests', SONG_REQUEST_CHANGE, { method: 'PATCH', body: { id, action, ...(correction ?? {}) } })
      .then((reply) => {
        set_items(reply.state.items.slice(0, REQUESTS_SHOWN));
        if (action === 'confirm' || action === 'reject') set_confirming('');
      })
      .catch((error) => set_note({ text: () => request_failure(error) }));
  };
  return (
    <div class="media-tab">
      {note && <div class="banner error">{note.text()}</div>}
      <div class="dock-tools">
        <button
          class="button small danger push-right"
          onClick={() => {
            if (!window.confirm(t('sr_clear_confirm'))) return;
            request_json('/api/song-requests', IGNORED, { method: 'DELETE' })
              .then(() => poll_now.current())
              .catch((error) => set_note({ text: () => request_failure(error) }));
          }}
        >
          {t('clear')}
        </button>
      </div>
      {items.length === 0 ? (
        <p class="empty">{t('requests_empty')}</p>
      ) : (
        <ul class="feed">
          {items.map((item, index) => (
            <li class={`feed-row${item.status === 'active' ? ' feed-highlight' : ''}`} key={item.id || index}>
              <div class="feed-main">
                <div class="feed-top">
                  <span class="feed-name">{item.title}</span>
                  <span class="feed-type">{item.status.toUpperCase()}</span>
                  {item.requestCount > 1 && <span class="feed-test">×{item.requestCount}</span>}
                </div>
                <div class="feed-text">
                  {item.artist} {requester_line(item)}
                </div>
                {confirming === item.id && item.status === 'candidate' ? (
                  <ConfirmForm item={item} on_confirm={(correction) => act(item.id, 'confirm', correction)} on_cancel={() => set_confirming('')} />
                ) : null}
                <div class="row request-actions">
                  {actions_for(item.status).map((action) => (
                    <button
                      key={action}
                      class={`button small${action === 'remove' || action === 'reject' ? ' danger' : action === 'confirm' || action === 'start' ? '' : ' secondary'}`}
                      data-action={action}
                      onClick={() => act(item.id, action)}
                    >
                      {t(ACTION_LABELS[action] ?? 'sr_remove')}
                    </button>
                  ))}
                </div>
              </div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

/** The candidate's title and artist as the streamer confirms them; the server refuses an empty title. */
function ConfirmForm({ item, on_confirm, on_cancel }: { item: SongItem; on_confirm: (correction: { title: string; artist: string }) => void; on_cancel: () => void }) {
  const { t } = use_text();
  const [title, set_title] = useState(item.title);
  const [artist, set_artist] = useState(item.artist);
  return (
    <form
      class="confirm-form"
      onSubmit={(event) => {
        event.preventDefault();
        on_confirm({ title: title.trim(), artist: artist.trim() });
      }}
    >
      <label>
        <span>{t('sr_title')}</span>
        <input name="title" value={title} maxLength={120} required onInput={(e) => set_title((e.currentTarget as HTMLInputElement).value)} />
      </label>
      <label>
        <span>{t('sr_artist')}</span>
        <input name="artist" value={artist} maxLength={120} onInput={(e) => set_artist((e.currentTarget as HTMLInputElement).value)} />
      </label>
      <div class="row">
        <button class="button small" type="submit" disabled={!title.trim()}>
          {t('sr_confirm')}
        </button>
        <button class="button small secondary" type="button" onClick={on_cancel}>
          {t('sr_cancel')}
        </button>
      </div>
    </form>
  );
}
