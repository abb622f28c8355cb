// Automation rules: the editor, and the runtime that listens to the shell's live events and
// presses hotkeys (toggle mode presses again after the rule's duration), queues a song, or drives
// OBS over its WebSocket straight from this page.
import { useEffect, useRef, useState } from 'preact/hooks';
import { in_shell, invoke, listen } from '../lib/bridge';
import { IGNORED } from '../lib/replies';
import {
  evaluate_rules,
  input_from_join,
  input_from_message,
  new_rule,
  obs_action,
  OBS_ACTIONS,
  toggle_delay,
  uses_obs,
  type AutomationInput,
  type AutomationRule,
  type Trigger,
} from '../lib/automation';
import { list_scenes, list_sources, ObsLink, ObsNotConnected, run_obs_action, SkipNotices, type ObsAction, type ObsSettings, type ObsStatus } from '../lib/obs';
import { event_label, failure_text, translate } from '../lib/i18n';
import { youtube_done_line, YOUTUBE_BUSY, youtube_test_comment } from '../lib/services';
import { GiftPicker } from '../ui/gift-picker';
import { use_text } from '../ui/i18n-hook';
import { use_kept_heights } from '../ui/kept-height';

const TRIGGERS: Trigger[] = ['gift', 'like', 'message', 'follow', 'share', 'join'];
const LOG_LIMIT = 12;

/** Runs one hotkey or YouTube firing; answers a line for the log when the work ends later than its firing. */
async function run_rule(rule: AutomationRule, input: AutomationInput): Promise<string | null> {
  if (rule.action === 'youtube') {
    const reply = await youtube_test_comment(input.text, input.username || 'viewer', rule.command_prefix || 'play');
    return youtube_done_line(reply);
  }
  await invoke('simulate_tiktok_hotkey', IGNORED, { hotkey: rule.hotkey });
  if (rule.toggle) {
    setTimeout(() => invoke('simulate_tiktok_hotkey', IGNORED, { hotkey: rule.hotkey }).catch(() => {}), toggle_delay(rule.duration_ms));
  }
  return null;
}

function describe_obs(action: ObsAction): string {
  if (action.kind === 'scene') return `OBS · ${translate('obs_scene')} "${action.scene}"`;
  const shown = translate(action.visible ? 'obs_show' : 'obs_hide');
  return `OBS · ${shown} "${action.source}" (${action.scene})`;
}

const error_text = (error: unknown) => (error instanceof Error ? error.message : String(error));

export interface AutomationRuntime {
  log: string[];
  obs: ObsLink;
  obs_status: ObsStatus;
}

/**
 * Runs the rules while the page is open; answers the recent firings for display and the page's
 * OBS link. OBS stays connected while a rule needs it or the editor shows a saved OBS
 * (`editor_open`, `obs_set_up`), and is let go when the page goes away: before any OBS is set up
 * the editor tries nobody's default address, whose failure would only look like a fault.
 */
