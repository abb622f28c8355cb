// The native side as the pages reach it: commands through the shell's bridge inside a window
// of the shell, HTTP to the overlay server everywhere else (and as the live routes' first choice).
import { ApiError, query, request_json, set_reported_loopback_origin } from './api';
import { in_shell, invoke } from './bridge';
import type { JoinsReply, MessagesReply, StateDocument, TikTokStatus } from './types';
import { browser_source_base, type LocalDomainStatus } from './origin';
import { translate } from './i18n';

/**
 * Inside the shell a failed HTTP call of a live route is answered by the command of the same name,
 * which also gives the failure's text. A call that timed out may still be running on the server,
 * so it is not repeated.
 */
async function http_or_command<T>(http: () => Promise<T>, command: string, args: Record<string, unknown>): Promise<T> {
  try {
    return await http();
  } catch (error) {
    if (!in_shell() || !(error instanceof ApiError) || error.message === 'timeout') throw error;
    return invoke<T>(command, args);
  }
}

export async function load_state(sid: string): Promise<StateDocument> {
  const value = in_shell()
    ? await invoke<unknown>('get_app_state', { sessionId: sid })
    : await request_json<unknown>(`/api/state${query({ sid })}`);
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as StateDocument) : {};
}

export async function save_state(sid: string, document: StateDocument): Promise<void> {
  if (in_shell()) {
    await invoke('save_app_state', { sessionId: sid, stateValue: document });
    return;
  }
  await request_json(`/api/state${query({ sid })}`, { method: 'PUT', body: document });
}

export function tiktok_status(): Promise<TikTokStatus> {
  return http_or_command(() => request_json<TikTokStatus>('/api/tiktok/status'), 'get_tiktok_status', {});
}

export function tiktok_messages(since: number, events?: string[]): Promise<MessagesReply> {
  const path = `/api/tiktok/messages${query({ since, events: events?.join(',') })}`;
  const args: Record<string, unknown> = { since };
  if (events) args.events = events;
  return http_or_command(() => request_json<MessagesReply>(path), 'get_tiktok_messages', args);
}

export function tiktok_joins(since: number): Promise<JoinsReply> {
  return http_or_command(() => request_json<JoinsReply>(`/api/tiktok/joins${query({ since })}`), 'get_tiktok_joins', { since });
}

export function tiktok_connect(username: string): Promise<unknown> {
  return http_or_command(
    () => request_json('/api/tiktok/connect', { method: 'POST', body: { username }, timeout_ms: 45_000 }),
    'connect_tiktok',
    { username },
  );
}

export function tiktok_disconnect(): Promise<unknown> {
  return http_or_command(() => request_json('/api/tiktok/disconnect', { method: 'POST', body: {} }), 'disconnect_tiktok', {});
}

export function tiktok_test(target: string, options: Record<string, unknown> = {}): Promise<unknown> {
  const body = { ...options, target };
  return http_or_command(() => request_json('/api/tiktok/test', { method: 'POST', body }), 'push_tiktok_test_event', {
    target,
    options: body,
  });
}

export function tiktok_clear(): Promise<unknown> {
  return http_or_command(() => request_json('/api/tiktok/clear', { method: 'POST', body: {} }), 'clear_tiktok_messages', {});
}

export function tiktok_highlight(seq: number, message: unknown): Promise<{ ok?: boolean }> {
  return http_or_command(
    () => request_json<{ ok?: boolean }>('/api/tiktok/highlight', { method: 'POST', body: { seq, message } }),
    'highlight_tiktok_message',
    { seq, message },
  );
}

export interface LeaseReply {
  canPlay?: boolean;
  ownerClientType?: string;
}

export function claim_audio_lease(client_id: string, client_type: 'dialog' | 'url' | 'main'): Promise<LeaseReply> {
  return request_json<LeaseReply>('/api/dock/audio-lease', {
    method: 'POST',
    body: { clientId: client_id, clientType: client_type },
  });
}

export function release_audio_lease(client_id: string): void {
  request_json('/api/dock/audio-lease/release', { method: 'POST', body: { clientId: client_id } }).catch(() => {});
}

export interface OverlayConfigReply {
  ok?: boolean;
  config?: unknown;
  cfg?: string;
}

