// Entry of the pages of window "main": the shared frame around Konektor, Overlay Asset or the list.
import { h, render } from 'preact';
import '../styles/app.css';
import { Frame } from '../app/frame';
import { Konektor } from '../app/konektor';
import { OverlayAsset } from '../app/overlay-asset';
import { OverlayList } from '../app/overlay-list';
import { get_lang } from '../lib/i18n';
import { in_shell } from '../lib/bridge';
import { local_domain_base } from '../lib/services';

const page = (document.body.dataset.page ?? 'konektor') as 'konektor' | 'overlay-asset' | 'overlay-list';
const body = page === 'overlay-asset' ? OverlayAsset : page === 'overlay-list' ? OverlayList : Konektor;
document.documentElement.lang = get_lang();

async function main() {
  // Inside the shell, learn the overlay server's address before the first request goes out.
  if (in_shell()) await Promise.race([local_domain_base(), new Promise((resolve) => setTimeout(resolve, 1500))]);
  render(h(Frame, { active: page }, h(body, {})), document.getElementById('app')!);
}

main();
