// Where the queue is managed, the streamer chooses which page plays its audio.
import { useEffect, useState } from 'preact/hooks';
import { MAIN_APP_AUDIO, OVERLAY_AUDIO, PLAYBACK_MODE_EVENT, normalize_playback_mode, read_playback_mode, write_playback_mode, type PlaybackMode } from '../lib/playback-mode';
import { failure_text } from '../lib/i18n';
import { use_text } from './i18n-hook';

export function PlaybackModeChoice() {
  const { t } = use_text();
  const [mode, set_mode] = useState<PlaybackMode | null>(null);
  const [note, set_note] = useState('');
  useEffect(() => {
    read_playback_mode()
      .then(set_mode)
      .catch(() => set_mode(OVERLAY_AUDIO));
    const on_mode = (event: Event) => set_mode(normalize_playback_mode((event as CustomEvent).detail));
    window.addEventListener(PLAYBACK_MODE_EVENT, on_mode);
    return () => window.removeEventListener(PLAYBACK_MODE_EVENT, on_mode);
  }, []);
  return (
    <label class="playback-mode">
      <span>{t('yt_mode')}</span>
      <select
        value={mode ?? OVERLAY_AUDIO}
        disabled={mode === null}
        onChange={(event) => {
          const chosen = normalize_playback_mode((event.currentTarget as HTMLSelectElement).value);
          set_note('');
          write_playback_mode(chosen)
            .then(() => set_mode(chosen))
            .catch((error) => set_note(failure_text('save_failed', error)));
        }}
      >
        <option value={OVERLAY_AUDIO}>{t('yt_mode_overlay')}</option>
        <option value={MAIN_APP_AUDIO}>{t('yt_mode_main')}</option>
      </select>
      {note && <span class="banner error">{note}</span>}
    </label>
  );
}
