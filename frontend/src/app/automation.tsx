// Automation rules: the editor, and the runtime that listens to the shell's live events and
// presses hotkeys (toggle mode presses again after the rule's duration) or queues a song.
import { useEffect, useRef, useState } from 'preact/hooks';
import { in_shell, invoke, listen } from '../lib/bridge';
import { IGNORED } from '../lib/replies';
import {
  evaluate_rules,
  input_from_join,
  input_from_message,
  new_rule,
  toggle_delay,
  type AutomationInput,
  type AutomationRule,
  type Trigger,
} from '../lib/automation';
import { translate } from '../lib/i18n';
import { youtube_done_line, YOUTUBE_BUSY, youtube_test_comment } from '../lib/services';
import { GiftPicker } from '../ui/gift-picker';
import { use_text } from '../ui/i18n-hook';

const TRIGGERS: Trigger[] = ['gift', 'like', 'message', 'follow', 'share', 'join'];
const LOG_LIMIT = 12;

/** Runs one firing; answers a line for the log when the rule's work ends later than its firing. */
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

/** Runs the rules while the page is open; answers the recent firings for display. */
export function use_automation_runtime(rules: AutomationRule[]): string[] {
  const rules_ref = useRef(rules);
  rules_ref.current = rules;
  const [log, set_log] = useState<string[]>([]);
  useEffect(() => {
    if (!in_shell()) return;
    const counters = new Map<string, number>();
    const handle = (input: AutomationInput | null) => {
      if (!input) return;
      for (const rule of evaluate_rules(rules_ref.current, input, counters)) {
        // A YouTube firing may download for minutes: its line says the work is under way.
        const target = rule.action === 'hotkey' ? rule.hotkey : `YouTube · ${translate('yt_processing')}`;
        const line = `${new Date().toLocaleTimeString()} · ${rule.trigger} → ${target}`;
        set_log((old) => [line, ...old].slice(0, LOG_LIMIT));
        run_rule(rule, input)
          .then((done) => {
            if (done) set_log((old) => [done, ...old].slice(0, LOG_LIMIT));
          })
          .catch((error) => {
            const text = error instanceof Error ? error.message : String(error);
            set_log((old) => [`✕ ${text === YOUTUBE_BUSY ? translate('yt_busy') : text}`, ...old].slice(0, LOG_LIMIT));
          });
      }
    };
    const stops: Array<Promise<() => void>> = [
      listen('vanto:tiktok-message', (payload) => handle(input_from_message(payload))),
      listen('vanto:tiktok-join', (payload) => handle(input_from_join(payload))),
    ];
    return () => {
      for (const stop of stops) stop.then((unlisten) => unlisten()).catch(() => {});
    };
  }, []);
  return log;
}

export function AutomationEditor({
  rules,
  on_change,
  log,
}: {
  rules: AutomationRule[];
  on_change: (rules: AutomationRule[]) => void;
  log: string[];
}) {
  const { t } = use_text();
  const update = (index: number, patch: Partial<AutomationRule>) =>
    on_change(rules.map((rule, position) => (position === index ? { ...rule, ...patch } : rule)));
  return (
    <div class="automation">
      <p class="muted">{t('automation_hint')}</p>
      {!in_shell() && <div class="banner warn">{t('automation_only_in_app')}</div>}
      <div class="rules">
        {rules.map((rule, index) => (
          <div class="rule" key={rule.id}>
            <label class="check">
              <input type="checkbox" checked={rule.enabled} onChange={(e) => update(index, { enabled: (e.currentTarget as HTMLInputElement).checked })} />
              {t('enabled')}
            </label>
            <label>
              {t('trigger')}
              <select value={rule.trigger} onChange={(e) => update(index, { trigger: (e.currentTarget as HTMLSelectElement).value as Trigger })}>
                {TRIGGERS.map((trigger) => (
                  <option key={trigger} value={trigger}>
                    {trigger}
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
              </select>
            </label>
            {rule.action === 'hotkey' ? (
              <>
                <label>
                  {t('hotkey')}
                  <input value={rule.hotkey} placeholder="CTRL+F1" onInput={(e) => update(index, { hotkey: (e.currentTarget as HTMLInputElement).value })} />
                </label>
                <label class="check">
                  <input type="checkbox" checked={rule.toggle} onChange={(e) => update(index, { toggle: (e.currentTarget as HTMLInputElement).checked })} />
                  {t('toggle_mode')}
                </label>
                {rule.toggle && (
                  <label>
                    {t('duration_ms')}
                    <input type="number" min={100} step={100} value={rule.duration_ms} onInput={(e) => update(index, { duration_ms: Number((e.currentTarget as HTMLInputElement).value) })} />
                  </label>
                )}
              </>
            ) : (
              <label>
                Prefix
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
