// The song-request section of "/dashboard": the feature's settings with the classifier key
// (shown masked, sent only when a new one is typed), the key's removal, the Test Trigger and a
// YouTube link for the play queue.
import { useEffect, useState } from 'preact/hooks';
import { request_json } from '../lib/api';
import { YOUTUBE_ADD_TIMEOUT_MS, YOUTUBE_BUSY } from '../lib/services';
import { form_from_view, settings_body, type SettingsForm, type SettingsView } from '../lib/song-requests';
import { use_text } from '../ui/i18n-hook';

// A save that tests the key waits for the classifier, which may take up to its own time limit.
const TEST_SAVE_TIMEOUT_MS = 40_000;

function error_text(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function SongRequestSettings() {
  const { t } = use_text();
  const [view, set_view] = useState<SettingsView | null>(null);
  const [form, set_form] = useState<SettingsForm>(form_from_view(null));
  const [typed_key, set_typed_key] = useState('');
  const [busy, set_busy] = useState(false);
  const [note, set_note] = useState<{ kind: 'ok' | 'error'; text: string } | null>(null);
  const [link, set_link] = useState('');
  const [adding, set_adding] = useState(false);

  const take_view = (next: SettingsView) => {
    set_view(next);
    set_form(form_from_view(next));
  };

  useEffect(() => {
    request_json<SettingsView>('/api/song-requests/settings')
      .then(take_view)
      .catch((error) => set_note({ kind: 'error', text: error_text(error) }));
  }, []);

  const run = async (work: () => Promise<string>) => {
    set_busy(true);
    set_note(null);
    try {
      set_note({ kind: 'ok', text: await work() });
    } catch (error) {
      set_note({ kind: 'error', text: error_text(error) });
    } finally {
      set_busy(false);
    }
  };

  const save = (test_connection: boolean) =>
    run(async () => {
      const reply = await request_json<{ settings?: SettingsView }>('/api/song-requests/settings', {
        method: 'PUT',
        body: settings_body(form, typed_key, test_connection),
        timeout_ms: test_connection ? TEST_SAVE_TIMEOUT_MS : undefined,
      });
      if (reply?.settings) take_view(reply.settings);
      set_typed_key('');
      return t('saved');
    });

  const clear_key = () =>
    run(async () => {
      const reply = await request_json<{ settings?: SettingsView }>('/api/song-requests/settings', { method: 'DELETE' });
      if (reply?.settings) take_view(reply.settings);
      return t('saved');
    });

  const test_trigger = () =>
    run(async () => {
      const reply = await request_json<{ testItemId?: string }>('/api/song-requests/test', { method: 'POST', body: {} });
      return `${t('sr_test_added')} ${reply?.testItemId ?? ''}`;
    });

  // Its own busy flag: a download may take minutes, and the settings stay usable meanwhile.
  const add_link = async () => {
    const url = link.trim();
    if (!url || adding) return;
    set_adding(true);
    set_note(null);
    try {
      const reply = await request_json<{ track?: { title?: unknown } }>('/api/youtube/queue', {
        method: 'POST',
        body: { url, requestedBy: 'Host' },
        timeout_ms: YOUTUBE_ADD_TIMEOUT_MS,
      });
      set_link('');
      set_note({ kind: 'ok', text: `${t('yt_added')} ${typeof reply?.track?.title === 'string' ? reply.track.title : ''}` });
    } catch (error) {
      set_note({ kind: 'error', text: error instanceof Error && error.message === YOUTUBE_BUSY ? t('yt_busy') : error_text(error) });
    } finally {
      set_adding(false);
    }
  };

  const update = (change: Partial<SettingsForm>) => set_form((current) => ({ ...current, ...change }));

  return (
    <div class="song-request-settings editor-form">
      <h2>{t('song_requests')}</h2>
      {note && <div class={`banner ${note.kind === 'error' ? 'error' : 'ok'}`}>{note.text}</div>}
      <label class="check">
        <input type="checkbox" checked={form.enabled} onChange={(e) => update({ enabled: (e.currentTarget as HTMLInputElement).checked })} />
        <span>{t('sr_enabled')}</span>
      </label>
      <label>
        <span>{t('sr_prefixes')}</span>
        <input value={form.prefixes} onInput={(e) => update({ prefixes: (e.currentTarget as HTMLInputElement).value })} />
      </label>
      <label class="check">
        <input type="checkbox" checked={form.smartAiEnabled} onChange={(e) => update({ smartAiEnabled: (e.currentTarget as HTMLInputElement).checked })} />
        <span>{t('sr_smart_ai')}</span>
      </label>
      <label>
        <span>
          {t('sr_api_key')} {view?.hasApiKey ? <code class="masked-key">{view.maskedApiKey}</code> : null}
        </span>
        <input
          type="password"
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
      <label>
        <span>{t('sr_theme')}</span>
        <select value={form.theme} onChange={(e) => update({ theme: (e.currentTarget as HTMLSelectElement).value })}>
          <option value="karaoke-queue">karaoke-queue</option>
          <option value="vanto-playlist">vanto-playlist</option>
        </select>
      </label>
      <label>
        <span>{t('sr_overlay_title')}</span>
        <input value={form.overlayTitle} maxLength={60} onInput={(e) => update({ overlayTitle: (e.currentTarget as HTMLInputElement).value })} />
      </label>
      <label>
        <span>{t('sr_visible_count')}</span>
        <input
          type="number"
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
      <div class="row">
        <button class="button" disabled={busy} onClick={() => save(false)}>
          {t('save')}
        </button>
        <button class="button secondary" disabled={busy} onClick={() => save(true)}>
          {t('sr_save_test')}
        </button>
        <button class="button secondary push-right" disabled={busy} onClick={test_trigger}>
          {t('sr_test_trigger')}
        </button>
      </div>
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
    </div>
  );
}
