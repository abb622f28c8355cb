// The page of the "dock-control" window: a loader card that frames the dock control center
// from the local overlay server. The shell calls window.__vantoOpenDock / __vantoCloseDock.
import '../styles/dock-dialog.css';
import { dock_frame_origin, DEFAULT_OVERLAY_ORIGIN, DOCK_READY_MESSAGE } from '../lib/origin';
import { in_shell, invoke } from '../lib/bridge';
import { DOMAIN_STATUS } from '../lib/replies';
import { within } from '../lib/timers';

export const TEXT_OPENING = 'Membuka Dock Control...';
export const TEXT_FAILED = 'Dock Control belum bisa dimuat. Tutup window ini lalu buka lagi dari menu Konektor.';
export const TEXT_READY = 'Dock siap dibuka dari menu Konektor.';

declare global {
  interface Window {
    __vantoOpenDock?: () => void;
    __vantoCloseDock?: () => void;
  }
}

const root = document.getElementById('app')!;
root.className = 'dock-dialog';
const card = document.createElement('div');
card.className = 'dock-card';
const logo = document.createElement('img');
logo.src = '/vanto-logo.png';
logo.alt = '';
logo.width = 64;
logo.height = 64;
const status = document.createElement('p');
status.className = 'dock-status';
status.textContent = TEXT_READY;
card.append(logo, status);
root.appendChild(card);

let frame: HTMLIFrameElement | null = null;
// The pending retry of the frame shown now, at most one.
let retry: ReturnType<typeof setTimeout> | undefined;
// The frame's Dock said it runs (see entries/dock.ts); a frame whose load came without it holds an error page.
let dock_ready = false;
// The failed tries of the frame shown now.
let tries = 0;

// Waits between tries of a frame that did not reach the Dock, growing to the last and staying there.
const RETRY_MS = [250, 500, 1000, 2000];
// After this many failed tries the window says so; it goes on trying while it shows.
const TRIES_BEFORE_FAILED_TEXT = 3;
// A frame whose load came without the Dock's word within this is loaded again.
const READY_GRACE_MS = 4000;
// A frame that has not said the Dock runs this long after its address was set is loaded again,
// however far its load came: a load that never ends fires neither "load" nor "error". The limit
// grows with the tries, so that a slow machine still gets to finish one.
const FRAME_LIMIT_MS = [10000, 20000, 40000];
// The shell's answer on where the server is; without one in this time the window tries again.
const ORIGIN_ASK_LIMIT_MS = 5000;

/**
 * Where the framed Dock is served. Inside the shell the overlay server's port may differ from the
 * default, and the window's page may have loaded before the server listened: the shell is asked
 * each time, and an answer without a listening server is no answer.
 */
async function dock_origin(): Promise<string> {
  const own = dock_frame_origin(window.location);
  if (!in_shell() || own !== DEFAULT_OVERLAY_ORIGIN) return own;
  const reply = await within(invoke('get_local_domain_status', DOMAIN_STATUS), ORIGIN_ASK_LIMIT_MS);
  const fallback = reply.fallbackOrigin.trim();
  if (!reply.active || !/^http:\/\/127\.0\.0\.1:[1-9]\d{0,4}$/.test(fallback)) throw new Error('overlay-server-not-listening');
  return fallback;
}

function set_loaded(loaded: boolean) {
  document.body.classList.toggle('dock-loaded', loaded);
  if (loaded) document.body.dataset.loaded = '1';
  else delete document.body.dataset.loaded;
}

function show_status(text: string) {
  status.textContent = text;
}

function stop_retry() {
  clearTimeout(retry);
  retry = undefined;
}

/** A try of `created` failed: it is tried again after a short wait while it is the frame shown. */
function try_again(created: HTMLIFrameElement) {
  if (frame !== created || dock_ready || retry !== undefined) return;
  set_loaded(false);
  tries += 1;
  if (tries >= TRIES_BEFORE_FAILED_TEXT) show_status(TEXT_FAILED);
  retry = setTimeout(() => {
    retry = undefined;
    void load_frame(created);
  }, RETRY_MS[Math.min(tries - 1, RETRY_MS.length - 1)]);
}

async function load_frame(created: HTMLIFrameElement) {
  let origin: string;
  try {
    origin = await dock_origin();
  } catch {
    try_again(created);
    return;
  }
  if (frame !== created || retry !== undefined) return;
  // A frame that cannot reach the server still fires "load" on the browser's error page, so
  // reachability is checked on the side, and the Dock itself says when it runs.
  fetch(`${origin}/favicon.ico`, { mode: 'no-cors', cache: 'no-store' }).catch(() => try_again(created));
  created.src = `${origin}/dock-control?dock=dialog&_=${Date.now().toString(36)}`;
  const address = created.src;
  setTimeout(() => {
    if (frame === created && created.src === address && !dock_ready) try_again(created);
  }, FRAME_LIMIT_MS[Math.min(tries, FRAME_LIMIT_MS.length - 1)]);
}

window.addEventListener('message', (event) => {
  if (!frame || event.source !== frame.contentWindow) return;
  if ((event.data as { type?: unknown } | null)?.type !== DOCK_READY_MESSAGE) return;
  dock_ready = true;
  stop_retry();
  set_loaded(true);
});

function open_dock() {
  if (frame) {
    if (dock_ready) set_loaded(true);
    frame.focus();
    return;
  }
  show_status(TEXT_OPENING);
  const created = document.createElement('iframe');
  frame = created;
  created.title = 'VANTO Dock Control';
  created.allow = 'autoplay';
  created.referrerPolicy = 'no-referrer';
  created.className = 'dock-frame';
  created.addEventListener('load', () => {
    if (frame !== created || created.src === 'about:blank' || dock_ready) return;
    const loaded = created.src;
    setTimeout(() => {
      if (frame === created && created.src === loaded && !dock_ready) try_again(created);
    }, READY_GRACE_MS);
  });
  created.addEventListener('error', () => try_again(created));
  root.appendChild(created);
  tries = 0;
  void load_frame(created);
}

function close_dock() {
  stop_retry();
  dock_ready = false;
  if (frame) {
    frame.src = 'about:blank';
    frame.remove();
    frame = null;
  }
  set_loaded(false);
  show_status(TEXT_READY);
}

window.__vantoOpenDock = open_dock;
window.__vantoCloseDock = close_dock;

window.addEventListener('focus', () => open_dock());
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') open_dock();
});
window.addEventListener('pagehide', (event) => {
  if (!event.persisted) close_dock();
});

// The shell reloaded this page after its web process ended: an open window shows the dock again.
const reopen_after_recovery = () => {
  if (document.visibilityState === 'visible') open_dock();
};
if ((window as { __vantoRecovered?: boolean }).__vantoRecovered === true) reopen_after_recovery();
else window.addEventListener('vanto-page-recovered', reopen_after_recovery, { once: true });

// The window is made hidden with the program and shown when the streamer opens the Dock; on a
// busy machine this page may run only after that, when the shell's ask to open went to a page not
// there yet. A page that runs in a window already shown opens the Dock itself.
const autostart = new URLSearchParams(window.location.search).get('autostart') === '1';
if (autostart || (in_shell() && document.visibilityState === 'visible')) open_dock();
