// The native side as the pages reach it: commands through the shell's bridge inside a window
// of the shell, HTTP to the overlay server everywhere else (and as the live routes' first choice).
import { ApiError, query, request_json, set_reported_loopback_origin } from './api';
import { in_shell, invoke } from './bridge';
import type { ConnectReply, DisconnectReply, HighlightReply, JoinsReply, LeaseReply, MessagesReply, OverlayConfigReply, SettingsStatus, StateDocument, TikTokStatus, TrackAddedReply } from './types';
import {
  CONNECT_REPLY,
  DISCONNECT_REPLY,
  DOMAIN_STATUS,
  HIGHLIGHT_REPLY,
  IGNORED,
  JOINS_REPLY,
  LEASE_REPLY,
  MESSAGES_REPLY,
  OVERLAY_CONFIG_REPLY,
  SETTINGS_STATUS,
  STATE_KEPT_REPLY,
  STATE_PATCH_REPLY,
  TEST_EVENT_REPLY,
  TIKTOK_STATUS,
  TRACK_ADDED_REPLY,
  UPLOADED_ASSET,
} from './replies';
import { either, nullable, text, type Shape } from './shape';
import { read_base64, upload_in_pieces } from './upload-pieces';
import { browser_source_base, browser_source_base_of_page } from './origin';
import { translate } from './i18n';
import { TestEventNotStored } from './test-events';
import type { KeptReport, PatchAnswer, PatchRequest } from './document-writer';

/**
 * Inside the shell a failed HTTP call of a live route is answered by the command of the same name,
 * which also gives the failure's text. A call that timed out may still be running on the server,
 * so it is not repeated.
 */
async function http_or_command<T>(http: (shape: Shape<T>) => Promise<T>, shape: Shape<T>, command: string, args: Record<string, unknown>): Promise<T> {
  try {
    return await http(shape);
  } catch (error) {
    if (!in_shell() || !(error instanceof ApiError) || error.message === 'timeout') throw error;
    return invoke(command, shape, args);
  }
}

/** The program's refusal of a patch older than one it took from the same page. */
export const STATE_SUPERSEDED = 'state-older-than-stored';

/** The program's refusal of a change that would make the stored document larger than its reads take: sent again, it is refused again. */
export const DOCUMENT_TOO_LARGE = 'document-too-large';

/** The program's refusal of a change to a stored document it cannot read (409): sent again, it is refused again. */
export const STORED_DOCUMENT_UNREADABLE = 'stored-document-unreadable';

export async function load_state(sid: string): Promise<StateDocument> {
  const value = in_shell()
    ? await invoke('get_app_state', IGNORED, { sessionId: sid })
    : await request_json(`/api/state${query({ sid })}`, IGNORED);
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as StateDocument) : {};
}

/**
 * Sends a patch of the dashboard document (see document-writer.ts). A patch sent while the page
 * goes (`leaving`) is a request to the overlay server that outlives the page, in the shell too:
 * the bridge answers through the page's own messages, which end with it.
 */
export async function patch_state(sid: string, request: PatchRequest, leaving = false): Promise<PatchAnswer> {
  const reply =
    in_shell() && !leaving
      ? await invoke('patch_app_state', STATE_PATCH_REPLY, { sessionId: sid, ...request })
      : await request_json(`/api/state${query({ sid })}`, STATE_PATCH_REPLY, { method: 'PATCH', body: request, keepalive: leaving });
  // The records this patch changed that were removed on another page: their change was not stored.
  const dropped = reply.dropped?.map((each) => ({ list: each.list, id: each.id, seq: each.seq ?? request.seq }));
  const refused = reply.refused;
  if (reply.stored) return { outcome: 'stored', dropped, refused };
  // An older program kept a change only while another program held the database, and said no more.
  return { outcome: reply.held === false ? 'kept' : 'held', dropped, refused };
}

