// Entry of the pages of window "main": the shared frame around Konektor, Overlay Asset or the list.
import { h, render, type FunctionComponent } from 'preact';
import '../styles/app.css';
import { Frame } from '../app/frame';
import { Konektor } from '../app/konektor';
import { OverlayAsset } from '../app/overlay-asset';
import { OverlayList } from '../app/overlay-list';
import { get_lang, load_lang_before_paint } from '../lib/i18n';
import { local_domain_base } from '../lib/services';

const page = (document.body.dataset.page ?? 'konektor') as 'konektor' | 'overlay-asset' | 'overlay-list';
const body: FunctionComponent<{ base: string }> = page === 'overlay-asset' ? OverlayAsset : page === 'overlay-list' ? OverlayList : Konektor;

async function main() {
  // Learn the overlay server's address before the first paint: inside the shell the first request
  // needs it, and the pages draw their browser-source addresses with it instead of growing once
  // it arrives. Outside the shell it is known at once. The stored language is read meanwhile,
  // so that the page opens whole in it.
  const [base] = await Promise.all([
    Promise.race([local_domain_base(), new Promise<string>((resolve) => setTimeout(() => resolve(''), 1500))]),
    load_lang_before_paint(),
  ]);
  document.documentElement.lang = get_lang();
  render(h(Frame, { active: page }, h(body, { base })), document.getElementById('app')!);
}

main();
