// The front end's splash page: logo, status line, a moving bar and the product name.
import { translate } from '../lib/i18n';
import '../styles/splash.css';

const root = document.getElementById('app')!;
root.className = 'splash';
const logo = document.createElement('img');
logo.src = '/vanto-logo.png';
logo.alt = '';
logo.width = 112;
logo.height = 112;
const status = document.createElement('div');
status.className = 'splash-status';
status.textContent = translate('splash_status');
const bar = document.createElement('div');
bar.className = 'splash-bar';
bar.appendChild(document.createElement('span'));
const name = document.createElement('div');
name.className = 'splash-name';
name.textContent = 'VANTO Vovodu Zozurez';
root.append(logo, status, bar, name);
