// Automation rules of the dashboard: they listen to the live events the shell pushes and press
// hotkeys, queue a song or drive OBS when a rule matches.
import { read_obs_settings, type ObsAction, type ObsSettings } from './obs';
import type { LiveEvent } from './types';

export type Trigger = 'message' | 'like' | 'gift' | 'follow' | 'share' | 'join';
export type RuleAction = 'hotkey' | 'youtube' | 'obs-scene' | 'obs-source';
export const OBS_ACTIONS: ReadonlySet<RuleAction> = new Set<RuleAction>(['obs-scene', 'obs-source']);

export interface AutomationRule {
  id: string;
  enabled: boolean;
  trigger: Trigger;
  /** Chat: a word the comment must contain; gift: the gift's name; empty matches any. */
  match: string;
  /** Likes or gifts needed before the rule fires; at least 1. */
  threshold: number;
  action: RuleAction;
  hotkey: string;
  /** Toggle mode presses the hotkey again (or sets the OBS source back) after `duration_ms`. */
  toggle: boolean;
  duration_ms: number;
  command_prefix: string;
  /** The scene to switch to, or the scene that holds `obs_source`. */
  obs_scene: string;
  obs_source: string;
  /** Whether the source is shown (true) or hidden. */
  obs_visible: boolean;
}

/** What the Otomasi section keeps in the dashboard document under "automation". */
export interface AutomationSettings {
  rules: AutomationRule[];
  obs: ObsSettings;
  /** Whether the streamer saved an OBS address: until then `obs` holds OBS's default one. */
  obs_set_up: boolean;
}

export interface AutomationInput {
  trigger: Trigger;
  text: string;
  username: string;
  amount: number;
  gift_name: string;
}

const EVENT_TRIGGERS = new Set<string>(['message', 'like', 'gift', 'follow', 'share']);

export const DEFAULT_TOGGLE_MS = 3_000;
export const MIN_TOGGLE_MS = 100;

export function toggle_delay(duration_ms: unknown): number {
  const value = typeof duration_ms === 'number' && Number.isFinite(duration_ms) ? duration_ms : DEFAULT_TOGGLE_MS;
  return Math.max(MIN_TOGGLE_MS, Math.round(value));
}

/** Reads a "vanto:tiktok-message" payload; highlights, chat-highlight tests and other types give null. */
export function input_from_message(payload: unknown): AutomationInput | null {
  if (!payload || typeof payload !== 'object') return null;
  const event = payload as LiveEvent;
  if (event.manualHighlight === true || event.testTarget === 'chat-highlight') return null;
  const type = event.eventType;
  if (typeof type !== 'string' || !EVENT_TRIGGERS.has(type)) return null;
  const actions = event.actions ?? {};
  let amount = 1;
  if (type === 'like') amount = typeof actions.likeCount === 'number' && actions.likeCount > 0 ? actions.likeCount : 1;
  if (type === 'gift') amount = Math.max(1, typeof actions.giftCount === 'number' ? actions.giftCount : 0);
  return {
    trigger: type as Trigger,
    text: typeof event.message === 'string' ? event.message : '',
    username: typeof event.username === 'string' ? event.username : '',
    amount,
    gift_name: typeof actions.giftName === 'string' ? actions.giftName : '',
  };
}

export function input_from_join(payload: unknown): AutomationInput | null {
  if (!payload || typeof payload !== 'object') return null;
  const username = (payload as LiveEvent).username;
  return { trigger: 'join', text: '', username: typeof username === 'string' ? username : '', amount: 1, gift_name: '' };
}

const fold = (text: string) => text.trim().toLocaleLowerCase();

function text_matches(rule: AutomationRule, input: AutomationInput): boolean {
  const wanted = fold(rule.match);
  if (wanted === '') return true;
  if (input.trigger === 'message') return fold(input.text).includes(wanted);
  if (input.trigger === 'gift') return fold(input.gift_name) === wanted;
  return true;
}

/**
 * Feeds one input to the rules; `counters` carries the likes and gifts that each rule has seen
 * towards its threshold. Answers the rules that fire, once per reached threshold.
 */
export function evaluate_rules(
  rules: AutomationRule[],
  input: AutomationInput,
  counters: Map<string, number>,
): AutomationRule[] {
  const fired: AutomationRule[] = [];
  for (const rule of rules) {
    if (!rule.enabled || rule.trigger !== input.trigger || !text_matches(rule, input)) continue;
    const threshold = Math.max(1, Math.floor(rule.threshold || 1));
    const total = (counters.get(rule.id) ?? 0) + input.amount;
    if (total >= threshold) {
      counters.set(rule.id, total % threshold);
      fired.push(rule);
    } else {
      counters.set(rule.id, total);
    }
  }
  return fired;
}

export function new_rule(id: string): AutomationRule {
  return {
    id,
    enabled: true,
    trigger: 'gift',
    match: '',
    threshold: 1,
    action: 'hotkey',
    hotkey: 'CTRL+F1',
    toggle: false,
    duration_ms: DEFAULT_TOGGLE_MS,
    command_prefix: 'play',
    obs_scene: '',
    obs_source: '',
    obs_visible: true,
  };
}

export function read_rules(value: unknown): AutomationRule[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((item): item is Record<string, unknown> => !!item && typeof item === 'object')
    .map((item, index) => ({ ...new_rule(`rule-${index}`), ...(item as Partial<AutomationRule>) }));
}

export function read_automation(value: unknown): AutomationSettings {
  const record = value && typeof value === 'object' ? (value as Record<string, unknown>) : {};
  const stored_obs = record.obs && typeof record.obs === 'object' ? (record.obs as Record<string, unknown>) : {};
  const obs_set_up = typeof stored_obs.address === 'string' && stored_obs.address.trim() !== '';
  return { rules: read_rules(record.rules), obs: read_obs_settings(record.obs), obs_set_up };
}

export const uses_obs = (rule: AutomationRule) => rule.enabled && OBS_ACTIONS.has(rule.action);

/** The OBS requests a rule stands for; null for a rule of another action or without a target. */
export function obs_action(rule: AutomationRule): ObsAction | null {
  // A document edited by hand may hold anything under these keys.
  const scene = typeof rule.obs_scene === 'string' ? rule.obs_scene.trim() : '';
  if (scene === '') return null;
  if (rule.action === 'obs-scene') return { kind: 'scene', scene };
  if (rule.action !== 'obs-source') return null;
  const source = typeof rule.obs_source === 'string' ? rule.obs_source.trim() : '';
  if (source === '') return null;
  return { kind: 'source', scene, source, visible: rule.obs_visible !== false, toggle_back_ms: rule.toggle ? toggle_delay(rule.duration_ms) : null };
}
