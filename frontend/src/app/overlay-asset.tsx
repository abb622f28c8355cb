// Overlay Asset: one editor per live-event overlay with a live preview and a test button,
// the static overlay with its uploads, and the automation rules.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { in_shell } from '../lib/bridge';
import { read_automation, type AutomationRule } from '../lib/automation';
import { OVERLAYS, settings_from_state, static_items, write_settings, type EditorField, type OverlayEntry, type Settings, type StaticItem } from '../lib/overlays';
import { write_alert_media, type AlertMediaFile, type MediaSlot } from '../lib/alert-media';
import { keep_view, restore_view } from '../lib/unsaved-input';
import { editor_memory, read_last_editor } from '../lib/last-editor';
import { pending_saves } from '../lib/pending-saves';
import { dashboard_document, dashboard_writer } from '../lib/dashboard-writer';
import type { WriterView } from '../lib/document-writer';
import { save_state, type SaveState } from '../lib/save-flag';
import { DEFAULT_SESSION_ID } from '../lib/session';
import { get_overlay_config, local_domain_base, put_overlay_config, settings_status, tiktok_test, upload_static_asset } from '../lib/services';
import type { StateDocument } from '../lib/types';
import { api_base } from '../lib/api';
import { country_name, hex_color, type Contestant, type GameConfig } from '../lib/game';
import { document_refusal, failure_text, type TextKey } from '../lib/i18n';
import { use_text } from '../ui/i18n-hook';
import { FileButton } from '../ui/file-button';
import { use_test_note } from '../ui/test-note';
import { AutomationEditor, use_automation_runtime } from './automation';
import { AlertMediaEditor } from './alert-media';
import { ObsSettingsPanel } from './obs-settings';
import { GameControl } from './game-control';
import { GiftRulesField } from './game-rules';
import { overlay_address } from './overlay-list';
import { Preview } from './preview';
import { TestControls, TestNoteLine } from './test-controls';
import { SongRequestSettings } from './song-request-settings';

/** Reads a dotted key ("contestants.left.displayName", "giftRules.0.giftName") of the settings. */
export function get_path(settings: Settings, path: string): unknown {
  return path.split('.').reduce<unknown>((value, part) => (value && typeof value === 'object' ? (value as Record<string, unknown>)[part] : undefined), settings);
}

/** A copy of the settings with a dotted key set; arrays and objects on the way are copied, not shared. */
export function set_path(settings: Settings, path: string, value: unknown): Settings {
  const [head = '', ...rest] = path.split('.');
  if (rest.length === 0) return { ...settings, [head]: value };
  const child = settings[head];
  const copy: Record<string, unknown> = Array.isArray(child) ? ({ ...child } as Record<string, unknown>) : { ...((child as Record<string, unknown>) ?? {}) };
  const updated = set_path(copy, rest.join('.'), value);
  return { ...settings, [head]: Array.isArray(child) ? Object.assign([...child], updated) : updated };
}

type Selection = { type: 'overlay'; id: string } | { type: 'static' } | { type: 'automation' } | { type: 'song-requests' };
/** A new document, or a change applied to the document as it is when the change is saved. */
type DocChange = StateDocument | ((current: StateDocument) => StateDocument);
/** How a save goes: while the page goes (see pending-saves.ts), or as usual. */
interface SaveWay {
  leaving?: boolean;
}
/** What an editor tells the page about work the last save does not hold yet. */
interface EditorWork {
  /** The streamer changed something; a save of it follows. */
  edited(): void;
  /** An upload began (true) or ended (false); its file is saved when it ends. */
  uploading(running: boolean): void;
}

/** The name of an editor, as kept for a reload: the overlay's id, or the kind of the other editors. */
export function selection_name(selection: Selection): string {
  return selection.type === 'overlay' ? selection.id : selection.type;
}

/** The editor a kept name stands for, or null when no editor has that name any more. */
export function selection_of(name: string): Selection | null {
  if (name === 'static' || name === 'automation' || name === 'song-requests') return { type: name };
  return OVERLAYS.some((entry) => entry.id === name) ? { type: 'overlay', id: name } : null;
}

