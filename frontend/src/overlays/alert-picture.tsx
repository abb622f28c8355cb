// The streamer's picture or animation in an alert, in place of the card's built-in picture,
// which comes back whenever the file is missing, does not decode or does not parse.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import wasm_url from '@lottiefiles/dotlottie-web/dotlottie-player.wasm?url';
import { is_animation } from '../lib/alert-media';

// A broken file stays broken for this page: later alerts show the built-in picture at once.
const broken = new Set<string>();

export function AlertPicture({ url, size, children }: { url: string; size: number; children: ComponentChildren }) {
  const [, set_failures] = useState(0);
  if (!url || broken.has(url)) return <>{children}</>;
  const fail = () => {
    broken.add(url);
    set_failures((count) => count + 1);
  };
  if (is_animation(url)) return <AlertAnimation url={url} size={size} on_fail={fail} />;
  return <img class="alert-media-picture" src={url} alt="" width={size} height={size} onError={fail} />;
}

function AlertAnimation({ url, size, on_fail }: { url: string; size: number; on_fail: () => void }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const fail = useRef(on_fail);
  fail.current = on_fail;
  useEffect(() => {
    let gone = false;
    let player: { destroy(): void } | null = null;
    // The player and its WebAssembly load only for an overlay that shows an animation.
    import('@lottiefiles/dotlottie-web')
      .then(({ DotLottie }) => {
        if (gone || !canvas.current) return;
        DotLottie.setWasmUrl(wasm_url);
        const created = new DotLottie({ canvas: canvas.current, src: url, autoplay: true, loop: true });
        created.addEventListener('loadError', () => {
          if (!gone) fail.current();
        });
        created.addEventListener('load', () => canvas.current?.setAttribute('data-loaded', 'true'));
        player = created;
      })
      .catch(() => {
        if (!gone) fail.current();
      });
    return () => {
      gone = true;
      player?.destroy();
    };
  }, [url]);
  return <canvas ref={canvas} class="alert-media-picture alert-media-animation" width={size} height={size} />;
}