/**
 * How many changes of the session the program took and still keeps for the database, why they
 * wait, and the records whose change it dropped from this page's (`page`) changes once stored.
 */
export async function state_kept(sid: string, page: string): Promise<KeptReport> {
  const reply = in_shell()
    ? await invoke('get_app_state_kept', STATE_KEPT_REPLY, { sessionId: sid, page })
    : await request_json(`/api/state/kept${query({ sid, page })}`, STATE_KEPT_REPLY);
  return reply;
}

export function tiktok_status(): Promise<TikTokStatus> {
  return http_or_command((shape) => request_json('/api/tiktok/status', shape), TIKTOK_STATUS, 'get_tiktok_status', {});
}

export function tiktok_messages(since: number, events?: string[]): Promise<MessagesReply> {
  const path = `/api/tiktok/messages${query({ since, events: events?.join(',') })}`;
  const args: Record<string, unknown> = { since };
  if (events) args['events'] = events;
  return http_or_command((shape) => request_json(path, shape), MESSAGES_REPLY, 'get_tiktok_messages', args);
}

export function tiktok_joins(since: number): Promise<JoinsReply> {
  return http_or_command((shape) => request_json(`/api/tiktok/joins${query({ since })}`, shape), JOINS_REPLY, 'get_tiktok_joins', { since });
}

export function tiktok_connect(username: string): Promise<ConnectReply> {
  return http_or_command(
    (shape) => request_json('/api/tiktok/connect', shape, { method: 'POST', body: { username }, timeout_ms: 45_000 }),
    CONNECT_REPLY,
    'connect_tiktok',
    { username },
  );
}

// The route wraps the status it left in {"ok": true, "status": …}; the command answers the status itself.
const DISCONNECTED: Shape<DisconnectReply | TikTokStatus> = either(DISCONNECT_REPLY, TIKTOK_STATUS);

export async function tiktok_disconnect(): Promise<TikTokStatus> {
  const reply = await http_or_command((shape) => request_json('/api/tiktok/disconnect', shape, { method: 'POST', body: {} }), DISCONNECTED, 'disconnect_tiktok', {});
  return 'isConnected' in reply ? reply : reply.status;
}

/** Sends a test event; rejects with TestEventNotStored when the overlays have it but the database does not. */
export async function tiktok_test(target: string, options: Record<string, unknown> = {}): Promise<void> {
  const body = { ...options, target };
  const reply = await http_or_command((shape) => request_json('/api/tiktok/test', shape, { method: 'POST', body }), TEST_EVENT_REPLY, 'push_tiktok_test_event', {
    target,
    options: body,
  });
  if (!reply.ok) throw new TestEventNotStored(reply.message || reply.error || '', reply.error ?? '');
}

export function tiktok_clear(): Promise<unknown> {
  return http_or_command((shape) => request_json('/api/tiktok/clear', shape, { method: 'POST', body: {} }), IGNORED, 'clear_tiktok_messages', {});
}

export function tiktok_highlight(seq: number, message: unknown): Promise<HighlightReply> {
  return http_or_command(
    (shape) => request_json('/api/tiktok/highlight', shape, { method: 'POST', body: { seq, message } }),
    HIGHLIGHT_REPLY,
    'highlight_tiktok_message',
    { seq, message },
  );
}

export function claim_audio_lease(client_id: string, client_type: 'dialog' | 'url' | 'main'): Promise<LeaseReply> {
  return request_json('/api/dock/audio-lease', LEASE_REPLY, {
    method: 'POST',
    body: { clientId: client_id, clientType: client_type },
  });
}

export function release_audio_lease(client_id: string): void {
  request_json('/api/dock/audio-lease/release', IGNORED, { method: 'POST', body: { clientId: client_id } }).catch(() => {});
}

export function get_overlay_config(sid: string, overlay_id: string, cfg: string): Promise<OverlayConfigReply> {
  return request_json(`/api/overlay/config${query({ sid, overlayId: overlay_id, cfg })}`, OVERLAY_CONFIG_REPLY);
}