// Typing is stored once it pauses this long, as the automation rules are.
const TYPING_PAUSE_MS = 600;
// How long the page waits for the program to say which editor was used last before it opens the first.
const EDITOR_READ_LIMIT_MS = 1_500;
const AUTOMATION_SAVE = 'automation-rules';

let editor_count = 0;

/**
 * A save that waits for typing to pause, among the page's pending saves. `typed` (re)starts the
 * wait; `saved` drops it when a save that holds the latest input goes out anyway (Simpan, an
 * upload's end); an editor that closes stores at once what is still waiting.
 */
function use_save_after_typing(save: (way: SaveWay) => void, work: EditorWork): { typed: () => void; saved: () => void } {
  const [key] = useState(() => `editor-${(editor_count += 1)}`);
  const latest_save = useRef(save);
  latest_save.current = save;
  const saved = () => pending_saves.cancel(key);
  useEffect(() => () => void pending_saves.now(key), [key]);
  const typed = () => {
    work.edited();
    pending_saves.later(key, TYPING_PAUSE_MS, (leaving) => latest_save.current({ leaving }));
  };
  return { typed, saved };
}

export function OverlayAsset({ base: known_base = '' }: { base?: string }) {
  const { t, lang } = use_text();
  const [doc, set_doc] = useState<StateDocument | null>(null);
  const [load_error, set_load_error] = useState<unknown>(null);
  const [selection, set_selection] = useState<Selection>({ type: 'overlay', id: OVERLAYS[0]?.id ?? '' });
  // The editor used last opens, once the program said which (or did not answer in time): an editor
  // drawn before would show for a moment and start its own work. A choice made meanwhile stands.
  const [editor_known, set_editor_known] = useState(false);
  const chosen = useRef(false);
  const memory = useMemo(() => editor_memory(), []);
  const choose = (next: Selection) => {
    chosen.current = true;
    set_selection(next);
    memory.remember(selection_name(next));
  };
  useEffect(() => {
    const limit = setTimeout(() => set_editor_known(true), EDITOR_READ_LIMIT_MS);
    void read_last_editor().then((name) => {
      const last = name === null ? null : selection_of(name);
      if (last && !chosen.current) set_selection(last);
      clearTimeout(limit);
      set_editor_known(true);
    });
    return () => clearTimeout(limit);
  }, []);
  // A reload after the web process ended opens the editor that was open, for its drafts to go back into.
  useEffect(
    () =>
      restore_view('editor', (name) => {
        chosen.current = true;
        set_selection((current) => selection_of(name) ?? current);
      }),
    [],
  );
  useEffect(() => keep_view('editor', selection_name(selection)), [selection]);
  const [base, set_base] = useState(known_base);
  const [save_state_flag, set_save_state] = useState<SaveState>('idle');
  const [preview_key, set_preview_key] = useState(0);
  const [stored, set_stored] = useState<boolean | null>(null);
  // The latest document, also between a change and the next render: an upload that ends, or a
  // rule typed meanwhile, changes it as it is then, not as it was when the work began.
  const doc_ref = useRef<StateDocument | null>(null);
  const take_doc = (next: StateDocument) => {
    doc_ref.current = next;
    set_doc(next);
  };

  useEffect(() => {
    if (!known_base) local_domain_base().then(set_base);
    settings_status(DEFAULT_SESSION_ID).then((status) => set_stored(status?.appState?.exists ?? null));
    dashboard_document(DEFAULT_SESSION_ID)
      .then(take_doc)
      .catch((error: unknown) => set_load_error(error ?? new Error('failed')));
  }, []);

  const automation = useMemo(() => read_automation(doc?.automation), [doc]);
  const runtime = use_automation_runtime(automation.rules, automation.obs, selection.type === 'automation' && doc !== null, automation.obs_set_up);
  // Keys of "automation" other than the one being written (the OBS settings, the rules) are kept.
  const with_automation = (base: StateDocument, patch: Record<string, unknown>): StateDocument => {
    const current = base.automation && typeof base.automation === 'object' ? (base.automation as Record<string, unknown>) : {};
    return { ...base, automation: { ...current, ...patch } };
  };

  // The document's one writer: it sends what changed, never an older copy after a newer one, and
  // tries a failed one again until the program takes it or refuses it for good (see document-writer.ts).
  const writer = dashboard_writer(DEFAULT_SESSION_ID);
  // What the flag follows (see save-flag.ts): the editors' work and the writer's latest view.
  const pending = useRef({ edited: false, uploads: 0, saved: false, view: writer.view() });
  // Why the last write failed, shown in the flag until a later one stores.
  const [failure, set_failure] = useState<unknown>(null);
  const show_pending = () => set_save_state(save_state(pending.current, pending.current.view));
  const stores_shown = useRef(writer.view().stored);
  // The stored documents taken in place of the page's copy: each draws the editors afresh from it.
  const [taken, set_taken] = useState(writer.view().taken);
  const taken_shown = useRef(taken);
  useEffect(() => {
    const follow = (view: WriterView) => {
      const stored_now = view.stored !== stores_shown.current;
      stores_shown.current = view.stored;
      if (stored_now) {
        set_stored(true);
        set_preview_key((key) => key + 1);
      }
      const document = writer.document();
      if (view.taken !== taken_shown.current && document && doc_ref.current) {
        // Taken only while nothing of the page waits to be saved: no draft is lost.
        taken_shown.current = view.taken;
        take_doc(document);
        set_taken(view.taken);
        set_preview_key((key) => key + 1);
      }
      set_failure(view.failure);
      pending.current = { ...pending.current, view, saved: pending.current.saved || stored_now };
      show_pending();
    };
    follow(writer.view());
    return writer.subscribe(follow);
  }, []);
  const work: EditorWork = {
    edited: () => {
      pending.current.edited = true;
      show_pending();
    },
    uploading: (running) => {
      pending.current.uploads += running ? 1 : -1;
      pending_saves.uploading(running);
      show_pending();
    },
  };

  const persist = (change: DocChange, way: SaveWay = {}): Promise<void> => {
    const current = doc_ref.current;
    if (!current) return Promise.resolve();
    const next = typeof change === 'function' ? change(current) : change;
    take_doc(next);
    pending.current = { ...pending.current, edited: false };
    // This copy holds the whole document, the rules typed meanwhile among it.
    pending_saves.cancel(AUTOMATION_SAVE);
    const written = writer.write(next, way.leaving ?? false);
    show_pending();
    return written;
  };

  const groups: Array<{ key: string; label: string; selected: boolean; select: () => void }> = [
    ...OVERLAYS.map((entry) => ({
      key: entry.id,
      label: t(entry.name),
      selected: selection.type === 'overlay' && selection.id === entry.id,
      select: () => choose({ type: 'overlay', id: entry.id }),
    })),
    { key: 'static', label: t('ov_static'), selected: selection.type === 'static', select: () => choose({ type: 'static' }) },
    { key: 'automation', label: t('automation'), selected: selection.type === 'automation', select: () => choose({ type: 'automation' }) },
    { key: 'song-requests', label: t('song_requests'), selected: selection.type === 'song-requests', select: () => choose({ type: 'song-requests' }) },
  ];

  return (
    <div class="page overlay-asset">
      <header class="page-head">
        <h1>{t('overlay_asset_title')}</h1>
        {/* One flag at the head's right end: the default-settings note until the first save, then the save state. */}
        <span class={`save-flag save-${save_state_flag}`}>
          {save_state_flag === 'saving'
            ? t('saving')
            : save_state_flag === 'kept'
              ? t('save_kept')
              : save_state_flag === 'saved'
                ? t('saved')
                : save_state_flag === 'dropped'
                  ? t('save_dropped')
                : save_state_flag === 'failed'
                  ? failure_text('save_failed', failure, lang)
                  : stored === false
                    ? t('not_saved_yet')
                    : ''}
        </span>
      </header>
      {load_error !== null && (
        <div class="banner error">
          {document_refusal(load_error)
            ? failure_text('failed_load', load_error, lang)
            : `${t('server_unreachable')} (${failure_text('failed_load', load_error, lang)})`}
        </div>
      )}
      <div class="asset-layout">
        <nav class="asset-list" aria-label={t('overlay_asset_title')}>
          {groups.map((group) => (
            <button key={group.key} class={`asset-item${group.selected ? ' selected' : ''}`} onClick={group.select}>
              {group.label}
            </button>
          ))}
        </nav>
        <section class="panel asset-editor" data-draft-scope={selection_name(selection)}>
          {!editor_known ? (
            <p class="muted">…</p>
          ) : selection.type === 'song-requests' ? (
            <SongRequestSettings />
          ) : !doc ? (
            <p class="muted">…</p>
          ) : selection.type === 'overlay' ? (
            <OverlayEditor
              key={`${selection.id}-${taken}`}
              entry={OVERLAYS.find((entry) => entry.id === selection.id)!}
              doc={doc}
              base={base}
              preview_key={preview_key}
              on_save={persist}
              work={work}
            />
          ) : selection.type === 'static' ? (
            <StaticEditor key={taken} doc={doc} base={base} preview_key={preview_key} on_save={persist} work={work} />
          ) : (
            <>
              <ObsSettingsPanel settings={automation.obs} set_up={automation.obs_set_up} status={runtime.obs_status} link={runtime.obs} on_save={(obs) => persist((current) => with_automation(current, { obs }))} />
              <AutomationEditor
                rules={automation.rules}
                log={runtime.log}
                obs={runtime.obs}
                obs_status={runtime.obs_status}
                on_change={(next: AutomationRule[]) => {
                  // Rules change on every keystroke; the document is written once typing pauses.
                  take_doc(with_automation(doc_ref.current ?? doc, { rules: next }));
                  work.edited();
                  pending_saves.later(AUTOMATION_SAVE, TYPING_PAUSE_MS, (leaving) => persist((current) => current, { leaving }));
                }}
              />
            </>
          )}
        </section>
      </div>
    </div>
  );
}

