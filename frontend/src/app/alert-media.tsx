// The sound and the picture or animation of an alert overlay: shows what is set (or that the
// built-in one plays), what may be uploaded before a file is picked, uploads through the
// desktop program, and tells why a file was refused or does not play.
import { useEffect, useRef, useState } from 'preact/hooks';
import wasm_url from '@lottiefiles/dotlottie-web/dotlottie-player.wasm?url';
import { in_shell } from '../lib/bridge';
import { api_url } from '../lib/api';
import {
  ALERT_MEDIA_LIMIT_TEXT,
  ALERT_MEDIA_OVERLAYS,
  accepted_extensions,
  is_animation,
  play_once,
  read_alert_media,
  refuse_file,
  sound_decodes,
  upload_alert_media,
  type AlertMediaFile,
  type MediaSlot,
} from '../lib/alert-media';
import type { OverlayEntry, Settings } from '../lib/overlays';
import { DEFAULT_SESSION_ID } from '../lib/session';
import { failure_text } from '../lib/i18n';
import { use_text } from '../ui/i18n-hook';
import { FileButton } from '../ui/file-button';

/**
 * on_change names the slot and its new file; the owner merges that into its settings as they are
 * when the change arrives (an upload may end long after it began, beside other edits). on_upload
 * says when an upload begins and ends, after its on_change.
 */
export function AlertMediaEditor({
  entry,
  draft,
  on_change,
  on_upload,
}: {
  entry: OverlayEntry;
  draft: Settings;
  on_change: (slot: MediaSlot, file: AlertMediaFile | null) => void;
  on_upload: (running: boolean) => void;
}) {
  const { t } = use_text();
  if (!ALERT_MEDIA_OVERLAYS.includes(entry.id)) return null;
  const media = read_alert_media(draft);
  return (
    // A group of its own rather than a fieldset: WebKit sizes a fieldset first with its legend
    // counted twice and corrects it only at a later layout (a field taking the focus), which
    // moved everything under it.
    <div class="alert-media" role="group" aria-labelledby={`alert-media-title-${entry.id}`}>
      <div class="alert-media-title" id={`alert-media-title-${entry.id}`}>
        {t('am_title')}
      </div>
      {!in_shell() && <div class="banner warn">{t('upload_only_in_app')}</div>}
      <MediaSlotEditor slot="sound" entry={entry} file={media.sound} on_pick={(file) => on_change('sound', file)} on_upload={on_upload} />
      <MediaSlotEditor slot="picture" entry={entry} file={media.picture} on_pick={(file) => on_change('picture', file)} on_upload={on_upload} />
    </div>
  );
}

function MediaSlotEditor({
  slot,
  entry,
  file,
  on_pick,
  on_upload,
}: {
  slot: MediaSlot;
  entry: OverlayEntry;
  file: AlertMediaFile | null;
  on_pick: (file: AlertMediaFile | null) => void;
  on_upload: (running: boolean) => void;
}) {
  const { t } = use_text();
  const [note, set_note] = useState('');
  const [busy, set_busy] = useState(false);
  // The share of the picked file sent so far, while it goes up.
  const [progress, set_progress] = useState<number | null>(null);
  const extensions = accepted_extensions(slot);
  const unplayable = use_unplayable_sound(slot === 'sound' && file ? file.url : '');
  const pick = async (picked: File | undefined) => {
    if (!picked) return;
    const refused = refuse_file(slot, picked);
    if (refused) {
      set_note(`${picked.name}: ${t(refused)}`);
      return;
    }
    set_note('');
    set_busy(true);
    set_progress(0);
    on_upload(true);
    try {
      on_pick(await upload_alert_media(DEFAULT_SESSION_ID, entry.id, slot, picked, set_progress));
    } catch (error) {
      set_note(`${picked.name}: ${failure_text('failed_upload', error)}`);
    } finally {
      set_busy(false);
      set_progress(null);
      on_upload(false);
    }
  };
  return (
    <div class={`alert-media-slot alert-media-${slot}`}>
      <div class="row">
        <span class="alert-media-label">{t(slot === 'sound' ? 'am_sound' : 'am_picture')}</span>
        <span class="alert-media-current">{file ? file.name || file.url.split('/').pop() : t('am_builtin')}</span>
        {slot === 'sound' && file && (
          <button class="button small secondary" onClick={() => play_once(api_url(file.url), 0.7, () => unplayable.set(true))}>
            {t('am_listen')}
          </button>
        )}
        {file && (
          <button class="button small ghost alert-media-clear" onClick={() => on_pick(null)}>
            {t('am_clear')}
          </button>
        )}
      </div>
      {unplayable.value && <div class="banner warn alert-media-broken">{t('am_sound_broken')}</div>}
      {in_shell() && (
        <FileButton disabled={busy} accept={extensions.map((extension) => `.${extension}`).join(',')} on_file={pick} />
      )}
      {progress !== null && (
        <div class="muted small alert-media-progress" role="status">
          {t('am_uploading')} {progress}%
        </div>
      )}
      {note && <div class="banner error alert-media-note">{note}</div>}
      <div class="muted small alert-media-rules">
        {extensions.join(', ')} · {t('am_limit')} {ALERT_MEDIA_LIMIT_TEXT}
      </div>
      {slot === 'picture' && file && <PictureCheck url={file.url} />}
    </div>
  );
}

/**
 * Whether the chosen sound fails to decode in this page, checked as soon as it is shown (a new
 * upload or one set before) and again when "Dengarkan" cannot play it. The file stays chosen: the
 * overlay plays the built-in sound in its place, and the editor says so.
 */
function use_unplayable_sound(url: string): { value: boolean; set: (value: boolean) => void } {
  const [value, set] = useState(false);
  useEffect(() => {
    set(false);
    if (!url) return;
    const stop = new AbortController();
    sound_decodes(api_url(url), stop.signal).then((decodes) => !stop.signal.aborted && set(!decodes));
    return () => stop.abort();
  }, [url]);
  return { value, set };
}

/** Loads the chosen picture or animation as the overlay will, and says so when it cannot be shown. */
function PictureCheck({ url }: { url: string }) {
  const { t } = use_text();
  const [failed, set_failed] = useState(false);
  const canvas = useRef<HTMLCanvasElement>(null);
  const animation = is_animation(url);
  useEffect(() => {
    set_failed(false);
    if (!animation) return;
    let gone = false;
    let player: { destroy(): void } | null = null;
    import('@lottiefiles/dotlottie-web')
      .then(({ DotLottie }) => {
        if (gone || !canvas.current) return;
        DotLottie.setWasmUrl(wasm_url);
        const created = new DotLottie({ canvas: canvas.current, src: api_url(url), autoplay: true, loop: true });
        created.addEventListener('loadError', () => !gone && set_failed(true));
        player = created;
      })
      .catch(() => !gone && set_failed(true));
    return () => {
      gone = true;
      player?.destroy();
    };
  }, [url]);
  return (
    <div class="alert-media-preview">
      {animation ? (
        <canvas ref={canvas} width={96} height={96} hidden={failed} />
      ) : (
        <img src={api_url(url)} alt="" width={96} height={96} hidden={failed} onError={() => set_failed(true)} onLoad={() => set_failed(false)} />
      )}
      {failed && <div class="banner warn alert-media-broken">{t(animation ? 'am_animation_broken' : 'am_picture_broken')}</div>}
    </div>
  );
}
