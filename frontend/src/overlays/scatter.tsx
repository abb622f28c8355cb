// Likes scattered over the canvas: hearts rise from random places and fade. At most a fixed
// number of hearts live at once, whatever the room sends; each one that starts finishes its rise.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { like_count, overlay_accepts } from '../lib/filters';
import { CADENCE } from '../lib/cadence';
import { number_setting } from '../lib/overlays';
import { use_feed, type OverlayContext } from './runtime';
import { HeartIcon } from './parts';

const MAX_HEARTS = 60;
const HEART_LIFE_MS = 3200;
const COLOURS = ['#ff4d8d', '#ff7ab6', '#ffb86b', '#b388ff', '#ff5c5c', '#5ce1e6'];

interface Heart {
  id: number;
  x: number;
  y: number;
  size: number;
  colour: string;
  born: number;
  drift: number;
}

export default function ScatterOverlay({ context }: { context: OverlayContext }) {
  const density = number_setting(context.settings, 'density', 3, 1, 10);
  const [hearts, set_hearts] = useState<Heart[]>([]);
  const next_id = useRef(0);
  use_feed({
    source: 'messages',
    events: ['like'],
    opened: context.opened.messages,
    cadence_ms: CADENCE.alert_messages,
    cap: 50,
    accept: (event) => overlay_accepts('like-scatter', context.overlay_id, event),
    on_reset: () => set_hearts([]),
    on_new: (events) => {
      const now = Date.now();
      const fresh: Heart[] = [];
      for (const event of events) {
        const count = Math.min(12, Math.ceil((like_count(event) * density) / 15));
        for (let index = 0; index < count; index += 1) {
          // Whole hearts inside the 1080 x 1920 canvas: a heart is placed by its top-left corner.
          const size = 60 + Math.random() * 90;
          fresh.push({
            id: next_id.current++,
            x: 40 + Math.random() * (1000 - size),
            y: 700 + Math.random() * (1180 - size),
            size,
            colour: COLOURS[Math.floor(Math.random() * COLOURS.length)] ?? '#ff4d8d',
            born: now + index * 90,
            drift: Math.random() * 120 - 60,
          });
        }
      }
      // A heart that has risen keeps its place until it fades; while the canvas is full, the
      // newer likes add no heart, so none vanishes halfway up.
      set_hearts((old) => {
        const living = old.filter((heart) => heart.born + HEART_LIFE_MS > now);
        return [...living, ...fresh.slice(0, Math.max(0, MAX_HEARTS - living.length))];
      });
    },
  });
  useEffect(() => {
    const timer = setInterval(() => {
      const limit = Date.now() - HEART_LIFE_MS - 1200;
      set_hearts((old) => (old.some((heart) => heart.born < limit) ? old.filter((heart) => heart.born >= limit) : old));
    }, 1000);
    return () => clearInterval(timer);
  }, []);
  return (
    <div class="scatter">
      {hearts.map((heart) => (
        <RisingHeart key={heart.id} heart={heart} />
      ))}
    </div>
  );
}

// The rise is started once per heart with fixed numbers, so that the compositor plays it. The
// style animation over a custom property that it replaces kept the page's main thread busy
// recomputing styles, the thread that also takes in the page's replies.
function RisingHeart({ heart }: { heart: Heart }) {
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const element = box.current;
    if (!element || typeof element.animate !== 'function') return;
    const step = { easing: 'ease-out' };
    const rise = element.animate(
      [
        { ...step, opacity: 0, transform: 'translate(0px, 0px) scale(.4)' },
        { ...step, offset: 0.15, opacity: 1, transform: `translate(${heart.drift * 0.2}px, -60px) scale(1.05)` },
        { opacity: 0, transform: `translate(${heart.drift}px, -520px) scale(.8)` },
      ],
      { duration: HEART_LIFE_MS, delay: Math.max(0, heart.born - Date.now()), fill: 'both' },
    );
    return () => rise.cancel();
  }, []);
  return (
    <div ref={box} class="scatter-heart" style={{ left: `${heart.x}px`, top: `${heart.y}px`, color: heart.colour }}>
      <HeartIcon size={heart.size} />
    </div>
  );
}