function OverlayEditor({
  entry,
  doc,
  base,
  preview_key,
  on_save,
  work,
}: {
  entry: OverlayEntry;
  doc: StateDocument;
  base: string;
  preview_key: number;
  on_save: (change: DocChange, way?: SaveWay) => Promise<void>;
  work: EditorWork;
}) {
  const { t } = use_text();
  const [initial] = useState<Settings>(() => settings_from_state(doc, entry.kind, entry.id));
  // The settings as the streamer last left them, also between a change and the next render: the
  // editor is drawn from them.
  const latest = useRef(initial);
  const draft = latest.current;
  // A key typed into a field that shows it as typed changes only the settings above, and the
  // editor is drawn again with the save after the typing pauses: drawing the whole editor for
  // each key made a busy machine take each key several times as long as a plain field does.
  const [, set_drawn] = useState(0);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  const redraw = () => {
    if (mounted.current) set_drawn((count) => count + 1);
  };
  const change_draft = (update: (current: Settings) => Settings, shown = false): Settings => {
    const next = update(latest.current);
    latest.current = next;
    if (!shown) redraw();
    return next;
  };
  // What the streamer types is stored once typing pauses, also while an upload runs: the
  // upload's own save holds what was typed until it ended, and a pause after it stores the rest.
  const save_draft = (way: SaveWay = {}) => {
    redraw();
    return on_save((current) => write_settings(current, entry, latest.current), way);
  };
  const typing = use_save_after_typing(save_draft, work);
  const save_now = () => {
    typing.saved();
    return save_draft();
  };
  // A sound or picture is stored at once, merged into the settings as they are when its upload
  // ends: field edits made meanwhile and the other slot's upload stay.
  const change_media = (slot: MediaSlot, file: AlertMediaFile | null) => {
    if (!mounted.current) {
      // The streamer has moved on to another overlay: only the file joins the stored settings.
      on_save((current) => write_settings(current, entry, write_alert_media(settings_from_state(current, entry.kind, entry.id), slot, file)));
      return;
    }
    change_draft((current) => write_alert_media(current, slot, file));
    save_now();
  };
  const [cfg, set_cfg] = useState('');
  const [cfg_note, set_cfg_note] = useState('');
  /** `shown`: the field shows the value as it is given, so nothing else needs drawing before the save. */
  const set = (key: string, value: unknown, shown = false) => {
    change_draft((old) => set_path(old, key, value), shown);
    typing.typed();
  };
  const address = overlay_address(base, entry);
  // Previews load from the loopback address the pages already reach; the local host name may not resolve here.
  const preview_address = base ? overlay_address(api_base(), entry) : '';

  return (
    <div class="editor">
      <div class="editor-form">
        <h2>{t(entry.name)}</h2>
        <label hidden={entry.themes.length < 2}>
          {t('theme')}
          <select value={String(draft.themeId ?? entry.themes[0])} onChange={(e) => set('themeId', (e.currentTarget as HTMLSelectElement).value)}>
            {entry.themes.map((theme) => (
              <option key={theme} value={theme}>
                {theme}
              </option>
            ))}
          </select>
        </label>
        {entry.fields.map((field) => (
          <FieldInput key={field.key} field={field} value={get_path(draft, field.key)} on_change={(value, shown) => set(field.key, value, shown)} label={t(field.label)} />
        ))}
        <AlertMediaEditor entry={entry} draft={draft} on_change={change_media} on_upload={work.uploading} />
        <div class="row">
          <button class="button primary" onClick={save_now}>
            {t('save')}
          </button>
        </div>
        {entry.test && <TestControls key={entry.test.target} target={entry.test.target} options={entry.test.options} />}
        {entry.more_tests && <MoreTests tests={entry.more_tests} />}
        {entry.kind === 'game-interactive' && <GameControl sid={DEFAULT_SESSION_ID} config={draft as GameConfig} />}
        <details class="named-config">
          <summary>{t('named_config')}</summary>
          <div class="row">
            <input value={cfg} placeholder="main" onInput={(e) => set_cfg((e.currentTarget as HTMLInputElement).value)} />
            <button
              class="button secondary"
              disabled={!cfg.trim()}
              onClick={() =>
                put_overlay_config(DEFAULT_SESSION_ID, entry.id, cfg.trim(), draft)
                  .then((reply) => set_cfg_note(`${address}&cfg=${encodeURIComponent(reply.ok ? reply.cfg : cfg.trim())}`))
                  .catch((error) => set_cfg_note(failure_text('failed_named_config', error)))
              }
            >
              {t('save_named_config')}
            </button>
            <button
              class="button ghost"
              disabled={!cfg.trim()}
              onClick={() =>
                get_overlay_config(DEFAULT_SESSION_ID, entry.id, cfg.trim())
                  .then((reply) => {
                    if (reply.ok && reply.config && typeof reply.config === 'object') {
                      change_draft((old) => ({ ...old, ...(reply.config as Settings) }));
                      typing.typed();
                      set_cfg_note(`${address}&cfg=${encodeURIComponent(cfg.trim())}`);
                    } else {
                      set_cfg_note(t('config_not_found'));
                    }
                  })
                  .catch((error) => set_cfg_note(failure_text('failed_named_config', error)))
              }
            >
              {t('load_named_config')}
            </button>
          </div>
          {cfg_note && <code class="address">{cfg_note}</code>}
        </details>
        <div class="muted small">{t('browser_source')}</div>
        <code class="address">{address}</code>
      </div>
      <Preview address={preview_address} reload_key={preview_key} title={t('preview')} />
    </div>
  );
}