export function use_automation_runtime(rules: AutomationRule[], obs_settings: ObsSettings, editor_open: boolean, obs_set_up = true): AutomationRuntime {
  const rules_ref = useRef(rules);
  rules_ref.current = rules;
  const [log, set_log] = useState<string[]>([]);
  const [link] = useState(() => new ObsLink());
  const [obs_status, set_obs_status] = useState<ObsStatus>(() => link.status());
  const skips = useRef(new SkipNotices());

  const wanted = (editor_open && obs_set_up) || (in_shell() && rules.some(uses_obs));
  const desired = useRef<ObsSettings | null>(null);
  desired.current = wanted ? obs_settings : null;

  useEffect(
    () =>
      link.subscribe((status) => {
        set_obs_status(status);
        if (status.state === 'connected') skips.current.reset();
      }),
    [link],
  );
  useEffect(() => link.use(desired.current), [link, wanted, obs_settings.address, obs_settings.password]);
  useEffect(() => {
    // A page kept in the back-forward cache comes back through "pageshow" with its state intact.
    const hide = () => link.stop();
    const show = (event: PageTransitionEvent) => {
      if (event.persisted) link.use(desired.current);
    };
    window.addEventListener('pagehide', hide);
    window.addEventListener('pageshow', show);
    return () => {
      window.removeEventListener('pagehide', hide);
      window.removeEventListener('pageshow', show);
      link.stop();
    };
  }, [link]);

  useEffect(() => {
    if (!in_shell()) return;
    const add = (line: string) => set_log((old) => [line, ...old].slice(0, LOG_LIMIT));
    const fail = (error: unknown) => {
      add(`✕ ${error_text(error) === YOUTUBE_BUSY ? translate('yt_busy') : failure_text('failed_rule', error)}`);
    };
    const counters = new Map<string, number>();
    const run_obs = (rule: AutomationRule, stamp: string) => {
      const action = obs_action(rule);
      if (!action) {
        if (skips.current.first(`incomplete:${rule.id}`)) add(`${stamp} · ${rule.trigger} → ${translate('obs_incomplete')}`);
        return;
      }
      // Without OBS the rule says so once; the link is already retrying on its own schedule.
      const skipped = () => {
        if (skips.current.first(rule.id)) add(`${stamp} · ${rule.trigger} → OBS · ${translate('obs_skipped')}`);
      };
      if (!link.connected()) return skipped();
      add(`${stamp} · ${rule.trigger} → ${describe_obs(action)}`);
      const obs_fail = (error: unknown) => (error instanceof ObsNotConnected ? skipped() : add(`✕ OBS · ${failure_text('failed_rule', error)}`));
      run_obs_action(link, action, obs_fail).catch(obs_fail);
    };
    const handle = (input: AutomationInput | null) => {
      if (!input) return;
      for (const rule of evaluate_rules(rules_ref.current, input, counters)) {
        const stamp = new Date().toLocaleTimeString();
        if (OBS_ACTIONS.has(rule.action)) {
          run_obs(rule, stamp);
          continue;
        }
        // A YouTube firing may download for minutes: its line says the work is under way.
        const target = rule.action === 'hotkey' ? rule.hotkey : `YouTube · ${translate('yt_processing')}`;
        add(`${stamp} · ${rule.trigger} → ${target}`);
        run_rule(rule, input)
          .then((done) => {
            if (done) add(done);
          })
          .catch(fail);
      }
    };
    const stops: Array<Promise<() => void>> = [
      listen('vanto:tiktok-message', (payload) => handle(input_from_message(payload))),
      listen('vanto:tiktok-join', (payload) => handle(input_from_join(payload))),
    ];
    return () => {
      for (const stop of stops) stop.then((unlisten) => unlisten()).catch(() => {});
    };
  }, [link]);
  return { log, obs: link, obs_status };
}

