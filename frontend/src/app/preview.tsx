// An overlay shown small inside a dashboard page, as the broadcasting software will show it. An
// overlay that waits for events draws nothing until one comes: `hint` says how to see it.
export function Preview({ address, reload_key, title, hint = '' }: { address: string; reload_key: number; title: string; hint?: string }) {
  if (!address) return null;
  const separator = address.includes('?') ? '&' : '?';
  return (
    <figure class="preview">
      <figcaption>{title}</figcaption>
      <div class="preview-box">
        <iframe key={reload_key} src={`${address}${separator}_=${reload_key}`} title={title} loading="lazy" />
      </div>
      {hint && <p class="muted small preview-hint">{hint}</p>}
    </figure>
  );
}
