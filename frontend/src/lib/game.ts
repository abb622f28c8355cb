// The gift battle as the game overlay drives it: its configuration and the rules that turn a
// gift into a hit for one side.
import type { GameConfig, GiftRule, LiveEvent } from './types';
import { translate, type Lang, type TextKey } from './i18n';

// The gift battle's configuration is a reply member too, so its types live with the replies'.
export type { Contestant, GameConfig, GiftRule } from './types';

export function game_config_defaults(): GameConfig {
  return {
    id: 'game-interactive-main',
    name: 'Game Interactive',
    template: 'energy-duel',
    contestants: {
      left: { displayName: 'Rafael Costa', countryCode: 'PT', countryName: 'Portugal', beamColor: '#d71920', accentColor: '#006600' },
      right: { displayName: 'Lucía Fernández', countryCode: 'AR', countryName: 'Argentina', beamColor: '#59b7ff', accentColor: '#f6c445' },
    },
    giftRules: [
      { id: 'left-rose', giftId: '', giftName: 'Mawar', side: 'left', percentPerCoin: 1, fixedPercent: 0, maxGainPercent: 12 },
      { id: 'right-doughnut', giftId: '', giftName: 'Doughnut', side: 'right', percentPerCoin: 1, fixedPercent: 0, maxGainPercent: 12 },
    ],
    targetPercent: 100,
    countdownSeconds: 3,
    autoResetSeconds: 10,
    audio: { enabled: true, crowdVolume: 0.18, sfxVolume: 0.42 },
    showConfetti: true,
    autoStartMatch: false,
  };
}

/** Gift names compare by their letters and digits only; "Mawar" and "Galaksi" are Rose and Galaxy. */
export function gift_key(name: unknown): string {
  if (typeof name !== 'string') return '';
  const key = name
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, ' ')
    .trim();
  return key === 'mawar' ? 'rose' : key === 'galaksi' ? 'galaxy' : key;
}

const num = (value: unknown, fallback: number) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);

export interface Hit {
  side: 'left' | 'right';
  amount: number;
  label: string;
}

/** The hit a gift event makes under the first matching rule, or null when no rule takes it. */
export function gift_hit(rules: unknown, event: LiveEvent): Hit | null {
  if (!Array.isArray(rules) || event.eventType !== 'gift') return null;
  const actions = event.actions ?? {};
  const gift_id = typeof actions.giftId === 'string' ? actions.giftId.trim() : '';
  const name = gift_key(actions.giftName);
  for (const raw of rules) {
    if (!raw || typeof raw !== 'object') continue;
    const rule = raw as GiftRule;
    const rule_id = typeof rule.giftId === 'string' ? rule.giftId.trim() : '';
    const matches = (rule_id !== '' && rule_id === gift_id) || (name !== '' && gift_key(rule.giftName) === name);
    if (!matches) continue;
    const count = Math.max(1, num(actions.giftCount, 1));
    const coins = Math.max(1, num(actions.diamondCount, 1)) * count;
    let amount = num(rule.fixedPercent, 0) + num(rule.percentPerCoin, 1) * coins;
    const cap = num(rule.maxGainPercent, 0);
    if (cap > 0) amount = Math.min(amount, cap);
    if (amount <= 0) return null;
    return { side: rule.side === 'right' ? 'right' : 'left', amount: Math.min(999, amount), label: String(actions.giftName || 'Gift') };
  }
  return null;
}

/** Where the meeting point of the two beams stands, from 0 (right side wins all) to 1 (left). */
export function tug_position(left: number, right: number, target: number): number {
  const t = Math.max(1, target);
  return Math.min(1, Math.max(0, 0.5 + (left - right) / (2 * t)));
}

/**
 * Orders the replies of overlapping requests for the same battle: every request takes a ticket when it
 * is sent, and a reply counts only when its request was sent after the one whose reply is shown. An older
 * state that arrives late would otherwise pull the beam back until the next poll.
 */
export interface ReplyOrder {
  send(): number;
  accept(ticket: number): boolean;
}

export function reply_order(): ReplyOrder {
  let sent = 0;
  let shown = 0;
  return {
    send: () => ++sent,
    accept(ticket: number) {
      if (ticket <= shown) return false;
      shown = ticket;
      return true;
    },
  };
}

/** What a win sets off, read from the page's settings: absent switches stay on, volumes stay within 0..1. */
export interface Celebration {
  sound: boolean;
  sound_volume: number;
  confetti: boolean;
}

export const WIN_SOUND = '/sound/gift_alert.mp3';

export function celebration(config: GameConfig | null | undefined): Celebration {
  const defaults = game_config_defaults();
  const audio = config?.audio && typeof config.audio === 'object' ? config.audio : {};
  const volume = num(audio.sfxVolume, defaults.audio?.sfxVolume ?? 0.42);
  return {
    sound: typeof audio.enabled === 'boolean' ? audio.enabled : true,
    sound_volume: Math.min(1, Math.max(0, volume)),
    confetti: typeof config?.showConfetti === 'boolean' ? config.showConfetti : true,
  };
}

/** The identity of one won match: its winner and the moment the win began; null outside a win. */
export function win_key(state: { phase: string; winner: string | null; phaseStartedAt?: number }): string | null {
  if (state.phase !== 'winner' || (state.winner !== 'left' && state.winner !== 'right')) return null;
  return `${state.winner}@${state.phaseStartedAt ?? 0}`;
}

/**
 * Tells a win as it happens from a win already on the stage: a page that opens (or a preview that
 * reloads) while a match is won does not cheer it again, and every later state of the same win is
 * the same win.
 */
export function win_watch(): { fresh(state: Parameters<typeof win_key>[0]): boolean } {
  let seen: string | null | undefined;
  return {
    fresh(state) {
      const key = win_key(state);
      const first = seen === undefined;
      const changed = key !== null && key !== seen;
      seen = key;
      return changed && !first;
    },
  };
}

/** A colour as a colour input takes it (#rrggbb); anything else gives the fallback. */
export function hex_color(value: unknown, fallback: string): string {
  if (typeof value !== 'string') return fallback;
  const text = value.trim().toLowerCase();
  if (/^#[0-9a-f]{6}$/.test(text)) return text;
  const short = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/.exec(text);
  return short ? `#${short[1]}${short[1]}${short[2]}${short[2]}${short[3]}${short[3]}` : fallback;
}

/** A country's name for a two-letter region code in the given language, or '' when the code names none. */
export function country_name(code: string, lang: string): string {
  const region = code.trim().toUpperCase();
  if (!/^[A-Z]{2}$/.test(region)) return '';
  try {
    const name = new Intl.DisplayNames([lang], { type: 'region', fallback: 'none' }).of(region);
    return name && name !== region ? name : '';
  } catch {
    return '';
  }
}

const PHASE_TEXTS: Readonly<Record<string, TextKey>> = {
  idle: 'game_phase_idle',
  countdown: 'game_phase_countdown',
  battle: 'game_phase_battle',
  winner: 'game_phase_winner',
};

/** A phase of the battle as the dashboard names it, in the chosen language; a phase it does not know keeps its own name. */
export function phase_label(phase: string, lang?: Lang): string {
  const key = PHASE_TEXTS[phase];
  return key ? translate(key, lang) : phase;
}
