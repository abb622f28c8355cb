// Entry of the pages of window "main": the shared frame around Konektor, Overlay Asset or the list.
import { h, render } from 'preact';
import '../styles/app.css';
import { Frame } from '../app/frame';
import { Konektor } from '../app/konektor';
import { OverlayAsset } from '../app/overlay-asset';
import { OverlayList } from '../app/overlay-list';
import { get_lang } from '../lib/i18n';

const page = (document.body.dataset.page ?? 'konektor') as 'konektor' | 'overlay-asset' | 'overlay-list';
const body = page === 'overlay-asset' ? OverlayAsset : page === 'overlay-list' ? OverlayList : Konektor;
document.documentElement.lang = get_lang();
render(h(Frame, { active: page }, h(body, {})), document.getElementById('app')!);
