// A streamer's animation made ready while the overlay page loads: the player's module, its
// WebAssembly, the animation's data and a player that has drawn its first frame on a canvas of
// the picture's size. Loading all that only when an alert came left the first alerts of a busy
// machine (ten overlays reloaded together on one core) with an empty picture for seconds; a card
// now takes the waiting player and shows the animation from its first frame.
//
// A page keeps one preparation, for the animation its settings name. It holds one spare player:
// a card takes it (or a new one, made at once from the data already in memory, when several cards
// show at the same time) and gives it back when it leaves, so that a four-hour live keeps one
// player around between alerts and never more players than cards on the stage.
import wasm_url from '@lottiefiles/dotlottie-web/dotlottie-player.wasm?url';

/** A player whose canvas shows the animation's first frame, not yet playing. */
export interface AnimationPlayer {
  readonly canvas: HTMLCanvasElement;
  play(): void;
  /** Back to the first frame, not playing: how a player waits for its next card. */
  rewind(): void;
  destroy(): void;
}

/** Makes a player for pictures of `size` px; it rejects when the animation does not parse. */
export type MakePlayer = (size: number) => Promise<AnimationPlayer>;

/** Loads what every player of the animation at `url` needs, once; rejects when it cannot be had. */
export type LoadAnimation = (url: string) => Promise<MakePlayer>;

/**
 * How long after a preparation starts an alert may wait for it. Reloaded with nine others on one
 * busy core, a page took from a few up to about ten seconds to get its player ready; an alert
 * that came meanwhile waits, so that it shows with its animation, but never past this: a
 * preparation that has not ended by then lets alerts show with the picture's room kept empty
 * until it does.
 */
export const HOLD_LIMIT_MS = 10_000;

/** The performance mark a page sets when its animation is ready to show. */
export const READY_MARK = 'vanto-alert-animation-ready';

export type PreparationState = 'preparing' | 'ready' | 'broken';

export class AnimationPreparation {
  readonly url: string;
  readonly size: number;
  private m_state: PreparationState = 'preparing';
  private m_make: MakePlayer | null = null;
  private m_spare: AnimationPlayer | null = null;
  private m_retired = false;
  private m_holding = true;
  private readonly m_ready: Promise<void>;
  private readonly m_settled: Promise<void>;

  constructor(url: string, size: number, load: LoadAnimation, hold_limit_ms = HOLD_LIMIT_MS) {
    this.url = url;
    this.size = size;
    this.m_ready = this.prepare(load);
    // A preparation nobody waits on yet must not report its failure as unhandled.
    this.m_ready.catch(() => {});
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<void>((resolve) => (timer = setTimeout(resolve, hold_limit_ms)));
    this.m_settled = Promise.race([this.m_ready.catch(() => {}), limit]).then(() => {
      clearTimeout(timer);
      this.m_holding = false;
    });
  }

  get state(): PreparationState {
    return this.m_state;
  }

  /** Whether an alert that is due now should wait for `settled` before it shows. */
  get holding(): boolean {
    return this.m_holding && this.m_state === 'preparing';
  }

  /** Ends when the animation is ready or broken, or when alerts may wait no longer. */
  get settled(): Promise<void> {
    return this.m_settled;
  }

  /** The waiting player when there is one, so that a card shows it before its first paint. */
  take_ready(): AnimationPlayer | null {
    const spare = this.m_spare;
    this.m_spare = null;
    return spare;
  }

  /** A player for a card: the waiting one, or a new one once the animation is ready. */
  async take(): Promise<AnimationPlayer> {
    await this.m_ready;
    const spare = this.take_ready();
    if (spare) return spare;
    return this.m_make!(this.size);
  }

  /** A card's player, back once the card has left: kept as the spare, or let go. */
  give_back(player: AnimationPlayer): void {
    player.canvas.remove();
    if (this.m_retired || this.m_spare) {
      player.destroy();
      return;
    }
    player.rewind();
    this.m_spare = player;
  }

  /** Lets go of the spare and of every player given back later: the page now shows another file. */
  retire(): void {
    this.m_retired = true;
    this.m_spare?.destroy();
    this.m_spare = null;
  }

  private async prepare(load: LoadAnimation): Promise<void> {
    try {
      const make = await load(this.url);
      const first = await make(this.size);
      this.m_make = make;
      this.m_state = 'ready';
      // The moment from which an alert shows the animation with its card, for whoever profiles
      // the page (and for the browser tests, which wait for it before they send an alert).
      performance.mark(READY_MARK, { detail: this.url });
      if (this.m_retired) first.destroy();
      else this.m_spare = first;
    } catch (error) {
      this.m_state = 'broken';
      throw error;
    }
  }
}

let current: AnimationPreparation | null = null;

/**
 * The page's preparation of the animation at `url` for pictures of `size` px, started now when
 * it is not already under way; a preparation of another file or size is let go.
 */
export function prepare_animation(url: string, size: number, load: LoadAnimation = load_dotlottie): AnimationPreparation {
  if (current && current.url === url && current.size === size) return current;
  current?.retire();
  current = new AnimationPreparation(url, size, load);
  return current;
}

/** The page's preparation for `url` and `size` if it is the one under way, else null. */
export function prepared_animation(url: string, size: number): AnimationPreparation | null {
  return current && current.url === url && current.size === size ? current : null;
}

/** Lets the page's preparation go, as a page does that no longer names an animation. */
export function forget_animation(): void {
  current?.retire();
  current = null;
}

const ZIP_SIGNATURE = [0x50, 0x4b, 0x03, 0x04];

/** A `.lottie` archive stays bytes; Lottie JSON is handed to the player as text. */
export function animation_data(bytes: ArrayBuffer): string | ArrayBuffer {
  const head = new Uint8Array(bytes, 0, Math.min(4, bytes.byteLength));
  if (head.length === 4 && ZIP_SIGNATURE.every((byte, index) => head[index] === byte)) return bytes;
  return new TextDecoder().decode(bytes);
}

/** The real player: npm @lottiefiles/dotlottie-web and its WebAssembly from the local server. */
async function load_dotlottie(url: string): Promise<MakePlayer> {
  const [library, data] = await Promise.all([
    import('@lottiefiles/dotlottie-web'),
    fetch(url).then((reply) => {
      if (!reply.ok) throw new Error(`${url} answered ${reply.status}`);
      return reply.arrayBuffer();
    }),
  ]);
  const { DotLottie } = library;
  DotLottie.setWasmUrl(wasm_url);
  const parsed = animation_data(data);
  return (size) =>
    new Promise((resolve, reject) => {
      const canvas = document.createElement('canvas');
      canvas.className = 'alert-media-animation';
      canvas.width = size;
      canvas.height = size;
      // Drawn at the picture's own size while the canvas waits outside the page: the player
      // would otherwise size it from its place on the stage, which it does not have yet, and
      // pause it for being out of view.
      const player = new DotLottie({
        canvas,
        data: parsed,
        autoplay: false,
        loop: true,
        renderConfig: { autoResize: false, freezeOnOffscreen: false, devicePixelRatio: 1 },
      });
      player.addEventListener('load', () => {
        canvas.dataset.loaded = 'true';
        resolve({ canvas, play: () => player.play(), rewind: () => player.stop(), destroy: () => player.destroy() });
      });
      player.addEventListener('loadError', (event) => {
        player.destroy();
        reject(event.error);
      });
    });
}
