// The streamer's branding texts, one at a time, in turn.
import { useEffect, useState } from 'preact/hooks';
import { number_setting } from '../lib/overlays';
import type { OverlayContext } from './runtime';

export default function BrandingOverlay({ context }: { context: OverlayContext }) {
  const texts = (Array.isArray(context.settings.texts) ? context.settings.texts : [])
    .filter((text): text is string => typeof text === 'string' && text.trim() !== '')
    .slice(0, 20);
  const seconds = number_setting(context.settings, 'intervalSeconds', 8, 2, 600);
  const [index, set_index] = useState(0);
  useEffect(() => {
    if (texts.length < 2) return;
    const timer = setInterval(() => set_index((value) => (value + 1) % texts.length), seconds * 1000);
    return () => clearInterval(timer);
  }, [texts.length, seconds]);
  if (texts.length === 0) return null;
  const text = texts[index % texts.length];
  return (
    <div class="branding-wrap">
      <div class="branding-card ov-card ov-enter" key={`${index}-${text}`}>
        <img class="branding-logo" src="/vanto-logo.png" width={88} height={88} alt="" />
        <span class="branding-text">{text}</span>
      </div>
    </div>
  );
}
