// Entry of the dock control center (/dock-control and /overlay/dock/chat).
import { h, render } from 'preact';
import '../styles/app.css';
import { Dock } from '../dock/dock';
import { follow_lang_preference, get_lang, load_lang_before_paint } from '../lib/i18n';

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
