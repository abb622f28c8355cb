// One uploaded picture of the static overlay, named by "itemId".
import { static_items } from '../lib/overlays';
import type { OverlayContext } from './runtime';

export function static_asset_url(item_id: string, sid: string, source_path: string): string {
  const params = new URLSearchParams({ sid, v: source_path });
  return `/api/static-overlay/asset/${encodeURIComponent(item_id)}?${params.toString()}`;
}

export default function StaticOverlay({ context }: { context: OverlayContext }) {
  // The document the overlay waited for until it was read (see load_overlay_context).
  const item = static_items(context.document).find((entry) => entry.id === context.query.item_id) ?? null;
  if (!item || !item.sourcePath) return null;
  return (
    <img
      class="static-item"
      src={static_asset_url(item.id, context.query.sid, item.sourcePath)}
      alt=""
      style={{ left: `${item.x}px`, top: `${item.y}px`, width: `${item.width}px`, opacity: item.opacity }}
    />
  );
}
