// Small pieces the overlays share. Peer texts are always children (text), never markup.
import { safe_image_url } from '../lib/filters';

export function Avatar({ url, size }: { url: unknown; size: number }) {
  return (
    <img
      class="ov-avatar"
      src={safe_image_url(url)}
      width={size}
      height={size}
      alt=""
      referrerpolicy="no-referrer"
      loading="eager"
      onError={(event) => {
        const image = event.currentTarget as HTMLImageElement;
        if (!image.src.endsWith('/img_placeholder.png')) image.src = '/img_placeholder.png';
      }}
    />
  );
}

export function GiftIcon({ url, size }: { url: unknown; size: number }) {
  return (
    <img
      class="ov-gift-icon"
      src={safe_image_url(url, '/gift-icons/rose.png')}
      width={size}
      height={size}
      alt=""
      referrerpolicy="no-referrer"
      onError={(event) => {
        const image = event.currentTarget as HTMLImageElement;
        if (!image.src.endsWith('/gift-icons/rose.png')) image.src = '/gift-icons/rose.png';
      }}
    />
  );
}

export function HeartIcon({ size, class: class_name }: { size: number; class?: string }) {
  return (
    <svg class={class_name ?? 'ov-heart'} width={size} height={size} viewBox="0 0 24 24" aria-hidden="true">
      <path d="M12 21s-7.5-4.6-10-9.2C.3 8.6 2.2 4.5 6.2 4.5c2.3 0 3.9 1.3 5.8 3.4 1.9-2.1 3.5-3.4 5.8-3.4 4 0 5.9 4.1 4.2 7.3C19.5 16.4 12 21 12 21z" />
    </svg>
  );
}

export function Unfinished({ label }: { label: string }) {
  return (
    <div class="ov-unfinished">
      <strong>{label}</strong>
      <span>Overlay ini segera hadir · coming soon</span>
    </div>
  );
}

export function format_count(value: number): string {
  if (value >= 1_000_000) return `${(value / 1_000_000).toFixed(value >= 10_000_000 ? 0 : 1)}M`;
  if (value >= 10_000) return `${(value / 1000).toFixed(value >= 100_000 ? 0 : 1)}K`;
  return value.toLocaleString('id-ID');
}
