// The live-event overlays: where each one's settings live in the session's dashboard document,
// its defaults and themes, its browser-source route and the test that drives it.
import type { TextKey } from './i18n';
import type { StateDocument } from './types';
import { game_config_defaults } from './game';

export type SlotName =
  | 'joinOverlay'
  | 'overlays'
  | 'followerAlertOverlay'
  | 'giftAlertOverlay'
  | 'likeAlertOverlay'
  | 'likeOverlay'
  | 'brandingFocusOverlay'
  | 'viewerStatusOverlay'
  | 'leaderboardOverlay'
  | 'staticOverlay'
  | 'gameInteractiveOverlay';

export type Settings = Record<string, unknown>;

/**
 * A setting the editor offers: its dotted key in the settings, how it is typed, and its label.
 * A `country` field edits the contestant object at its key (code and name together); a
 * `gift_rules` field edits the whole list of the game's gift rules.
 */
export interface EditorField {
  key: string;
  type: 'number' | 'text' | 'bool' | 'lines' | 'csv' | 'color' | 'country' | 'gift_rules';
  label: TextKey;
  min?: number;
  max?: number;
  step?: number;
}

export interface OverlayEntry {
  id: string;
  kind: string;
  route: string;
  name: TextKey;
  slot: SlotName;
  themes: string[];
  defaults: Settings;
  test?: { target: string; options?: Record<string, unknown> };
  /** Further test targets of the same overlay, each with its own button. */
  more_tests?: Array<{ target: string; label: TextKey; options?: Record<string, unknown> }>;
  /** The settings the editor offers, in the order it shows them. */
  fields: EditorField[];
  /** The query that makes the route show this overlay (chat highlight is the chat page under its own id). */
  extra_query?: Record<string, string>;
}