// The lines a "lines" field keeps; one typed beyond them shows as dropped at once.
const LINES_LIMIT = 20;

/** `on_change`'s `shown` is true when the field already shows the value given as it is. */
function FieldInput({ field, value, label, on_change }: { field: EditorField; value: unknown; label: string; on_change: (value: unknown, shown?: boolean) => void }) {
  if (field.type === 'gift_rules') return <GiftRulesField value={value} label={label} on_change={on_change} />;
  if (field.type === 'country') return <CountryField value={value} label={label} on_change={on_change} />;
  if (field.type === 'color') {
    return (
      <label class="color-field">
        {label}
        <input type="color" value={hex_color(value, '#000000')} onInput={(e) => on_change((e.currentTarget as HTMLInputElement).value)} />
      </label>
    );
  }
  if (field.type === 'bool') {
    return (
      <label class="check">
        <input type="checkbox" checked={value === true} onChange={(e) => on_change((e.currentTarget as HTMLInputElement).checked)} />
        {label}
      </label>
    );
  }
  if (field.type === 'lines') {
    const lines = Array.isArray(value) ? value.filter((item) => typeof item === 'string').join('\n') : '';
    return (
      <label>
        {label}
        <textarea
          rows={4}
          value={lines}
          onInput={(e) => {
            const typed = (e.currentTarget as HTMLTextAreaElement).value.split('\n');
            on_change(typed.slice(0, LINES_LIMIT), typed.length <= LINES_LIMIT);
          }}
        />
      </label>
    );
  }
  if (field.type === 'csv') {
    const text = Array.isArray(value) ? value.join(', ') : '';
    return (
      <label>
        {label}
        <input
          value={text}
          onChange={(e) =>
            on_change(
              (e.currentTarget as HTMLInputElement).value
                .split(',')
                .map((part) => Number(part.trim()))
                .filter((number) => Number.isFinite(number) && number > 0),
            )
          }
        />
      </label>
    );
  }
  if (field.type === 'number') {
    return (
      <label>
        {label}
        <input
          type="number"
          min={field.min}
          max={field.max}
          step={field.step}
          value={typeof value === 'number' ? value : ''}
          onInput={(e) => {
            const number = Number((e.currentTarget as HTMLInputElement).value);
            if (Number.isFinite(number)) on_change(Math.min(field.max ?? number, Math.max(field.min ?? number, number)));
          }}
        />
      </label>
    );
  }
  return (
    <label>
      {label}
      <input value={typeof value === 'string' ? value : ''} maxLength={200} onInput={(e) => on_change((e.currentTarget as HTMLInputElement).value, true)} />
    </label>
  );
}

