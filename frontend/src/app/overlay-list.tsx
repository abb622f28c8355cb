// The overlay list: every overlay with its browser-source address, a copy button and a preview,
// then the installed overlay packages with their addresses and a button that checks the
// cloud's catalogue at once.
import { useEffect, useState } from 'preact/hooks';
import { OVERLAYS, static_items, type OverlayEntry, type StaticItem } from '../lib/overlays';
import { DEFAULT_SESSION_ID } from '../lib/session';
import { load_state, local_domain_base } from '../lib/services';
import { api_base } from '../lib/api';
import { CommandError } from '../lib/bridge';
import { check_packages_now, package_address, package_catalog, type InstalledPackage, type PackageSyncReply } from '../lib/packages';
import type { TextKey } from '../lib/i18n';
import { use_text } from '../ui/i18n-hook';
import { Preview } from './preview';

/**
 * Overlays that the list hands out besides the editable ones: their settings live elsewhere (the
 * Playlist Request section, the play queue) or they have none. The dock's address is for an OBS
 * custom dock.
 */
export const LISTED_OVERLAYS: Array<Pick<OverlayEntry, 'id' | 'route' | 'name'>> = [
  { id: 'song-request-playlist', route: '/overlay/song-request', name: 'ov_song_request' },
  { id: 'youtube-player', route: '/overlay/youtube/player', name: 'ov_youtube_player' },
  { id: 'youtube-playlist', route: '/overlay/youtube/playlist', name: 'ov_youtube_playlist' },
  { id: 'youtube-list', route: '/overlay/youtube/list', name: 'ov_youtube_list' },
  { id: 'dock-chat', route: '/overlay/dock/chat', name: 'ov_dock' },
];

export function overlay_address(base: string, entry: Pick<OverlayEntry, 'route' | 'extra_query'>, sid = DEFAULT_SESSION_ID): string {
  if (!base) return '';
  const params = new URLSearchParams({ sid, ...(entry.extra_query ?? {}) });
  return `${base}${entry.route}?${params.toString()}`;
}

async function copy_text(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const area = document.createElement('textarea');
    area.value = text;
    document.body.appendChild(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  }
}

/** Copies an address and says so for a moment. */
function CopyButton({ text }: { text: string }) {
  const { t } = use_text();
  const [copied, set_copied] = useState(false);
  return (
    <button
      class="button secondary copy-button"
      onClick={() =>
        copy_text(text).then(() => {
          set_copied(true);
          setTimeout(() => set_copied(false), 1500);
        })
      }
    >
      {/* Both labels take the button's one cell, so that it is as wide as the wider in either language and the address beside it never rewraps. */}
      <span aria-hidden={copied}>{t('copy')}</span>
      <span aria-hidden={!copied}>{t('copied')}</span>
    </button>
  );
}

/** One overlay's browser-source address with its copy button, for the panels that own the overlay. */
export function OverlayAddress({ route }: { route: string }) {
  const { t } = use_text();
  const [base, set_base] = useState('');
  useEffect(() => {
    local_domain_base().then(set_base);
  }, []);
  const address = overlay_address(base, { route });
  return (
    <div class="overlay-address">
      <span class="muted small">{t('overlay_address')}</span>
      <div class="row">
        <code class="address">{address}</code>
        {address && <CopyButton text={address} />}
      </div>
    </div>
  );
}

/** One line on how a forced sync went, from its reply or its failure. */
export function check_summary(reply: Partial<PackageSyncReply> | null, error: string, t: (key: TextKey) => string): string {
  if (!reply) return error ? `${t('packages_check_failed')}: ${error}` : t('packages_check_failed');
  if (reply.source === 'no-package-pubkey') return t('packages_no_key');
  const failed = (reply.error_count ?? 0) + (reply.skipped_count ?? 0);
  return `${t('packages_checked')} · ${reply.package_count ?? 0} ${t('packages_count')}${failed > 0 ? ` · ${failed} ${t('packages_failed_entries')}` : ''}`;
}

