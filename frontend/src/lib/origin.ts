// Where the local overlay server lives, seen from the page that asks.

export const DEFAULT_OVERLAY_ORIGIN = 'http://127.0.0.1:18991';

const LOCAL_HOSTS = new Set(['127.0.0.1', 'localhost', 'vanto.localhost']);

export interface PageLocation {
  protocol: string;
  hostname: string;
  port: string;
  origin: string;
}

/**
 * The origin that API requests go to. A page served by the overlay server (a loopback host with a
 * port, over http) talks to its own origin; a page of the shell's asset scheme, or a development
 * server, talks to the overlay server, whose loopback address the shell may report.
 */
export function choose_api_origin(location: PageLocation, reported_loopback_origin = ''): string {
  if (location.protocol === 'http:' && LOCAL_HOSTS.has(location.hostname) && location.port !== '') {
    if (!is_dev_server_port(location.port)) return location.origin;
  }
  return is_loopback_origin(reported_loopback_origin) ? reported_loopback_origin : DEFAULT_OVERLAY_ORIGIN;
}

function is_dev_server_port(port: string): boolean {
  return port === '3000' || port === '5173';
}

function is_loopback_origin(origin: string): boolean {
  return /^http:\/\/127\.0\.0\.1:\d{1,5}$/.test(origin);
}

export interface LocalDomainStatus {
  active?: unknown;
  origin?: unknown;
  fallbackOrigin?: unknown;
}

/**
 * Base of browser-source addresses: the loopback address with the server's port, the one the
 * README gives OBS users, from the desktop program and a browser tab alike. The local host name
 * is not offered: the server listens on IPv4 loopback only, and a resolver may answer that name
 * with ::1 first.
 */
export function browser_source_base(status: LocalDomainStatus | null | undefined): string {
  const fallback = typeof status?.fallbackOrigin === 'string' ? status.fallbackOrigin.trim().replace(/\/+$/, '') : '';
  return is_loopback_origin(fallback) ? fallback : DEFAULT_OVERLAY_ORIGIN;
}

/** The same base for a page in a browser tab: its server's port on the loopback address. */
export function browser_source_base_of_page(location: PageLocation): string {
  const served = location.protocol === 'http:' && LOCAL_HOSTS.has(location.hostname) && location.port !== '' && !is_dev_server_port(location.port);
  return served ? `http://127.0.0.1:${location.port}` : DEFAULT_OVERLAY_ORIGIN;
}

/** The dock frame's origin: a development server's own origin, else the overlay server. */
export function dock_frame_origin(location: PageLocation): string {
  const local_dev = (location.hostname === 'localhost' || location.hostname === '127.0.0.1') && location.port !== '';
  if (local_dev && (location.protocol === 'http:' || location.protocol === 'https:')) return location.origin;
  return DEFAULT_OVERLAY_ORIGIN;
}

/** The message the Dock sends the window that frames it as soon as its script runs. */
export const DOCK_READY_MESSAGE = 'vanto-dock-ready';