export const OVERLAYS: OverlayEntry[] = [
  {
    id: 'chat-main', kind: 'chat', route: '/overlay/chat', name: 'ov_chat', slot: 'overlays',
    themes: ['glass', 'momo', 'minimal-purple'],
    defaults: { themeId: 'glass', maxMessages: 8, showAvatar: true },
    test: { target: 'chat-box' },
    fields: [
      { key: 'maxMessages', type: 'number', label: 'max_items', min: 1, max: 30 },
      { key: 'showAvatar', type: 'bool', label: 'show_avatar' },
    ],
  },
  {
    id: 'chat-highlight', kind: 'chat', route: '/overlay/chat', name: 'ov_chat_highlight', slot: 'overlays',
    themes: ['minimalist-white-highlight', 'glass', 'premium-neon-banner'],
    defaults: { themeId: 'minimalist-white-highlight', displaySeconds: 12, showAvatar: true },
    test: { target: 'chat-highlight' },
    extra_query: { overlayId: 'chat-highlight' },
    fields: [
      { key: 'displaySeconds', type: 'number', label: 'display_seconds', min: 2, max: 120 },
      { key: 'showAvatar', type: 'bool', label: 'show_avatar' },
    ],
  },
  {
    id: 'join-info', kind: 'join', route: '/overlay/join', name: 'ov_join', slot: 'joinOverlay',
    themes: ['glass', 'minimal-purple', 'glow-heart'],
    defaults: { themeId: 'glass', maxItems: 5, messageText: 'bergabung ke live', displaySeconds: 6 },
    test: { target: 'join-info' },
    fields: [
      { key: 'maxItems', type: 'number', label: 'max_items', min: 1, max: 12 },
      { key: 'displaySeconds', type: 'number', label: 'display_seconds', min: 1, max: 60 },
      { key: 'messageText', type: 'text', label: 'message_text' },
    ],
  },
  {
    id: 'follow-alert', kind: 'follow', route: '/overlay/follow/alert', name: 'ov_follow', slot: 'followerAlertOverlay',
    themes: ['minimal-purple', 'glass', 'premium-neon-banner'],
    defaults: { themeId: 'minimal-purple', displaySeconds: 5, messageText: 'mulai mengikuti!', sound: true, volume: 70 },
    test: { target: 'follow-alert' },
    fields: [
      { key: 'displaySeconds', type: 'number', label: 'display_seconds', min: 1, max: 60 },
      { key: 'messageText', type: 'text', label: 'message_text' },
      { key: 'sound', type: 'bool', label: 'sound_on' },
      { key: 'volume', type: 'number', label: 'volume', min: 0, max: 100 },
    ],
  },
  {
    id: 'gift-alert', kind: 'gift', route: '/overlay/gift/alert', name: 'ov_gift', slot: 'giftAlertOverlay',
    themes: ['premium-neon-banner', 'glass', 'minimal-purple'],
    defaults: { themeId: 'premium-neon-banner', displaySeconds: 5, messageText: 'mengirim', minDiamonds: 1, sound: true, volume: 70 },
    test: { target: 'gift-alert', options: { giftName: 'Rose', giftCount: 5, giftImageUrl: '/gift-icons/rose.png' } },
    fields: [
      { key: 'displaySeconds', type: 'number', label: 'display_seconds', min: 1, max: 60 },
      { key: 'messageText', type: 'text', label: 'message_text' },
      { key: 'minDiamonds', type: 'number', label: 'min_diamonds', min: 0, max: 1_000_000 },
      { key: 'sound', type: 'bool', label: 'sound_on' },
      { key: 'volume', type: 'number', label: 'volume', min: 0, max: 100 },
    ],
  },
  {
    id: 'like-alert', kind: 'like-alert', route: '/overlay/like/alert', name: 'ov_like_alert', slot: 'likeAlertOverlay',
    themes: ['glow-heart', 'glass', 'minimal-purple'],
    defaults: { themeId: 'glow-heart', displaySeconds: 4, milestones: [100, 500, 1000, 5000], sound: true, volume: 60 },
    test: { target: 'like-alert' },
    fields: [
      { key: 'displaySeconds', type: 'number', label: 'display_seconds', min: 1, max: 60 },
      { key: 'milestones', type: 'csv', label: 'milestones' },
      { key: 'sound', type: 'bool', label: 'sound_on' },
      { key: 'volume', type: 'number', label: 'volume', min: 0, max: 100 },
    ],
  },
  {
    id: 'like-scatter', kind: 'like-scatter', route: '/overlay/like/scatter', name: 'ov_like_scatter', slot: 'likeOverlay',
    themes: ['glow-heart', 'glass'],
    defaults: { themeId: 'glow-heart', density: 3 },
    test: { target: 'like-scatter' },
    fields: [{ key: 'density', type: 'number', label: 'density', min: 1, max: 10 }],
  },
  {
    id: 'gift-leaderboard', kind: 'gift-leaderboard', route: '/overlay/gift/leaderboard', name: 'ov_gift_leaderboard',
    slot: 'leaderboardOverlay', themes: ['glass', 'premium-neon-banner', 'minimal-purple'],
    defaults: { themeId: 'glass', maxRows: 5, giftTitle: 'Top Gifter', likeTitle: 'Top Liker' },
    test: { target: 'gift-alert', options: { giftName: 'Galaxy', giftCount: 1 } },
    fields: [
      { key: 'maxRows', type: 'number', label: 'max_items', min: 1, max: 10 },
      { key: 'giftTitle', type: 'text', label: 'title_text' },
    ],
  },
  {
    id: 'like-leaderboard', kind: 'like-leaderboard', route: '/overlay/like/leaderboard', name: 'ov_like_leaderboard',
    slot: 'leaderboardOverlay', themes: ['glass', 'glow-heart', 'minimal-purple'],
    defaults: { themeId: 'glass', maxRows: 5, giftTitle: 'Top Gifter', likeTitle: 'Top Liker' },
    test: { target: 'like-alert' },
    fields: [
      { key: 'maxRows', type: 'number', label: 'max_items', min: 1, max: 10 },
      { key: 'likeTitle', type: 'text', label: 'title_text' },
    ],
  },
  {
    id: 'viewer-counter', kind: 'viewer-status', route: '/overlay/viewer/status', name: 'ov_viewer_status',
    slot: 'viewerStatusOverlay', themes: ['glass', 'minimal-purple', 'premium-neon-banner'],
    defaults: { themeId: 'glass', showTotal: true, label: 'LIVE' },
    test: { target: 'viewer-counter' },
    fields: [
      { key: 'label', type: 'text', label: 'title_text' },
      { key: 'showTotal', type: 'bool', label: 'show_total' },
    ],
  },
  {
    id: 'branding-focus', kind: 'branding', route: '/overlay/branding/focus', name: 'ov_branding', slot: 'brandingFocusOverlay',
    themes: ['glass', 'premium-neon-banner', 'minimal-purple'],
    defaults: { themeId: 'glass', texts: ['Follow untuk live berikutnya!', 'Kirim gift untuk dukung kreator'], intervalSeconds: 8 },
    fields: [
      { key: 'texts', type: 'lines', label: 'branding_texts' },
      { key: 'intervalSeconds', type: 'number', label: 'interval_seconds', min: 2, max: 600 },
    ],
  },
  {
    id: 'absen-heart-me', kind: 'absen', route: '/overlay/chat/absen-alert', name: 'ov_absen', slot: 'overlays',
    themes: ['glow-heart', 'glass', 'minimal-purple'],
    defaults: { themeId: 'glow-heart', displaySeconds: 4, messageText: 'Hadir di live', maxItems: 6 },
    test: { target: 'absen-heart-me' },
    fields: [
      { key: 'maxItems', type: 'number', label: 'max_items', min: 1, max: 12 },
      { key: 'messageText', type: 'text', label: 'message_text' },
    ],
  },
  {
    id: 'superfan-overlay', kind: 'superfan', route: '/overlay/superfan', name: 'ov_superfan', slot: 'overlays',
    themes: ['premium-neon-banner', 'glass', 'glow-heart'],
    defaults: { themeId: 'premium-neon-banner', displaySeconds: 6, messageText: 'bergabung sebagai Superfan' },
    test: { target: 'superfan-overlay' },
    fields: [
      { key: 'displaySeconds', type: 'number', label: 'display_seconds', min: 1, max: 60 },
      { key: 'messageText', type: 'text', label: 'message_text' },
    ],
  },
  {
    id: 'gift-stage-interactive', kind: 'gift-stage', route: '/overlay/gift/stage', name: 'ov_gift_stage', slot: 'overlays',
    themes: ['neon-stage'],
    defaults: { themeId: 'neon-stage', showBackdrop: true, showJoins: true, displaySeconds: 1.4 },
    // The stage's own test gives a chat message and a join; the gifter test a gift and a join.
    test: { target: 'gift-stage-interactive' },
    more_tests: [
      { target: 'gifter-stage-highlight', label: 'test_gifter_stage', options: { giftName: 'Rose', giftCount: 5, giftImageUrl: '/gift-icons/rose.png' } },
    ],
    fields: [
      { key: 'showBackdrop', type: 'bool', label: 'stage_backdrop' },
      { key: 'showJoins', type: 'bool', label: 'stage_joins' },
      { key: 'displaySeconds', type: 'number', label: 'display_seconds', min: 0.5, max: 10 },
    ],
  },
  {
    id: 'game-interactive', kind: 'game-interactive', route: '/overlay/game/interactive', name: 'ov_game',
    slot: 'gameInteractiveOverlay', themes: ['energy-duel'],
    defaults: game_config_defaults(),
    test: { target: 'game-interactive', options: { giftName: 'Rose', giftCount: 5 } },
    fields: [
      { key: 'contestants.left.displayName', type: 'text', label: 'game_left_name' },
      { key: 'contestants.left', type: 'country', label: 'game_left_country' },
      { key: 'contestants.left.beamColor', type: 'color', label: 'game_left_beam' },
      { key: 'contestants.left.accentColor', type: 'color', label: 'game_left_accent' },
      { key: 'contestants.right.displayName', type: 'text', label: 'game_right_name' },
      { key: 'contestants.right', type: 'country', label: 'game_right_country' },
      { key: 'contestants.right.beamColor', type: 'color', label: 'game_right_beam' },
      { key: 'contestants.right.accentColor', type: 'color', label: 'game_right_accent' },
      { key: 'giftRules', type: 'gift_rules', label: 'game_gift_rules' },
      { key: 'targetPercent', type: 'number', label: 'game_target', min: 1, max: 10_000 },
      { key: 'countdownSeconds', type: 'number', label: 'game_countdown', min: 0, max: 10 },
      { key: 'autoResetSeconds', type: 'number', label: 'game_auto_reset', min: 0, max: 3600 },
      { key: 'autoStartMatch', type: 'bool', label: 'game_auto_start' },
      { key: 'audio.enabled', type: 'bool', label: 'game_win_sound' },
      { key: 'audio.sfxVolume', type: 'number', label: 'game_win_volume', min: 0, max: 1, step: 0.05 },
      { key: 'showConfetti', type: 'bool', label: 'game_confetti' },
    ],
  },
];

