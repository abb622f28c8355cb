import { useEffect, useRef } from 'preact/hooks';

// An overlay shown small inside a dashboard page, as the broadcasting software will show it. An
// overlay that waits for events draws nothing until one comes: `hint` says how to see it, beside
// the box's top, where it shows with the box's first lines and not under its whole height.
// `reveal` scrolls the page, only as far as needed, so that a preview opened near the window's
// bottom shows whole, its hint with it.
export function Preview({ address, reload_key, title, hint = '', reveal = false }: { address: string; reload_key: number; title: string; hint?: string; reveal?: boolean }) {
  const figure = useRef<HTMLElement>(null);
  useEffect(() => {
    if (reveal) figure.current?.scrollIntoView({ block: 'nearest' });
  }, [reveal, address]);
  if (!address) return null;
  const separator = address.includes('?') ? '&' : '?';
  return (
    <figure class={hint ? 'preview with-hint' : 'preview'} ref={figure}>
      <figcaption>{title}</figcaption>
      <div class="preview-box">
        <iframe key={reload_key} src={`${address}${separator}_=${reload_key}`} title={title} loading="lazy" />
      </div>
      {hint && <p class="muted small preview-hint">{hint}</p>}
    </figure>
  );
}
