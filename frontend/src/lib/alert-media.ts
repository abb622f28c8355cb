// A streamer's own sound and picture (or animation) for an alert overlay: which overlays take
// them, which files are accepted before anything is sent, how an upload is stored in the
// overlay's settings, and how the overlay plays the sound with the built-in one as fallback.
import { upload_asset_file } from './services';
import type { TextKey } from './i18n';
import type { Settings } from './overlays';

export type MediaSlot = 'sound' | 'picture';

/** The overlays that show an alert per event and so take a sound and a picture of their own. */
export const ALERT_MEDIA_OVERLAYS = ['follow-alert', 'gift-alert', 'like-alert', 'superfan-overlay', 'absen-heart-me', 'join-info'];

/** The desktop program refuses larger files; the page says so before reading the file. */
export const ALERT_MEDIA_LIMIT_BYTES = 50 * 1024 * 1024;
export const ALERT_MEDIA_LIMIT_TEXT = '50 MiB';

export const SOUND_EXTENSIONS = ['mp3', 'wav', 'ogg'];
export const PICTURE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif'];
export const ANIMATION_EXTENSIONS = ['json', 'lottie'];

/** Where the local server answers uploaded files; a setting naming anything else is ignored. */
export const UPLOADS_PATH = '/api/uploads/';

export interface AlertMediaFile {
  /** The file's address on the local server, "/api/uploads/<folder>/<session>/<file>". */
  url: string;
  /** The name the streamer picked, for the editor. */
  name: string;
}

export interface AlertMedia {
  sound: AlertMediaFile | null;
  picture: AlertMediaFile | null;
}

export function extension_of(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

export function accepted_extensions(slot: MediaSlot): string[] {
  return slot === 'sound' ? SOUND_EXTENSIONS : [...PICTURE_EXTENSIONS, ...ANIMATION_EXTENSIONS];
}

/** Why a picked file cannot be uploaded, or null when it can. */
export function refuse_file(slot: MediaSlot, file: { name: string; size: number }): TextKey | null {
  if (!accepted_extensions(slot).includes(extension_of(file.name))) return slot === 'sound' ? 'am_refused_sound_type' : 'am_refused_picture_type';
  if (file.size > ALERT_MEDIA_LIMIT_BYTES) return 'am_refused_size';
  if (file.size === 0) return 'am_refused_empty';
  return null;
}

export function is_animation(url: string): boolean {
  return ANIMATION_EXTENSIONS.includes(extension_of(url));
}

/** Only addresses of uploaded files on the overlay's own server are played or shown. */
export function upload_address(value: unknown): string {
  if (typeof value !== 'string' || !value.startsWith(UPLOADS_PATH)) return '';
  const parts = value.slice(UPLOADS_PATH.length).split('/');
  return parts.length === 3 && parts.every((part) => part !== '' && part !== '.' && part !== '..') ? value : '';
}

/** The address of a written file from the full path the upload answered: its last three parts. */
export function address_of_upload(source_path: string): string {
  const parts = source_path.split(/[\\/]/).filter((part) => part !== '');
  if (parts.length < 3) return '';
  return upload_address(UPLOADS_PATH + parts.slice(-3).map(encodeURIComponent).join('/'));
}

function read_file(value: unknown): AlertMediaFile | null {
  if (!value || typeof value !== 'object') return null;
  const record = value as Record<string, unknown>;
  const url = upload_address(record.url);
  return url ? { url, name: typeof record.name === 'string' ? record.name : '' } : null;
}

export function read_alert_media(settings: Settings): AlertMedia {
  const media = settings.alertMedia && typeof settings.alertMedia === 'object' ? (settings.alertMedia as Record<string, unknown>) : {};
  return { sound: read_file(media.sound), picture: read_file(media.picture) };
}

export function write_alert_media(settings: Settings, slot: MediaSlot, file: AlertMediaFile | null): Settings {
  const media = read_alert_media(settings);
  return { ...settings, alertMedia: { ...media, [slot]: file } };
}

/** Sends the file through the desktop program; the folder is named after the kind of file. */
export async function upload_alert_media(sid: string, overlay_id: string, slot: MediaSlot, file: File, on_progress?: (percent: number) => void): Promise<AlertMediaFile> {
  const kind = slot === 'sound' ? 'sound' : is_animation(file.name) ? 'animation' : 'image';
  const uploaded = await upload_asset_file(sid, overlay_id, kind, file, on_progress);
  const url = address_of_upload(uploaded.sourcePath);
  if (!url) throw new Error(uploaded.sourcePath);
  return { url, name: file.name };
}

// Files that failed once (gone, or not a sound the browser plays) are not asked for again on
// every alert of a four-hour live; the built-in sound plays instead.
const failed_sounds = new Set<string>();

/** Plays a sound once; on_fail runs when the page cannot play the file (not when sound is not yet allowed). */
export function play_once(url: string, volume: number, on_fail: () => void): void {
  const audio = new Audio(url);
  audio.volume = volume;
  let failed = false;
  const fail = () => {
    if (failed) return;
    failed = true;
    on_fail();
  };
  audio.addEventListener('error', fail, { once: true });
  audio.play().catch((error: unknown) => {
    // A page not yet allowed to play sound plays neither file; only a broken file falls back.
    const name = error instanceof Error ? error.name : '';
    if (name !== 'NotAllowedError' && name !== 'AbortError') fail();
  });
}

/** Plays the streamer's sound, or the built-in one when none is set or it cannot be played. */
export function play_alert_sound(custom: string, builtin: string | undefined, volume: number): void {
  const fallback = () => {
    if (builtin) play_once(builtin, volume, () => {});
  };
  if (!custom || failed_sounds.has(custom)) {
    fallback();
    return;
  }
  play_once(custom, volume, () => {
    failed_sounds.add(custom);
    fallback();
  });
}

// A sound that decodes reaches "canplay" within moments from the local server; one that does not
// fires "error". A page that says neither within this time is not taken to have failed.
const SOUND_CHECK_LIMIT_MS = 20_000;

/**
 * Whether this page can decode the sound at the address, as the overlay will try to: loads it
 * into an audio element that never plays. Resolves false only on the element's error; an abort
 * ends the check early and lets go of the file.
 */
export function sound_decodes(url: string, signal?: AbortSignal, limit_ms = SOUND_CHECK_LIMIT_MS): Promise<boolean> {
  return new Promise((resolve) => {
    const audio = new Audio();
    let settled = false;
    const settle = (decodes: boolean) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      audio.removeEventListener('canplay', on_ready);
      audio.removeEventListener('error', on_error);
      // Lets go of the file and of the decoder.
      audio.removeAttribute('src');
      audio.load();
      resolve(decodes);
    };
    const on_ready = () => settle(true);
    const on_error = () => settle(false);
    const timer = setTimeout(() => settle(true), limit_ms);
    signal?.addEventListener('abort', on_ready, { once: true });
    audio.addEventListener('canplay', on_ready);
    audio.addEventListener('error', on_error);
    audio.preload = 'auto';
    audio.src = url;
    audio.load();
  });
}
