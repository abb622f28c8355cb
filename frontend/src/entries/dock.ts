// Entry of the dock control center (/dock-control and /overlay/dock/chat).
import { h, render } from 'preact';
import '../styles/app.css';
import { Dock } from '../dock/dock';
import { follow_lang_preference, get_lang, load_lang_before_paint } from '../lib/i18n';
import { DOCK_READY_MESSAGE } from '../lib/origin';

// The Dock's window frames this page and loads it again unless it hears that it runs: a frame
// can hold the browser's error page and still fire its load.
if (window.parent !== window) window.parent.postMessage({ type: DOCK_READY_MESSAGE }, '*');

document.body.classList.add('dock-body');

async function main() {
  // The dock's own storage may hold no choice or an older one: it draws once the stored choice
  // is known, whole in that language.
  await load_lang_before_paint();
  document.documentElement.lang = get_lang();
  follow_lang_preference();
  render(h(Dock, {}), document.getElementById('app')!);
}

main();
