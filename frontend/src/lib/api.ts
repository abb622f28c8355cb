// HTTP access to the local overlay server. Every request asks for no caching, carries a time
// limit so that a stalled server never stalls a poller, and accepts only JSON replies: a failed
// route is answered by the server's page fallback (HTML with status 200), which is a failure here.
import { choose_api_origin } from './origin';
import { check_reply, type Shape } from './shape';

export class ApiError extends Error {
  constructor(message: string, readonly status = 0) {
    super(message);
  }
}

let api_origin: string | null = null;
let reported_loopback = '';

/** The shell may report the overlay server's loopback origin (its port can differ from the default). */
export function set_reported_loopback_origin(origin: string): void {
  reported_loopback = origin;
  api_origin = null;
}

export function api_base(): string {
  if (api_origin === null) api_origin = choose_api_origin(window.location, reported_loopback);
  return api_origin;
}

export function api_url(path: string): string {
  const base = api_base();
  return base === window.location.origin ? path : base + path;
}

// A request's limit is longer than the longest the program says that route may take, so that a
// slow answer is shown as the program gives it, not as a time-out of the page's own. Reads
// never wait for a writer and answer in milliseconds: their limit only catches a server that
// stalls. A write waits for the database up to DATABASE_WAIT_MS (a test event for its commit as
// long) and then answers its failure; it is given that wait several times over, since it may
// take its turn behind another write on the one writing connection of a loaded machine. A route
// that says it takes longer (a connect, a download) passes its own limit.
const READ_TIMEOUT_MS = 8_000;
export const DATABASE_WAIT_MS = 5_000;
export const WRITE_TIMEOUT_MS = 4 * DATABASE_WAIT_MS;

function default_timeout(method: string): number {
  return method === 'GET' || method === 'HEAD' ? READ_TIMEOUT_MS : WRITE_TIMEOUT_MS;
}

export interface RequestOptions {
  method?: string;
  body?: unknown;
  timeout_ms?: number;
  /** The request outlives the page (it is sent while the page goes); only a small body can. */
  keepalive?: boolean;
}

// Browsers carry at most 64 KiB of bodies that outlive their page; a larger one goes as usual.
const KEEPALIVE_BODY_LIMIT = 60_000;

/**
 * Calls a route and checks its reply against `shape` (see replies.ts) before anyone reads it: a
 * reply of another shape rejects with a `ReplyShapeError` naming the route and the member.
 */
export async function request_json<T>(path: string, shape: Shape<T>, options: RequestOptions = {}): Promise<T> {
  const controller = new AbortController();
  const method = options.method ?? 'GET';
  const timer = setTimeout(() => controller.abort(), options.timeout_ms ?? default_timeout(method));
  try {
    const init: RequestInit = { method, cache: 'no-store', signal: controller.signal };
    if (options.body !== undefined) {
      // A plain-text content type keeps cross-origin calls from the shell free of pre-flight requests;
      // the server reads the body as JSON whatever its declared type.
      const body = JSON.stringify(options.body);
      init.body = body;
      init.headers = { 'Content-Type': 'text/plain;charset=UTF-8' };
      if (options.keepalive && new TextEncoder().encode(body).length <= KEEPALIVE_BODY_LIMIT) init.keepalive = true;
    }
    let response: Response;
    try {
      response = await fetch(api_url(path), init);
    } catch {
      throw new ApiError(controller.signal.aborted ? 'timeout' : 'server-unreachable');
    }
    const type = response.headers.get('content-type') ?? '';
    const text = await response.text();
    if (!type.includes('json')) throw new ApiError('reply-not-json', response.status);
    let value: unknown;
    try {
      value = JSON.parse(text);
    } catch {
      throw new ApiError('reply-not-json', response.status);
    }
    if (!response.ok) {
      const error = value && typeof value === 'object' ? (value as { error?: unknown }).error : undefined;
      throw new ApiError(typeof error === 'string' ? error : `http-${response.status}`, response.status);
    }
    return check_reply(`${init.method} ${path.split('?')[0]}`, shape, value);
  } finally {
    clearTimeout(timer);
  }
}

export function query(params: Record<string, string | number | undefined>): string {
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) if (value !== undefined) search.set(key, String(value));
  const text = search.toString();
  return text ? `?${text}` : '';
}