export function put_overlay_config(sid: string, overlay_id: string, cfg: string, config: unknown): Promise<OverlayConfigReply> {
  return request_json('/api/overlay/config', OVERLAY_CONFIG_REPLY, {
    method: 'PUT',
    body: { sid, overlayId: overlay_id, cfg, config },
  });
}

/** Base of the browser-source addresses; inside the shell it also tells the API where the server is. */
export async function local_domain_base(): Promise<string> {
  if (!in_shell()) return browser_source_base_of_page(window.location);
  try {
    const status = await invoke('get_local_domain_status', DOMAIN_STATUS);
    set_reported_loopback_origin(status.fallbackOrigin.trim());
    return browser_source_base(status);
  } catch {
    return browser_source_base(null);
  }
}

export interface UploadedAsset {
  fileName: string;
  sourcePath: string;
}

/** Sends a picked file to the desktop program in pieces; it writes the file under its assets folder by kind. */
export async function upload_asset_file(sid: string, item_id: string, kind: string, file: File, on_progress?: (percent: number) => void): Promise<UploadedAsset> {
  const reply = await upload_in_pieces(
    file.size,
    {
      begin: () => invoke('begin_asset_upload', text, { sessionId: sid, itemId: item_id, kind, filename: file.name, size: file.size }),
      read: (start, end) => read_base64(file, start, end),
      send: (upload_id, offset, bytes_base64) => invoke('send_asset_piece', nullable(UPLOADED_ASSET), { uploadId: upload_id, offset, bytesBase64: bytes_base64 }),
      cancel: (upload_id) => invoke('cancel_asset_upload', IGNORED, { uploadId: upload_id }),
      cancel_leaving: (upload_id) => {
        request_json('/api/asset-uploads/cancel', IGNORED, { method: 'POST', body: { uploadId: upload_id }, keepalive: true }).catch(() => {});
      },
    },
    on_progress,
  );
  return { fileName: reply.file_name, sourcePath: reply.source_path };
}

export function upload_static_asset(sid: string, item_id: string, file: File): Promise<UploadedAsset> {
  return upload_asset_file(sid, item_id, 'static-overlay', file);
}

export async function check_update(current_version: string): Promise<Record<string, unknown> | null> {
  try {
    const reply = in_shell()
      ? await invoke('check_app_update', IGNORED, { currentVersion: current_version })
      : await request_json(`/api/releases/latest${query({ currentVersion: current_version })}`, IGNORED);
    return reply && typeof reply === 'object' && !Array.isArray(reply) ? (reply as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export async function open_external(url: string): Promise<void> {
  if (in_shell()) {
    await invoke('open_external_url', IGNORED, { url });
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
export function youtube_done_line(reply: { ok?: boolean; skipped?: string; state?: unknown; track?: { title: string } | undefined } | null): string | null {
  if (!reply?.track) return null;
  return `✓ ${translate('yt_added')} ${reply.track.title}`.trimEnd();
}

export function youtube_test_comment(comment: string, requested_by: string, command_prefix: string): Promise<TrackAddedReply> {
  return request_json('/api/youtube/test-comment', TRACK_ADDED_REPLY, {
    method: 'POST',
    body: { comment, requestedBy: requested_by, commandPrefix: command_prefix },
    timeout_ms: YOUTUBE_ADD_TIMEOUT_MS,
  });
}

/** How the installation stores the session's dashboard document; the frame asks without a session. */
export async function settings_status(sid?: string): Promise<SettingsStatus | null> {
  try {
    if (in_shell()) return await invoke('get_settings_status', SETTINGS_STATUS, sid === undefined ? {} : { sessionId: sid });
    return await request_json(`/api/settings/status${query({ sid })}`, SETTINGS_STATUS);
  } catch {
    return null;
  }
}