export function overlay_entry(id: string): OverlayEntry | undefined {
  return OVERLAYS.find((entry) => entry.id === id);
}

function as_object(value: unknown): Settings | null {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Settings) : null;
}

/** The saved settings of one overlay inside the dashboard document, over the overlay's defaults. */
export function settings_from_state(state: StateDocument, kind: string, overlay_id: string): Settings {
  const entry = OVERLAYS.find((item) => item.id === overlay_id) ?? OVERLAYS.find((item) => item.kind === kind);
  const defaults = entry?.defaults ?? {};
  const slot = entry?.slot;
  let saved: Settings | null = null;
  if (slot === 'overlays' || (!entry && kind === 'chat')) {
    const list = Array.isArray(state.overlays) ? state.overlays : [];
    saved = as_object(list.find((item) => as_object(item)?.id === overlay_id));
  } else if (slot) {
    saved = as_object(state[slot]);
  }
  return { ...defaults, ...(saved ?? {}) };
}

/** A copy of the document with one overlay's settings written into its slot. */
export function write_settings(state: StateDocument, entry: OverlayEntry, settings: Settings): StateDocument {
  const next: StateDocument = { ...state };
  if (entry.slot === 'overlays') {
    const list = Array.isArray(state.overlays) ? [...state.overlays] : [];
    const index = list.findIndex((item) => as_object(item)?.id === entry.id);
    const value = { ...settings, id: entry.id };
    if (index >= 0) list[index] = value;
    else list.push(value);
    next.overlays = list;
  } else {
    next[entry.slot] = { ...(as_object(state[entry.slot]) ?? {}), ...settings };
  }
  return next;
}

