// The song-request section's state: the settings form against the server's settings, and the
// YouTube link that is added to the play queue. Each keeps its own note, shown beside the control
// that it is about.
import { useEffect, useState } from 'preact/hooks';
import { request_json } from '../lib/api';
import { SONG_SETTINGS, SONG_SETTINGS_CHANGE, SONG_TEST_REPLY, TRACK_ADDED_REPLY } from '../lib/replies';
import { YOUTUBE_ADD_TIMEOUT_MS, YOUTUBE_BUSY } from '../lib/services';
import { form_from_view, settings_body, type SettingsForm } from '../lib/song-requests';
import type { SongSettings } from '../lib/types';
import { failure_text, type TextKey } from '../lib/i18n';
import { OVERLAY_AUDIO, read_playback_mode } from '../lib/playback-mode';
import { read_until_answered } from '../lib/read-again';

// A save that tests the key waits for the classifier, which may take up to its own time limit.
const TEST_SAVE_TIMEOUT_MS = 40_000;

export interface Note {
  kind: 'ok' | 'error';
  text: string;
}

/** Where a note of the settings shows: over the form (its loading), by the key's removal, or under the buttons. */
export type SettingsNotePlace = 'load' | 'key' | 'actions';


export function use_song_settings(t: (key: TextKey) => string) {
  const [note, set_note] = useState<(Note & { at: SettingsNotePlace }) | null>(null);
  const [view, set_view] = useState<SongSettings | null>(null);
  const [form, set_form] = useState<SettingsForm>(form_from_view(null));
  const [typed_key, set_typed_key] = useState('');
  const [busy, set_busy] = useState(false);

  const take_view = (next: SongSettings) => {
    set_view(next);
    set_form(form_from_view(next));
  };

  // The form stays closed until the stored settings are in (`view`): a save before that would
  // store the defaults over them, and a late answer would take back what was typed meanwhile. A
  // failed read says so over the form and is asked again until it answers.
  useEffect(() => {
    let gone = false;
    read_until_answered(
      () => request_json('/api/song-requests/settings', SONG_SETTINGS),
      (_, error) => set_note({ kind: 'error', text: failure_text('failed_load', error), at: 'load' }),
      () => gone,
    )
      .then((stored) => {
        take_view(stored);
        set_note((current) => (current?.at === 'load' ? null : current));
      })
      .catch(() => {});
    return () => {
      gone = true;
    };
  }, []);

  const run = async (work: () => Promise<string>, at: SettingsNotePlace = 'actions') => {
    set_busy(true);
    set_note(null);
    try {
      set_note({ kind: 'ok', text: await work(), at });
    } catch (error) {
      set_note({ kind: 'error', text: failure_text('failed_song_request', error), at });
    } finally {
      set_busy(false);
    }
  };

  const save = (test_connection: boolean) =>
    run(async () => {
      const reply = await request_json('/api/song-requests/settings', SONG_SETTINGS_CHANGE, {
        method: 'PUT',
        body: settings_body(form, typed_key, test_connection),
        ...(test_connection ? { timeout_ms: TEST_SAVE_TIMEOUT_MS } : {}),
      });
      take_view(reply.settings);
      set_typed_key('');
      return t('saved');
    });

  const clear_key = () =>
    run(async () => {
      take_view((await request_json('/api/song-requests/settings', SONG_SETTINGS_CHANGE, { method: 'DELETE' })).settings);
      return t('saved');
    }, 'key');

  const test_trigger = () =>
    run(async () => {
      const reply = await request_json('/api/song-requests/test', SONG_TEST_REPLY, { method: 'POST', body: {} });
      return `${t('sr_test_added')} ${reply.testItemId ?? ''}`;
    });

  const update = (change: Partial<SettingsForm>) => set_form((current) => ({ ...current, ...change }));

  return { note, view, form, update, typed_key, set_typed_key, busy, save, clear_key, test_trigger };
}

/** The link field; its own busy flag, since a download may take minutes and the settings stay usable meanwhile. */
export function use_youtube_link(t: (key: TextKey) => string) {
  const [note, set_note] = useState<Note | null>(null);
  const [link, set_link] = useState('');
  const [adding, set_adding] = useState(false);
  const add_link = async () => {
    const url = link.trim();
    if (!url || adding) return;
    set_adding(true);
    set_note(null);
    try {
      const reply = await request_json('/api/youtube/queue', TRACK_ADDED_REPLY, {
        method: 'POST',
        // The queue keeps the chosen player's mode for a track that waits behind the current one.
        body: { url, requestedBy: 'Host', playbackMode: await read_playback_mode().catch(() => OVERLAY_AUDIO) },
        timeout_ms: YOUTUBE_ADD_TIMEOUT_MS,
      });
      set_link('');
      set_note({ kind: 'ok', text: `${t('yt_added')} ${reply.track?.title ?? ''}` });
    } catch (error) {
      set_note({ kind: 'error', text: error instanceof Error && error.message === YOUTUBE_BUSY ? t('yt_busy') : failure_text('failed_youtube', error) });
    } finally {
      set_adding(false);
    }
  };
  return { note, link, set_link, adding, add_link };
}
