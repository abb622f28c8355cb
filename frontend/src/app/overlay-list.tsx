// The overlay list: every overlay with its browser-source address, a copy button and a preview.
import { useEffect, useState } from 'preact/hooks';
import { OVERLAYS, static_items, type OverlayEntry, type StaticItem } from '../lib/overlays';
import { DEFAULT_SESSION_ID } from '../lib/session';
import { load_state, local_domain_base } from '../lib/services';
import { api_base } from '../lib/api';
import { use_text } from '../ui/i18n-hook';
import { Preview } from './overlay-asset';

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

export function OverlayList() {
  const { t } = use_text();
  const [base, set_base] = useState('');
  const [statics, set_statics] = useState<StaticItem[]>([]);
  const [copied, set_copied] = useState('');
  const [open, set_open] = useState<string>('');
  useEffect(() => {
    local_domain_base().then(set_base);
    load_state(DEFAULT_SESSION_ID)
      .then((state) => set_statics(static_items(state)))
      .catch(() => {});
  }, []);
  const rows = [
    ...OVERLAYS.map((entry) => ({
      key: entry.id,
      label: t(entry.name),
      address: overlay_address(base, entry),
      preview: base ? overlay_address(api_base(), entry) : '',
    })),
    ...statics.map((item) => ({
      key: item.id,
      label: `${t('ov_static')} · ${item.name || item.id}`,
      address: overlay_address(base, { route: '/overlay/static', extra_query: { itemId: item.id } }),
      preview: base ? overlay_address(api_base(), { route: '/overlay/static', extra_query: { itemId: item.id } }) : '',
    })),
  ];
  return (
    <div class="page overlay-list">
      <header class="page-head">
        <h1>{t('overlay_list_title')}</h1>
      </header>
      <ul class="overlay-rows">
        {rows.map((row) => (
          <li class="panel overlay-row" key={row.key}>
            <div class="overlay-row-head">
              <strong>{row.label}</strong>
              <code class="address">{row.address}</code>
              <div class="row">
                <button
                  class="button secondary"
                  onClick={() =>
                    copy_text(row.address).then(() => {
                      set_copied(row.key);
                      setTimeout(() => set_copied(''), 1500);
                    })
                  }
                >
                  {copied === row.key ? t('copied') : t('copy')}
                </button>
                <button class="button ghost" onClick={() => set_open(open === row.key ? '' : row.key)} aria-expanded={open === row.key}>
                  {t('preview')}
                </button>
              </div>
            </div>
            {open === row.key && <Preview address={row.preview} reload_key={0} title={t('preview')} />}
          </li>
        ))}
      </ul>
    </div>
  );
}
