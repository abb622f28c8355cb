// The frame that the pages of window "main" share: side bar, help link, version, language,
// liveness notices to the shell, the stall reload, the update check and the dashboard's own player.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api_base } from '../lib/api';
import { in_shell, invoke } from '../lib/bridge';
import { IGNORED } from '../lib/replies';
import { CADENCE, tick_is_stalled } from '../lib/cadence';
import { follow_lang_preference, set_lang, type Lang } from '../lib/i18n';
import { check_update, open_external, settings_status } from '../lib/services';
import { use_text } from '../ui/i18n-hook';
import { keep_unsaved_input } from '../lib/unsaved-input';
import { AboutInstallation } from './about-installation';
import { MainPlayer } from './main-player';

export const APP_VERSION = __VANTO_VERSION__;

export function start_liveness(): void {
  if (in_shell()) {
    invoke('notify_dashboard_ready', IGNORED).catch(() => {});
    setInterval(() => invoke('notify_dashboard_heartbeat', IGNORED).catch(() => {}), CADENCE.dashboard_heartbeat);
  }
  // Timers stop while the machine sleeps or the page is frozen; a late tick means the page stalled.
  let previous = Date.now();
  setInterval(() => {
    const now = Date.now();
    if (tick_is_stalled(previous, now)) window.location.reload();
    previous = now;
  }, CADENCE.dashboard_stall_tick);
}

interface UpdateInfo {
  version: string;
  url: string;
}

/** Reads the cloud's release reply loosely: a download address and a version other than ours. */
export function update_from_reply(reply: Record<string, unknown> | null, current: string): UpdateInfo | null {
  if (!reply) return null;
  const url = typeof reply.downloadUrl === 'string' ? reply.downloadUrl.trim() : '';
  const version = [reply.latestVersion, reply.version].find((value) => typeof value === 'string' && value.trim() !== '') as string | undefined;
  if (!/^https?:\/\//i.test(url)) return null;
  if (reply.updateAvailable === false) return null;
  if (reply.updateAvailable !== true && (!version || version.trim() === current)) return null;
  return { version: (version ?? '').trim(), url };
}

// The streamers' help in the chosen language, served by the overlay server as /help/id or
// /help/en (the build makes both; /help itself is the README, for developers). The address is
// absolute so that, from the shell's own pages, the shell hands the "_blank" link to the system's
// browser (which opens only http(s), mailto and tel addresses); a browser opens a tab.
const help_path = (lang: Lang) => `/help/${lang}`;

let started = false;

export function Frame({ active, children }: { active: "konektor" | "overlay-asset" | "overlay-list"; children?: ComponentChildren }) {
  const { t, lang } = use_text();
  const [update, set_update] = useState<UpdateInfo | null>(null);
  const [client_id, set_client_id] = useState('');
  const [about_open, set_about_open] = useState(false);
  useEffect(() => {
    follow_lang_preference();
    if (started) return;
    started = true;
    start_liveness();
    keep_unsaved_input();
    check_update(APP_VERSION).then((reply) => set_update(update_from_reply(reply, APP_VERSION)));
    settings_status().then((status) => set_client_id(status?.account?.clientUuid ?? ''));
  }, []);
  const nav = [
    { key: 'konektor', href: '/tiktok', label: t('nav_konektor') },
    { key: 'overlay-asset', href: '/dashboard', label: t('nav_overlay_asset') },
    { key: 'overlay-list', href: '/overlays', label: t('nav_overlays') },
  ];
  return (
    <div class="frame">
      <aside class="sidebar">
        <div class="brand">
          <img src="/vanto-logo.png" alt="" width={36} height={36} />
          <div>
            <div class="brand-name">VANTO</div>
            <div class="brand-sub">Vovodu Zozurez</div>
          </div>
        </div>
        <nav class="nav">
          {nav.map((item) => (
            <a key={item.key} href={item.href} class={`nav-item${active === item.key ? ' active' : ''}`} aria-current={active === item.key ? 'page' : undefined}>
              {item.label}
            </a>
          ))}
          <a class="help-link" href={`${api_base()}${help_path(lang)}`} target="_blank" rel="noopener noreferrer" title={t('help_title')}>
            {t('help')} ↗
          </a>
        </nav>
        <div class="sidebar-foot">
          {update && (
            <button class="update-button" onClick={() => open_external(update.url).catch(() => {})}>
              {t('update_available')} {update.version} · {t('update_download')}
            </button>
          )}
          <label class="lang">
            <span>{t('language')}</span>
            <select value={lang} onChange={(event) => set_lang((event.currentTarget as HTMLSelectElement).value as Lang)}>
              <option value="id">Bahasa Indonesia</option>
              <option value="en">English</option>
            </select>
          </label>
          <button class="about-button" onClick={() => set_about_open(!about_open)} aria-expanded={about_open}>
            {t('about_title')}
          </button>
          <div class="version" title={client_id}>
            {t('version')} {APP_VERSION}
          </div>
        </div>
      </aside>
      <main class="content">
        {about_open && <AboutInstallation on_close={() => set_about_open(false)} />}
        {children}
      </main>
      <MainPlayer />
    </div>
  );
}
