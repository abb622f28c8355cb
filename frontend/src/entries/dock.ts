// Entry of the dock control center (/dock-control and /overlay/dock/chat).
import { h, render } from 'preact';
import '../styles/app.css';
import { Dock } from '../dock/dock';
import { follow_lang_preference, get_lang } from '../lib/i18n';

document.documentElement.lang = get_lang();
document.body.classList.add('dock-body');
follow_lang_preference();
render(h(Dock, {}), document.getElementById('app')!);