function PackageList({ base }: { base: string }) {
  const { t } = use_text();
  // Null until the catalogue has answered, so that "no packages" never shows before the list.
  const [packages, set_packages] = useState<InstalledPackage[] | null>(null);
  const [checking, set_checking] = useState(false);
  const [summary, set_summary] = useState('');
  const reload = () => package_catalog().then(set_packages).catch(() => set_packages((old) => old ?? []));
  useEffect(() => {
    reload();
  }, []);
  const check_now = async () => {
    set_checking(true);
    try {
      set_summary(check_summary(await check_packages_now(), '', t));
    } catch (error) {
      // The command's text says what failed; the route's failure answer says nothing of it.
      set_summary(check_summary(null, error instanceof CommandError ? error.message : '', t));
    } finally {
      set_checking(false);
      await reload();
    }
  };
  return (
    <section class="package-list">
      <header class="page-head">
        <h2>{t('packages_title')}</h2>
        <button class="button secondary check-now" onClick={check_now} disabled={checking}>
          {checking ? t('packages_checking') : t('packages_check_now')}
        </button>
      </header>
      {summary && <p class="muted check-summary">{summary}</p>}
      {packages?.length === 0 && <p class="muted">{t('packages_empty')}</p>}
      <ul class="overlay-rows">
        {(packages ?? []).map((item) => (
          <li class="panel overlay-row package-row" key={`${item.packageId}@${item.version}`} data-package-id={item.packageId}>
            <div class="overlay-row-head">
              <strong title={item.description}>
                {item.displayName} <span class="muted">{item.version}</span>
              </strong>
              <code class="address">{package_address(base, item.packageId)}</code>
              <div class="row">
                <CopyButton text={package_address(base, item.packageId)} />
                <a class="button ghost" href={package_address(base, item.packageId, true)} target="_blank" rel="noopener noreferrer">
                  {t('open_preview')}
                </a>
              </div>
            </div>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function OverlayList({ base: known_base = '' }: { base?: string }) {
  const { t } = use_text();
  const [base, set_base] = useState(known_base);
  // Null until the saved document has answered: the rows after the fixed overlays wait for it, so
  // that nothing already drawn moves when the static overlays arrive.
  const [statics, set_statics] = useState<StaticItem[] | null>(null);
  const [open, set_open] = useState<string>('');
  useEffect(() => {
    if (!known_base) local_domain_base().then(set_base);
    load_state(DEFAULT_SESSION_ID)
      .then((state) => set_statics(static_items(state)))
      .catch(() => set_statics([]));
  }, []);
  // The overlays that events fill, which a test event shows: the songs' and the player's wait for requests.
  const event_fed = new Set<string>([...OVERLAYS.map((entry) => entry.id), 'dock-chat']);
  const rows = [
    ...[...OVERLAYS, ...LISTED_OVERLAYS].map((entry) => ({
      key: entry.id,
      route: entry.route,
      label: t(entry.name),
      address: overlay_address(base, entry),
      preview: base ? overlay_address(api_base(), entry) : '',
      hint: event_fed.has(entry.id) ? t('preview_how_to') : '',
    })),
    ...(statics ?? []).map((item) => ({
      key: item.id,
      route: '/overlay/static',
      label: `${t('ov_static')} · ${item.name || item.id}`,
      address: overlay_address(base, { route: '/overlay/static', extra_query: { itemId: item.id } }),
      preview: base ? overlay_address(api_base(), { route: '/overlay/static', extra_query: { itemId: item.id } }) : '',
      hint: '',
    })),
  ];
  return (
    <div class="page overlay-list">
      <header class="page-head">
        <h1>{t('overlay_list_title')}</h1>
      </header>
      <ul class="overlay-rows">
        {rows.map((row) => (
          <li class="panel overlay-row" key={row.key} data-route={row.route}>
            <div class="overlay-row-head">
              <strong>{row.label}</strong>
              <code class="address">{row.address}</code>
              <div class="row">
                <CopyButton text={row.address} />
                <button class="button ghost" onClick={() => set_open(open === row.key ? '' : row.key)} aria-expanded={open === row.key}>
                  {t('preview')}
                </button>
              </div>
            </div>
            {open === row.key && <Preview address={row.preview} reload_key={0} title={t('preview')} hint={row.hint} reveal />}
          </li>
        ))}
      </ul>
      {statics !== null && <PackageList base={base} />}
    </div>
  );
}