export function get_overlay_config(sid: string, overlay_id: string, cfg: string): Promise<OverlayConfigReply> {
  return request_json<OverlayConfigReply>(`/api/overlay/config${query({ sid, overlayId: overlay_id, cfg })}`);
}

export function put_overlay_config(sid: string, overlay_id: string, cfg: string, config: unknown): Promise<OverlayConfigReply> {
  return request_json<OverlayConfigReply>('/api/overlay/config', {
    method: 'PUT',
    body: { sid, overlayId: overlay_id, cfg, config },
  });
}

/** Base of the browser-source addresses; inside the shell it also tells the API where the server is. */
export async function local_domain_base(): Promise<string> {
  if (!in_shell()) return window.location.protocol.startsWith('http') ? window.location.origin : browser_source_base(null);
  try {
    const status = await invoke<LocalDomainStatus>('get_local_domain_status');
    if (typeof status?.fallbackOrigin === 'string') set_reported_loopback_origin(status.fallbackOrigin.trim());
    return browser_source_base(status);
  } catch {
    return browser_source_base(null);
  }
}

export interface UploadedAsset {
  fileName: string;
  sourcePath: string;
}

export async function upload_static_asset(sid: string, item_id: string, file: File): Promise<UploadedAsset> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let binary = '';
  for (let offset = 0; offset < bytes.length; offset += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(offset, offset + 0x8000));
  }
  const reply = await invoke<{ file_name?: string; source_path?: string }>('upload_asset', {
    input: { session_id: sid, item_id, kind: 'static-overlay', bytes_base64: btoa(binary), filename: file.name },
  });
  return { fileName: reply.file_name ?? '', sourcePath: reply.source_path ?? '' };
}

export async function check_update(current_version: string): Promise<Record<string, unknown> | null> {
  try {
    if (in_shell()) return await invoke<Record<string, unknown>>('check_app_update', { currentVersion: current_version });
    return await request_json<Record<string, unknown>>(`/api/releases/latest${query({ currentVersion: current_version })}`);
  } catch {
    return null;
  }
}

export async function open_external(url: string): Promise<void> {
  if (in_shell()) {
    await invoke('open_external_url', { url });
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}

/**
 * How long a YouTube addition may take on the server: the metadata run (up to 120 s), the audio
 * download (up to 600 s) and the thumbnail, with room to spare. Giving up sooner showed "timeout"
 * while the server went on and queued the track.
 */
export const YOUTUBE_ADD_TIMEOUT_MS = 750_000;

/** The server's answer when enough YouTube additions are under way; the page may try again shortly. */
export const YOUTUBE_BUSY = 'youtube-busy';

/**
 * A chat trigger tried against the YouTube queue. The same call while the first is still under
 * way shares its answer on the server, so a retry never queues the track twice.
 */
/** The log line for a finished trigger test: the queued title, or nothing when the comment did not match. */
export function youtube_done_line(reply: unknown): string | null {
  const track = reply && typeof reply === 'object' ? (reply as { track?: { title?: unknown } }).track : undefined;
  if (!track || typeof track !== 'object') return null;
  return `✓ ${translate('yt_added')} ${typeof track.title === 'string' ? track.title : ''}`.trimEnd();
}

export function youtube_test_comment(comment: string, requested_by: string, command_prefix: string): Promise<unknown> {
  return request_json('/api/youtube/test-comment', {
    method: 'POST',
    body: { comment, requestedBy: requested_by, commandPrefix: command_prefix },
    timeout_ms: YOUTUBE_ADD_TIMEOUT_MS,
  });
}

export interface SettingsStatus {
  sessionId?: string;
  appState?: { exists?: boolean };
  account?: { clientUuid?: string };
}

/** How the installation stores the session's dashboard document; the frame asks without a session. */
export async function settings_status(sid?: string): Promise<SettingsStatus | null> {
  try {
    if (in_shell()) return await invoke<SettingsStatus>('get_settings_status', sid === undefined ? {} : { sessionId: sid });
    return await request_json<SettingsStatus>(`/api/settings/status${query({ sid })}`);
  } catch {
    return null;
  }
}
