// Which dashboard session a page belongs to, and the query values every overlay reads.

/** The front end's fixed default session; it has the same form as any session id. */
export const DEFAULT_SESSION_ID = 'ses_7a4e0c1d9b3f5a2e6c80';

const SESSION_ID_FORM = /^ses_[0-9a-f]{20}$/;

/** A "sid" that is not "ses_" and 20 lower-case hex digits stands for the default session. */
export function resolve_session_id(raw: string | null | undefined): string {
  return raw != null && SESSION_ID_FORM.test(raw) ? raw : DEFAULT_SESSION_ID;
}

export interface OverlayQuery {
  sid: string;
  theme: string;
  cfg: string;
  overlay_id: string;
  item_id: string;
}

/** Reads the overlay query values; the overlay id falls back to the page's own default. */
export function read_overlay_query(search: string, default_overlay_id: string): OverlayQuery {
  const params = new URLSearchParams(search);
  const overlay_id = (params.get('overlayId') ?? '').trim();
  return {
    sid: resolve_session_id(params.get('sid')),
    theme: (params.get('theme') ?? '').trim(),
    cfg: (params.get('cfg') ?? '').trim(),
    overlay_id: overlay_id || default_overlay_id,
    item_id: (params.get('itemId') ?? '').trim(),
  };
}
