// Pages whose subsystems come in later versions: valid pages that say so.
import { translate } from '../lib/i18n';
import '../styles/plain.css';

const root = document.getElementById('app')!;
root.className = 'plain-card';
const title = document.createElement('h1');
title.textContent = document.title;
const text = document.createElement('p');
text.textContent = translate('placeholder_line');
root.append(title, text);
