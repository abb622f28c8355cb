// An overlay shown small inside a dashboard page, as the broadcasting software will show it.
export function Preview({ address, reload_key, title }: { address: string; reload_key: number; title: string }) {
  if (!address) return null;
  const separator = address.includes('?') ? '&' : '?';
  return (
    <figure class="preview">
      <figcaption>{title}</figcaption>
      <div class="preview-box">
        <iframe key={reload_key} src={`${address}${separator}_=${reload_key}`} title={title} loading="lazy" />
      </div>
    </figure>
  );
}