export function number_setting(settings: Settings, key: string, fallback: number, min: number, max: number): number {
  const value = Number(settings[key]);
  if (!Number.isFinite(value)) return fallback;
  return Math.min(max, Math.max(min, value));
}

export function text_setting(settings: Settings, key: string, fallback: string): string {
  const value = settings[key];
  return typeof value === 'string' ? value : fallback;
}

export function bool_setting(settings: Settings, key: string, fallback: boolean): boolean {
  const value = settings[key];
  return typeof value === 'boolean' ? value : fallback;
}

/** The theme an overlay draws with: the "theme" query value, else its saved theme, if it knows it. */
export function choose_theme(query_theme: string, settings: Settings, themes: string[]): string {
  if (query_theme && themes.includes(query_theme)) return query_theme;
  const saved = settings.themeId;
  if (typeof saved === 'string' && themes.includes(saved)) return saved;
  return themes[0] ?? 'glass';
}

export function themes_for_kind(kind: string, overlay_id: string): string[] {
  return (OVERLAYS.find((entry) => entry.id === overlay_id) ?? OVERLAYS.find((entry) => entry.kind === kind))?.themes ?? ['glass'];
}

export interface StaticItem {
  id: string;
  name: string;
  sourcePath: string;
  fileName: string;
  x: number;
  y: number;
  width: number;
  opacity: number;
}

export function static_items(state: StateDocument): StaticItem[] {
  const overlay = as_object(state.staticOverlay);
  const items = Array.isArray(overlay?.items) ? overlay.items : [];
  return items
    .map(as_object)
    .filter((item): item is Settings => item !== null && typeof item.id === 'string')
    .map((item) => ({
      id: item.id as string,
      name: typeof item.name === 'string' ? item.name : '',
      sourcePath: typeof item.sourcePath === 'string' ? item.sourcePath : '',
      fileName: typeof item.fileName === 'string' ? item.fileName : '',
      x: number_setting(item, 'x', 0, 0, 1080),
      y: number_setting(item, 'y', 0, 0, 1920),
      width: number_setting(item, 'width', 1080, 16, 1080),
      opacity: number_setting(item, 'opacity', 1, 0, 1),
    }));
}