/** Scenes and the sources of each scene as OBS lists them, while connected; null otherwise. */
function use_obs_lists(link: ObsLink, status: ObsStatus) {
  const [scenes, set_scenes] = useState<string[] | null>(null);
  const [sources, set_sources] = useState<Record<string, string[]>>({});
  const asked = useRef(new Set<string>());
  const connected = status.state === 'connected';
  useEffect(() => {
    asked.current.clear();
    set_sources({});
    set_scenes(null);
    if (!connected) return;
    let live = true;
    list_scenes(link)
      .then((names) => live && set_scenes(names))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [link, connected]);
  const sources_of = (scene: string): string[] | null => {
    if (!connected || !scene) return null;
    if (!asked.current.has(scene)) {
      asked.current.add(scene);
      list_sources(link, scene)
        .then((names) => set_sources((old) => ({ ...old, [scene]: names })))
        .catch(() => {});
    }
    return sources[scene] ?? null;
  };
  return { scenes: connected ? scenes : null, sources_of };
}

/** A choice among OBS's names when it listed them, free text when it did not. */
function ObsNameInput({ label, value, names, on_change }: { label: string; value: string; names: string[] | null; on_change: (value: string) => void }) {
  const { t } = use_text();
  if (!names) {
    return (
      <label>
        {label}
        <input value={value} onInput={(e) => on_change((e.currentTarget as HTMLInputElement).value)} />
      </label>
    );
  }
  return (
    <label>
      {label}
      <select value={value} onChange={(e) => on_change((e.currentTarget as HTMLSelectElement).value)}>
        {!value && <option value="">—</option>}
        {value && !names.includes(value) && <option value={value}>{`${value} ${t('obs_not_listed')}`}</option>}
        {names.map((name) => (
          <option key={name} value={name}>
            {name}
          </option>
        ))}
      </select>
    </label>
  );
}

export function AutomationEditor({
  rules,
  on_change,
  log,
  obs,
  obs_status,
}: {
  rules: AutomationRule[];
  on_change: (rules: AutomationRule[]) => void;
  log: string[];
  obs: ObsLink;
  obs_status: ObsStatus;
}) {
  const { t, lang } = use_text();
  const lists = use_obs_lists(obs, obs_status);
  const keep_height = use_kept_heights();
  const update = (index: number, patch: Partial<AutomationRule>) =>
    on_change(rules.map((rule, position) => (position === index ? { ...rule, ...patch } : rule)));
  return (
    <div class="automation">
      <p class="muted">{t('automation_hint')}</p>
      <p class="muted automation-reach">{t('automation_reach')}</p>
      {!in_shell() && <div class="banner warn">{t('automation_only_in_app')}</div>}
      <div class="rules">
        {rules.map((rule, index) => (
          <div class="rule" key={rule.id} ref={keep_height}>
            <label class="check">
              <input type="checkbox" checked={rule.enabled} onChange={(e) => update(index, { enabled: (e.currentTarget as HTMLInputElement).checked })} />
              {t('enabled')}
            </label>
            <label>
              {t('trigger')}
              <select value={rule.trigger} onChange={(e) => update(index, { trigger: (e.currentTarget as HTMLSelectElement).value as Trigger })}>
                {TRIGGERS.map((trigger) => (
                  <option key={trigger} value={trigger}>
                    {event_label(trigger, lang)}
                  </option>
                ))}
              </select>
            </label>
            {rule.trigger === 'gift' ? (
              <div class="field-group rule-gift">
                <span class="field-label">{t('match')}</span>
                <GiftPicker value={rule.match} label={t('gift_pick')} on_change={(pick) => update(index, { match: pick.name })} />
              </div>
            ) : (
              <label>
                {t('match')}
                <input value={rule.match} onInput={(e) => update(index, { match: (e.currentTarget as HTMLInputElement).value })} />
              </label>
            )}
            <label>
              {t('threshold')}
              <input type="number" min={1} value={rule.threshold} onInput={(e) => update(index, { threshold: Number((e.currentTarget as HTMLInputElement).value) || 1 })} />
            </label>
            <label>
              {t('action')}
              <select value={rule.action} onChange={(e) => update(index, { action: (e.currentTarget as HTMLSelectElement).value as AutomationRule['action'] })}>
                <option value="hotkey">{t('hotkey')}</option>
                <option value="youtube">YouTube</option>
                <option value="obs-scene">{t('obs_scene_action')}</option>
                <option value="obs-source">{t('obs_source_action')}</option>
              </select>
            </label>
            {OBS_ACTIONS.has(rule.action) ? (
              <>
                <ObsNameInput label={t('obs_scene')} value={rule.obs_scene} names={lists.scenes} on_change={(value) => update(index, { obs_scene: value })} />
                {rule.action === 'obs-source' && (
                  <>
                    <ObsNameInput
                      label={t('obs_source')}
                      value={rule.obs_source}
                      names={lists.sources_of(rule.obs_scene)}
                      on_change={(value) => update(index, { obs_source: value })}
                    />
                    <label>
                      {t('obs_visibility')}
                      <select value={rule.obs_visible === false ? 'hide' : 'show'} onChange={(e) => update(index, { obs_visible: (e.currentTarget as HTMLSelectElement).value === 'show' })}>
                        <option value="show">{t('obs_show')}</option>
                        <option value="hide">{t('obs_hide')}</option>
                      </select>
                    </label>
                    <ToggleBack rule={rule} label={t('obs_toggle_back')} duration_label={t('duration_ms')} on_change={(patch) => update(index, patch)} />
                  </>
                )}
              </>
            ) : rule.action === 'hotkey' ? (
              <>
                <label>
                  {t('hotkey')}
                  <input value={rule.hotkey} placeholder="CTRL+F1" onInput={(e) => update(index, { hotkey: (e.currentTarget as HTMLInputElement).value })} />
                </label>
                <ToggleBack rule={rule} label={t('toggle_mode')} duration_label={t('duration_ms')} on_change={(patch) => update(index, patch)} />
              </>
            ) : (
              <label>
                {t('command_prefix')}
                <input value={rule.command_prefix} onInput={(e) => update(index, { command_prefix: (e.currentTarget as HTMLInputElement).value })} />
              </label>
            )}
            <button class="button ghost" onClick={() => on_change(rules.filter((_, position) => position !== index))}>
              {t('remove')}
            </button>
          </div>
        ))}
      </div>
      <button class="button secondary" onClick={() => on_change([...rules, new_rule(`rule-${Date.now().toString(36)}`)])}>
        {t('add_rule')}
      </button>
      {log.length > 0 && (
        <div class="automation-log">
          <h3>{t('last_fired')}</h3>
          <ul>
            {log.map((line, index) => (
              <li key={index}>{line}</li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

/** The set-back switch and its duration, shared by hotkey and OBS show/hide rules. */
function ToggleBack({ rule, label, duration_label, on_change }: { rule: AutomationRule; label: string; duration_label: string; on_change: (patch: Partial<AutomationRule>) => void }) {
  return (
    <>
      <label class="check">
        <input type="checkbox" checked={rule.toggle} onChange={(e) => on_change({ toggle: (e.currentTarget as HTMLInputElement).checked })} />
        {label}
      </label>
      {rule.toggle && (
        <label>
          {duration_label}
          <input type="number" min={100} step={100} value={rule.duration_ms} onInput={(e) => on_change({ duration_ms: Number((e.currentTarget as HTMLInputElement).value) })} />
        </label>
      )}
    </>
  );
}
