// A gift name field that offers the catalogue's gifts with their pictures while still taking any
// typed name: a name the catalogue does not know is handed on as it stands, without an id.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api_base } from '../lib/api';
import { find_gift, load_gifts, pick_from_gift, pick_from_text, search_gifts, type Gift, type GiftPick } from '../lib/gifts';

const SHOWN = 100;
const NO_ICONS: readonly string[] = [];
let pickers = 0;

/** The catalogue once it has arrived; empty before, and when the server cannot give it. */
export function use_gifts(): Gift[] {
  const [gifts, set_gifts] = useState<Gift[]>([]);
  useEffect(() => {
    let live = true;
    load_gifts()
      .then((list) => live && set_gifts(list))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
  return gifts;
}

// A picture of the live service's that has neither loaded nor failed by then counts as failed:
// without a network its address may load for ever, or fail without saying so. The program's
// own copies answer at once, loaded or not found, however busy the machine.
export const REMOTE_ICON_LIMIT_MS = 4000;

const is_remote = (address: string) => !address.startsWith('/') && !address.startsWith(`${api_base()}/`);

/** The first of the addresses that loads with a size; when none does, the icon's place stays empty. */
export function GiftIcon({ sources }: { sources: readonly string[] }) {
  const [index, set_index] = useState(0);
  const [loaded, set_loaded] = useState('');
  useEffect(() => set_index(0), [sources]);
  const src = sources[index];
  const fail = () => set_index((old) => (sources[old] === src ? old + 1 : old));
  useEffect(() => {
    if (!src || loaded === src || !is_remote(src)) return;
    const timer = setTimeout(fail, REMOTE_ICON_LIMIT_MS);
    return () => clearTimeout(timer);
  }, [src, loaded]);
  if (!src) return <span class="gift-icon" />;
  // Each address gets an element of its own: an element given another address after a failure
  // may keep the failure's mark.
  return (
    <img
      key={src}
      class="gift-icon"
      src={src}
      alt=""
      onError={fail}
      onLoad={(event) => ((event.currentTarget as HTMLImageElement).naturalWidth > 0 ? set_loaded(src) : fail())}
    />
  );
}

export function GiftPicker({ value, label, on_change }: { value: string; label: string; on_change: (pick: GiftPick) => void }) {
  const gifts = use_gifts();
  const [open, set_open] = useState(false);
  // Until the user types, an opened list shows the whole catalogue rather than the current name's matches.
  const [typed, set_typed] = useState(false);
  const [active, set_active] = useState(0);
  const list_id = useMemo(() => `gift-list-${++pickers}`, []);
  const list_ref = useRef<HTMLUListElement>(null);
  const matches = useMemo(() => (open ? search_gifts(gifts, typed ? value : '', SHOWN) : []), [open, typed, gifts, value]);
  const known = find_gift(gifts, value);

  useEffect(() => {
    list_ref.current?.querySelector('[aria-selected="true"]')?.scrollIntoView({ block: 'nearest' });
  }, [active, open]);

  const choose = (gift: Gift) => {
    on_change(pick_from_gift(gift));
    set_open(false);
  };
  const show = () => {
    set_open(true);
    set_typed(false);
    set_active(0);
  };

  return (
    <div class="gift-picker">
      <GiftIcon sources={known?.icons ?? NO_ICONS} />
      <input
        role="combobox"
        aria-label={label}
        aria-expanded={open}
        aria-controls={list_id}
        aria-autocomplete="list"
        aria-activedescendant={open && matches[active] ? `${list_id}-${active}` : undefined}
        placeholder={label}
        value={value}
        maxLength={200}
        onFocus={show}
        onClick={() => !open && show()}
        onBlur={() => set_open(false)}
        onInput={(e) => {
          const text = (e.currentTarget as HTMLInputElement).value;
          set_open(true);
          set_typed(true);
          set_active(0);
          on_change(pick_from_text(gifts, text));
        }}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
            e.preventDefault();
            if (!open) return show();
            const step = e.key === 'ArrowDown' ? 1 : -1;
            set_active((index) => Math.min(Math.max(0, index + step), Math.max(0, matches.length - 1)));
          } else if (e.key === 'Enter' && open && matches[active]) {
            e.preventDefault();
            choose(matches[active]);
          } else if (e.key === 'Escape') {
            set_open(false);
          }
        }}
      />
      {open && matches.length > 0 && (
        <ul class="gift-picker-list" role="listbox" id={list_id} ref={list_ref} aria-label={label}>
          {matches.map((gift, index) => (
            <li
              key={`${gift.id}:${gift.name}:${index}`}
              id={`${list_id}-${index}`}
              role="option"
              aria-selected={index === active}
              class={`gift-option${index === active ? ' active' : ''}`}
              // Chosen on press: a click would come after the field's blur has closed the list.
              onMouseDown={(e) => {
                e.preventDefault();
                choose(gift);
              }}
            >
              <GiftIcon sources={gift.icons} />
              <span class="gift-option-name">{gift.name}</span>
              <span class="gift-option-value">◆ {gift.diamonds.toLocaleString('id-ID')}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
