// The OBS connection of the Otomasi section: address and password, saved with the rules, a test
// that says why a connection fails, and the state of the page's own link, with the wait before
// its next attempt while OBS is away. A stored password is
// never put back into the page: the field stays empty and typing into it replaces the password.
import { useEffect, useState } from 'preact/hooks';
import { DEFAULT_OBS_ADDRESS, test_obs_connection, type ObsLink, type ObsSettings, type ObsStatus } from '../lib/obs';
import type { TextKey } from '../lib/i18n';
import { use_text } from '../ui/i18n-hook';

const FAILURE_TEXT: Record<string, TextKey> = {
  'bad-address': 'obs_bad_address',
  unreachable: 'obs_unreachable',
  'wrong-password': 'obs_wrong_password',
  refused: 'obs_refused',
};

export function obs_status_text(status: ObsStatus, t: (key: TextKey) => string): string {
  switch (status.state) {
    case 'idle':
      return t('obs_idle');
    case 'connecting':
      return t(status.again ? 'obs_reconnecting' : 'obs_connecting');
    case 'connected':
      return `${t(status.again ? 'obs_reconnected' : 'obs_connected')} (OBS ${status.obs_version || '?'}, obs-websocket ${status.websocket_version || '?'})`;
    case 'failed':
      return `${t(FAILURE_TEXT[status.failure] ?? 'obs_refused')}${status.detail ? ` (${status.detail})` : ''}`;
  }
}

/** What a save or a test uses: a typed password replaces the stored one, "clear" drops it. */
export function chosen_obs_settings(address: string, typed: string, clearing: boolean, stored: ObsSettings): ObsSettings {
  return { address: address.trim() || DEFAULT_OBS_ADDRESS, password: typed !== '' ? typed : clearing ? '' : stored.password };
}

/** A connection test's result and the settings it tried. */
export interface ObsTest {
  result: ObsStatus;
  tried: ObsSettings;
}

/**
 * The result the test line shows: the last test's while the fields still hold what it tried, also
 * once those were saved, and none once another address or password would be used.
 */
export function current_test(test: ObsTest | null, chosen: ObsSettings): ObsStatus | null {
  return test && test.tried.address === chosen.address && test.tried.password === chosen.password ? test.result : null;
}

/** Whole seconds until the link's next attempt, counted down while the panel shows it; null when none is due. */
function use_seconds_until(at: number | undefined): number | null {
  const [now, set_now] = useState(Date.now());
  useEffect(() => {
    if (at === undefined) return;
    set_now(Date.now());
    const timer = setInterval(() => set_now(Date.now()), 1_000);
    return () => clearInterval(timer);
  }, [at]);
  return at === undefined ? null : Math.max(0, Math.ceil((at - now) / 1_000));
}

export function ObsSettingsPanel({
  settings,
  set_up = true,
  status,
  link,
  on_save,
}: {
  settings: ObsSettings;
  /** False until an OBS address was saved: the link then waits, and the status says why. */
  set_up?: boolean;
  status: ObsStatus;
  link: ObsLink;
  on_save: (settings: ObsSettings) => Promise<void>;
}) {
  const { t } = use_text();
  const [address, set_address] = useState(settings.address);
  const [typed, set_typed] = useState('');
  const [clearing, set_clearing] = useState(false);
  const [last_test, set_last_test] = useState<ObsTest | null>(null);
  const [testing, set_testing] = useState(false);
  const retry_in = use_seconds_until(status.state === 'failed' ? status.retry_at : undefined);
  const stored = settings.password !== '' && !clearing;
  const chosen = (): ObsSettings => chosen_obs_settings(address, typed, clearing, settings);
  const tested = current_test(last_test, chosen());

  const test = async () => {
    const candidate = chosen();
    set_testing(true);
    set_last_test({ result: { state: 'connecting' }, tried: candidate });
    const result = await test_obs_connection(candidate);
    set_last_test({ result, tried: candidate });
    set_testing(false);
    if (result.state === 'connected' && candidate.address === settings.address && candidate.password === settings.password) link.retry_now();
  };
  // The test's result stays: the saved settings are the ones it tried, unless the fields changed since.
  const save = async () => {
    const next = chosen();
    await on_save(next);
    set_address(next.address);
    set_typed('');
    set_clearing(false);
  };

  return (
    <div class="obs-settings">
      <h3>{t('obs_title')}</h3>
      <p class="muted">{t('obs_hint')}</p>
      <div class="rule">
        <label>
          {t('obs_address')}
          <input name="obs-address" class="obs-address" value={address} placeholder={DEFAULT_OBS_ADDRESS} spellcheck={false} onInput={(e) => set_address((e.currentTarget as HTMLInputElement).value)} />
        </label>
        <label>
          {t('obs_password')}
          <input
            name="obs-password"
            type="password"
            autocomplete="off"
            value={typed}
            placeholder={stored ? '••••••' : ''}
            onInput={(e) => set_typed((e.currentTarget as HTMLInputElement).value)}
          />
        </label>
        <button class="button primary" onClick={save}>
          {t('save')}
        </button>
        <button class="button secondary" disabled={testing} onClick={test}>
          {t('obs_test')}
        </button>
      </div>
      {/* The password's state has a line of its own, as tall with or without its button, so that
          a save, which stores a typed password, moves neither the buttons nor the lines under them. */}
      <p class="obs-line obs-password-line">
        <span class={`obs-password-state${stored && typed === '' ? '' : ' unseen'}`} aria-hidden={!(stored && typed === '')}>
          {t('obs_password_saved')}{' '}
          <button class="button ghost" onClick={() => set_clearing(true)}>
            {t('obs_password_clear')}
          </button>
        </span>
        {clearing && typed === '' && <span class="obs-password-state muted">{t('obs_password_cleared')}</span>}
      </p>
      {/* The test's line keeps its room before the first test, so that the rules under it stay put. */}
      <p class="obs-line obs-test-line" role="status">
        {tested && (
          <>
            <span class="muted">{t('obs_test')}: </span>
            <span class={`obs-test-result obs-${tested.state}`}>{obs_status_text(tested, t)}</span>
          </>
        )}
      </p>
      <p class="obs-line">
        <span class="muted">{t('obs_state')}: </span>
        <span class={`obs-link-status obs-${status.state}`}>{!set_up && status.state === 'idle' ? t('obs_not_set_up') : obs_status_text(status, t)}</span>
        {retry_in !== null && <span class="obs-link-retry">{` ${t('obs_retry_in')} ${retry_in} ${t('obs_retry_seconds')}`}</span>}
      </p>
    </div>
  );
}
