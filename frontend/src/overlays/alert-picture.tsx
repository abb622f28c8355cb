// The streamer's picture or animation in an alert, in place of the card's built-in picture,
// which comes back whenever the file is missing, does not decode or does not parse.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { is_animation } from '../lib/alert-media';
import { forget_animation, prepare_animation, prepared_animation, type AnimationPlayer } from './alert-animation';

// A broken file stays broken for this page: later alerts show the built-in picture at once.
const broken = new Set<string>();

/**
 * Prepares the overlay's animation as the page loads (and another one when the settings name
 * another), so that the first alert shows it together with its card.
 */
export function use_prepared_picture(url: string, size: number): void {
  // As soon as the overlay is on the page, not after its first paint.
  useLayoutEffect(() => {
    if (url && is_animation(url)) prepare_animation(url, size);
    else forget_animation();
  }, [url, size]);
}

/**
 * What an alert that is due now waits for before it shows: the page's animation while it is still
 * being prepared (for a bounded time), else nothing.
 */
export function picture_hold(url: string, size: number): Promise<void> | null {
  const preparation = url && is_animation(url) ? prepared_animation(url, size) : null;
  return preparation?.holding ? preparation.settled : null;
}

/** Whether cards that show as soon as they render should wait, for picture_hold's reasons. */
export function use_picture_hold(url: string, size: number): boolean {
  const [, set_settled] = useState(0);
  const hold = picture_hold(url, size);
  useEffect(() => {
    let gone = false;
    hold?.then(() => {
      if (!gone) set_settled((count) => count + 1);
    });
    return () => {
      gone = true;
    };
  }, [hold]);
  return hold !== null;
}

export function AlertPicture({ url, size, children }: { url: string; size: number; children: ComponentChildren }) {
  const [, set_failures] = useState(0);
  if (!url || broken.has(url)) return <>{children}</>;
  const fail = () => {
    broken.add(url);
    set_failures((count) => count + 1);
  };
  if (is_animation(url)) {
    if (prepared_animation(url, size)?.state === 'broken') return <>{children}</>;
    return <AlertAnimation url={url} size={size} on_fail={fail} />;
  }
  return <img class="alert-media-picture" src={url} alt="" width={size} height={size} onError={fail} />;
}

function AlertAnimation({ url, size, on_fail }: { url: string; size: number; on_fail: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  const fail = useRef(on_fail);
  fail.current = on_fail;
  // Before the card's first paint: a prepared player's canvas already shows the first frame, so
  // the card never appears with an empty picture once the animation is ready.
  useLayoutEffect(() => {
    const preparation = prepare_animation(url, size);
    let gone = false;
    let held: AnimationPlayer | null = null;
    const show = (player: AnimationPlayer) => {
      if (gone || !box.current) {
        preparation.give_back(player);
        return;
      }
      held = player;
      box.current.append(player.canvas);
      player.play();
    };
    const ready = preparation.take_ready();
    if (ready) show(ready);
    else
      preparation.take().then(show, () => {
        if (!gone) fail.current();
      });
    return () => {
      gone = true;
      if (held) preparation.give_back(held);
    };
  }, [url, size]);
  // The picture's room is kept at its size from the start, so that the card's text stays where
  // it is when the animation appears.
  return <div ref={box} class="alert-media-picture alert-media-box" style={{ width: `${size}px`, height: `${size}px` }} />;
}