/**
 * A contestant's country: its code and the name the stage may show. A new code brings its name in
 * the page's language; the name stays the user's to change.
 */
function CountryField({ value, label, on_change }: { value: unknown; label: string; on_change: (value: unknown) => void }) {
  const { t, lang } = use_text();
  const contestant: Contestant = value && typeof value === 'object' && !Array.isArray(value) ? (value as Contestant) : {};
  return (
    <div class="field-group">
      <span class="field-label">{label}</span>
      <div class="row">
        <input
          class="small-field"
          aria-label={`${label} · ${t('country_code')}`}
          value={contestant.countryCode ?? ''}
          maxLength={3}
          onInput={(e) => {
            const code = (e.currentTarget as HTMLInputElement).value.toUpperCase();
            const name = country_name(code, lang);
            on_change({ ...contestant, countryCode: code, ...(name ? { countryName: name } : {}) });
          }}
        />
        <input
          aria-label={`${label} · ${t('country_name')}`}
          value={contestant.countryName ?? ''}
          maxLength={80}
          onInput={(e) => on_change({ ...contestant, countryName: (e.currentTarget as HTMLInputElement).value })}
        />
      </div>
    </div>
  );
}

function StaticEditor({
  doc,
  base,
  preview_key,
  on_save,
  work,
}: {
  doc: StateDocument;
  base: string;
  preview_key: number;
  on_save: (change: DocChange, way?: SaveWay) => Promise<void>;
  work: EditorWork;
}) {
  const { t } = use_text();
  const [items, set_items] = useState<StaticItem[]>(() => static_items(doc));
  // The items as they are now: an upload that ends changes its own item among them.
  const latest = useRef(items);
  const change_items = (change: (current: StaticItem[]) => StaticItem[]): StaticItem[] => {
    const next = change(latest.current);
    latest.current = next;
    set_items(next);
    return next;
  };
  // An upload's error, shown beside the item's file input.
  const [notes, set_notes] = useState<Record<string, string>>({});
  const set_note = (id: string, text: string) => set_notes((old) => ({ ...old, [id]: text }));
  const write = (next: StaticItem[], way: SaveWay = {}) =>
    on_save((current) => {
      const stored = (current.staticOverlay && typeof current.staticOverlay === 'object' ? current.staticOverlay : {}) as Record<string, unknown>;
      return { ...current, staticOverlay: { id: 'static-overlay', name: 'Static Overlay', ...stored, items: next } };
    }, way);
  // Typed items are stored once typing pauses, as an overlay's settings are.
  const typing = use_save_after_typing((way) => write(latest.current, way), work);
  const save = (next: StaticItem[]) => {
    typing.saved();
    return write(next);
  };
  const update = (index: number, patch: Partial<StaticItem>) => {
    change_items((old) => old.map((item, position) => (position === index ? { ...item, ...patch } : item)));
    typing.typed();
  };
  const upload = async (id: string, file: File | undefined) => {
    if (!file) return;
    work.uploading(true);
    try {
      const uploaded = await upload_static_asset(DEFAULT_SESSION_ID, id, file);
      const next = change_items((old) => old.map((item) => (item.id === id ? { ...item, ...uploaded, name: item.name || file.name } : item)));
      await save(next);
      set_note(id, '');
    } catch (error) {
      set_note(id, failure_text('failed_upload', error));
    } finally {
      work.uploading(false);
    }
  };
  return (
    <div class="static-editor">
      <h2>{t('static_items')}</h2>
      {!in_shell() && <div class="banner warn">{t('upload_only_in_app')}</div>}
      {items.map((item, index) => (
        <div class="static-row" key={item.id}>
          <div class="editor-form">
            <label>
              {t('title_text')}
              <input value={item.name} onInput={(e) => update(index, { name: (e.currentTarget as HTMLInputElement).value })} />
            </label>
            {in_shell() && (
              <label>
                {t('upload')}
                <FileButton accept=".png,.jpg,.jpeg,.webp,.gif" on_file={(file) => upload(item.id, file)} />
              </label>
            )}
            {notes[item.id] && <div class="banner error">{notes[item.id]}</div>}
            <div class="row">
              {(['x', 'y', 'width'] as const).map((key) => (
                <label key={key} class="small-field">
                  {t(STATIC_LABELS[key])}
                  <input type="number" value={item[key]} onInput={(e) => update(index, { [key]: Number((e.currentTarget as HTMLInputElement).value) || 0 })} />
                </label>
              ))}
              <label class="small-field">
                {t('static_opacity')}
                <input type="number" min={0} max={1} step={0.05} value={item.opacity} onInput={(e) => update(index, { opacity: Number((e.currentTarget as HTMLInputElement).value) })} />
              </label>
            </div>
            <code class="address">{`${base}/overlay/static?sid=${DEFAULT_SESSION_ID}&itemId=${encodeURIComponent(item.id)}`}</code>
            <div class="row">
              <button class="button primary" onClick={() => save(latest.current)}>
                {t('save')}
              </button>
              <button
                class="button ghost"
                onClick={() => save(change_items((old) => old.filter((_, position) => position !== index)))}
              >
                {t('remove')}
              </button>
            </div>
          </div>
          <Preview address={base ? `${api_base()}/overlay/static?sid=${DEFAULT_SESSION_ID}&itemId=${encodeURIComponent(item.id)}` : ''} reload_key={preview_key} title={t('preview')} />
        </div>
      ))}
      <button
        class="button secondary"
        onClick={() => {
          change_items((old) => [...old, { id: `static-${Date.now().toString(36)}`, name: '', sourcePath: '', fileName: '', x: 0, y: 0, width: 1080, opacity: 1 }]);
          typing.typed();
        }}
      >
        {t('add')}
      </button>
    </div>
  );
}

const STATIC_LABELS: Record<'x' | 'y' | 'width', TextKey> = { x: 'static_x', y: 'static_y', width: 'static_width' };

/** An overlay's further fixed tests (the gift stage's gifter highlight), one button each. */
function MoreTests({ tests }: { tests: NonNullable<OverlayEntry['more_tests']> }) {
  const { t } = use_text();
  const note = use_test_note();
  // The button whose test is on its way, shown working until its answer comes.
  const [sending, set_sending] = useState('');
  return (
    <div class="test-controls">
      {tests.map((test) => (
        <button
          key={test.target}
          class={`button secondary${note.busy && sending === test.target ? ' busy' : ''}`}
          data-target={test.target}
          disabled={note.busy}
          aria-busy={note.busy && sending === test.target}
          onClick={() => {
            set_sending(test.target);
            void note.send(() => tiktok_test(test.target, test.options));
          }}
        >
          {t(test.label)}
        </button>
      ))}
      <TestNoteLine note={note.note} failed={note.failed} />
    </div>
  );
}
