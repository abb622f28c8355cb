// The viewer count and the connection state, read from the status every 1.5 seconds.
import { useEffect, useState } from 'preact/hooks';
import { CADENCE } from '../lib/cadence';
import { bool_setting, text_setting } from '../lib/overlays';
import { start_poller } from '../lib/poller';
import { tiktok_status } from '../lib/services';
import type { TikTokStatus } from '../lib/types';
import type { OverlayContext } from './runtime';
import { format_count } from './parts';

export default function ViewerOverlay({ context }: { context: OverlayContext }) {
  const [status, set_status] = useState<TikTokStatus | null>(null);
  const show_total = bool_setting(context.settings, 'showTotal', true);
  const label = text_setting(context.settings, 'label', 'LIVE');
  useEffect(() => {
    const poller = start_poller(async () => set_status(await tiktok_status()), () => CADENCE.viewer_status);
    return () => poller.stop();
  }, []);
  const phase = status?.status ?? 'disconnected';
  return (
    <div class="viewer-pill ov-card">
      <span class={`viewer-dot viewer-${phase}`} />
      <span class="viewer-label">{label}</span>
      <svg class="viewer-eye" width="52" height="52" viewBox="0 0 24 24" aria-hidden="true">
        <path d="M12 5C6 5 2 12 2 12s4 7 10 7 10-7 10-7-4-7-10-7zm0 11a4 4 0 1 1 0-8 4 4 0 0 1 0 8z" />
      </svg>
      <span class="viewer-count">{format_count(Math.max(0, status?.viewerCount ?? 0))}</span>
      {show_total && <span class="viewer-total">/ {format_count(Math.max(0, status?.totalViewerCount ?? 0))}</span>}
    </div>
  );
}
