// The page of the "dock-control" window: a loader card that frames the dock control center
// from the local overlay server. The shell calls window.__vantoOpenDock / __vantoCloseDock.
import '../styles/dock-dialog.css';
import { dock_frame_origin, DEFAULT_OVERLAY_ORIGIN } from '../lib/origin';
import { in_shell, invoke } from '../lib/bridge';
import { DOMAIN_STATUS } from '../lib/replies';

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
let origin = dock_frame_origin(window.location);

// Inside the shell the overlay server's port may differ from the default; the shell reports it.
const origin_ready: Promise<void> =
  in_shell() && origin === DEFAULT_OVERLAY_ORIGIN
    ? invoke('get_local_domain_status', DOMAIN_STATUS)
        .then((reply) => {
          const fallback = reply.fallbackOrigin.trim();
          if (/^http:\/\/127\.0\.0\.1:\d{1,5}$/.test(fallback)) origin = fallback;
        })
        .catch(() => {})
    : Promise.resolve();

function set_loaded(loaded: boolean) {
  document.body.classList.toggle('dock-loaded', loaded);
  if (loaded) document.body.dataset.loaded = '1';
  else delete document.body.dataset.loaded;
}

function show_status(text: string) {
  status.textContent = text;
}

function fail() {
  show_status(TEXT_FAILED);
  if (frame) {
    frame.remove();
    frame = null;
  }
  set_loaded(false);
}

function open_dock() {
  if (frame) {
    set_loaded(true);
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
    if (frame !== created || created.src === 'about:blank') return;
    set_loaded(true);
  });
  created.addEventListener('error', () => {
    if (frame === created) fail();
  });
  root.appendChild(created);
  origin_ready.then(() => {
    if (frame !== created) return;
    const address = `${origin}/dock-control?dock=dialog&_=${Date.now().toString(36)}`;
    // A frame that cannot reach the server still fires "load" on the browser's error page, so
    // reachability is checked on the side.
    fetch(`${origin}/favicon.ico`, { mode: 'no-cors', cache: 'no-store' }).catch(() => {
      if (frame === created) fail();
    });
    created.src = address;
  });
}

function close_dock() {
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

if (new URLSearchParams(window.location.search).get('autostart') === '1') open_dock();
