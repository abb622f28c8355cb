// The song-request section of "/dashboard": the feature's settings with the classifier key
// (shown masked, sent only when a new one is typed), the key's removal, the Test Trigger and a
// YouTube link for the play queue.
import type { SettingsForm } from '../lib/song-requests';
import type { SongSettings } from '../lib/types';
import { use_text } from '../ui/i18n-hook';
import { PlaybackModeChoice } from '../ui/playback-mode-choice';
import { use_song_settings, use_youtube_link, type Note } from './song-request-hooks';
import { OverlayAddress } from './overlay-list';

export function SongRequestSettings() {
  const { t } = use_text();
  const settings = use_song_settings(t);
  const youtube = use_youtube_link(t);
  const { note, view, busy, save, test_trigger } = settings;
  const closed = busy || view === null;
  return (
    <div class="song-request-settings editor-form">
      <h2>{t('song_requests')}</h2>
      <OverlayAddress route="/overlay/song-request" />
      <NoteBanner note={note?.at === 'load' ? note : null} />
      <SettingsFields {...settings} key_note={note?.at === 'key' ? note : null} />
      <div class="row">
        <button class="button" disabled={closed} onClick={() => save(false)}>
          {t('save')}
        </button>
        <button class="button secondary" disabled={closed} onClick={() => save(true)}>
          {t('sr_save_test')}
        </button>
        <button class="button secondary push-right" disabled={busy} onClick={test_trigger}>
          {t('sr_test_trigger')}
        </button>
      </div>
      <NoteBanner note={note?.at === 'actions' ? note : null} />
      <PlaybackModeChoice />
      <YoutubeLinkForm {...youtube} />
    </div>
  );
}

function NoteBanner({ note }: { note: Note | null }) {
  return note && <div class={`banner ${note.kind === 'error' ? 'error' : 'ok'}`}>{note.text}</div>;
}

interface FieldsProps {
  view: SongSettings | null;
  form: SettingsForm;
  update: (change: Partial<SettingsForm>) => void;
  typed_key: string;
  set_typed_key: (key: string) => void;
  busy: boolean;
  clear_key: () => void;
  key_note: Note | null;
}

function SettingsFields({ view, form, update, typed_key, set_typed_key, busy, clear_key, key_note }: FieldsProps) {
  const { t } = use_text();
  const closed = view === null;
  return (
    <>
      <label class="check">
        <input type="checkbox" disabled={closed} checked={form.enabled} onChange={(e) => update({ enabled: (e.currentTarget as HTMLInputElement).checked })} />
        <span>{t('sr_enabled')}</span>
      </label>
      <label>
        <span>{t('sr_prefixes')}</span>
        <input disabled={closed} value={form.prefixes} onInput={(e) => update({ prefixes: (e.currentTarget as HTMLInputElement).value })} />
      </label>
      <label class="check">
        <input type="checkbox" disabled={closed} checked={form.smartAiEnabled} onChange={(e) => update({ smartAiEnabled: (e.currentTarget as HTMLInputElement).checked })} />
        <span>{t('sr_smart_ai')}</span>
      </label>
      <label>
        <span>
          {t('sr_api_key')} {view?.hasApiKey ? <code class="masked-key">{view.maskedApiKey}</code> : null}
        </span>
        <input
          type="password"
          disabled={closed}
          autocomplete="off"
          value={typed_key}
          placeholder={t('sr_key_placeholder')}
          onInput={(e) => set_typed_key((e.currentTarget as HTMLInputElement).value)}
        />
      </label>
      {view?.hasApiKey && (
        <button class="button small danger" disabled={busy} onClick={clear_key}>
          {t('sr_clear_key')}
        </button>
      )}
      <NoteBanner note={key_note} />
      <label>
        <span>{t('sr_theme')}</span>
        <select disabled={closed} value={form.theme} onChange={(e) => update({ theme: (e.currentTarget as HTMLSelectElement).value })}>
          <option value="karaoke-queue">karaoke-queue</option>
          <option value="vanto-playlist">vanto-playlist</option>
        </select>
      </label>
      <label>
        <span>{t('sr_overlay_title')}</span>
        <input disabled={closed} value={form.overlayTitle} maxLength={60} onInput={(e) => update({ overlayTitle: (e.currentTarget as HTMLInputElement).value })} />
      </label>
      <label>
        <span>{t('sr_visible_count')}</span>
        <input
          type="number"
          disabled={closed}
          min={1}
          max={12}
          value={form.visibleCount}
          onInput={(e) => update({ visibleCount: Number((e.currentTarget as HTMLInputElement).value) || 1 })}
        />
      </label>
      {typeof view?.maxList === 'number' && (
        <p class="muted">
          {t('sr_max_list')}: {view.maxList} · {view.model ?? ''}
        </p>
      )}
    </>
  );
}

interface LinkProps {
  note: Note | null;
  link: string;
  set_link: (link: string) => void;
  adding: boolean;
  add_link: () => void;
}

function YoutubeLinkForm({ note, link, set_link, adding, add_link }: LinkProps) {
  const { t } = use_text();
  return (
    <>
      <form
        class="youtube-link"
        onSubmit={(event) => {
          event.preventDefault();
          add_link();
        }}
      >
        <label>
          <span>{t('yt_link')}</span>
          <input
            value={link}
            placeholder="https://www.youtube.com/watch?v=…"
            onInput={(e) => set_link((e.currentTarget as HTMLInputElement).value)}
          />
        </label>
        <button class="button secondary" type="submit" disabled={adding || !link.trim()}>
          {t('yt_add')}
        </button>
      </form>
      <NoteBanner note={note} />
    </>
  );
}
