// "About this installation": how the program stores its data, which installation this is, where
// its cloud service lives, whether the dashboard document is saved and which remote
// configuration is cached, as the settings status reports them.
import { useEffect, useState } from 'preact/hooks';
import { DEFAULT_SESSION_ID } from '../lib/session';
import { settings_status } from '../lib/services';
import type { TextKey } from '../lib/i18n';
import { use_text } from '../ui/i18n-hook';

/** The parts of the settings status the panel shows, read loosely: a missing member shows as "-". */
export interface InstallationFacts {
  database: string;
  client_id: string;
  cloud: string;
  saved: boolean | null;
  remote_version: string;
  theme_version: string;
  remote_checked_at: number;
}

const text_of = (value: unknown): string => (typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '');
const member = (value: unknown, key: string): unknown => (value && typeof value === 'object' ? (value as Record<string, unknown>)[key] : undefined);

export function installation_facts(status: unknown): InstallationFacts {
  const remote = member(status, 'remoteConfig');
  const exists = member(member(status, 'appState'), 'exists');
  const checked = Number(member(remote, 'lastCheckedAt'));
  return {
    database: text_of(member(status, 'database')),
    client_id: text_of(member(member(status, 'account'), 'clientUuid')),
    cloud: text_of(member(member(status, 'cloud'), 'baseUrl')),
    saved: typeof exists === 'boolean' ? exists : null,
    remote_version: text_of(member(remote, 'configVersion')),
    theme_version: text_of(member(remote, 'themeManifestVersion')),
    remote_checked_at: Number.isFinite(checked) && checked > 0 ? checked : 0,
  };
}

function remote_line(facts: InstallationFacts, t: (key: TextKey) => string): string {
  if (!facts.remote_version && !facts.theme_version && !facts.remote_checked_at) return t('about_none');
  const parts = [facts.remote_version && `config ${facts.remote_version}`, facts.theme_version && `theme ${facts.theme_version}`];
  if (facts.remote_checked_at) parts.push(`${t('about_checked')} ${new Date(facts.remote_checked_at).toLocaleString()}`);
  return parts.filter(Boolean).join(' · ');
}

export function AboutInstallation({ on_close }: { on_close: () => void }) {
  const { t } = use_text();
  const [facts, set_facts] = useState<InstallationFacts | null>(null);
  const [failed, set_failed] = useState(false);
  useEffect(() => {
    settings_status(DEFAULT_SESSION_ID).then((status) => (status ? set_facts(installation_facts(status)) : set_failed(true)));
  }, []);
  const rows: Array<[TextKey, string]> = facts
    ? [
        ['about_storage', facts.database === 'sqlite-encrypted-kv' ? `${t('about_storage_kv')} (${facts.database})` : facts.database || '-'],
        ['about_client', facts.client_id || '-'],
        ['about_cloud', facts.cloud || '-'],
        ['about_saved', facts.saved === null ? '-' : facts.saved ? t('yes') : t('no')],
        ['about_remote', remote_line(facts, t)],
      ]
    : [];
  return (
    <section class="panel about-installation" role="dialog" aria-label={t('about_title')}>
      <header class="page-head">
        <h2>{t('about_title')}</h2>
        <button class="button ghost" onClick={on_close} aria-label="×">
          ×
        </button>
      </header>
      {failed && <div class="banner error">{t('about_unavailable')}</div>}
      {!facts && !failed && <p class="muted">…</p>}
      {facts && (
        <dl class="about-facts">
          {rows.map(([label, value]) => (
            <div key={label} data-fact={label}>
              <dt>{t(label)}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
      )}
    </section>
  );
}
