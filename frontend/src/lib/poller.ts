// A polling loop that never overlaps itself, slows down while the page is hidden, keeps going
// when the server cannot be reached, and can be asked to run again at once.
import { choose_cadence } from './cadence';

export interface Poller {
  now(): void;
  stop(): void;
}

/** `task` returns true to ask for an immediate second run (after a feed reset). */
export function start_poller(task: () => Promise<boolean | void>, visible_ms: () => number): Poller {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let running = false;
  let stopped = false;
  let again = false;

  const schedule = (delay: number) => {
    if (stopped) return;
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(run, delay);
  };

  async function run() {
    timer = null;
    if (running) {
      again = true;
      return;
    }
    running = true;
    let immediate = false;
    try {
      immediate = (await task()) === true;
    } catch {
      // The page keeps what it shows and tries again at its usual pace.
    } finally {
      running = false;
    }
    if (again || immediate) {
      again = false;
      schedule(0);
      return;
    }
    schedule(choose_cadence(visible_ms(), document.hidden));
  }

  const on_visibility = () => {
    if (!document.hidden) schedule(0);
  };
  document.addEventListener('visibilitychange', on_visibility);
  schedule(0);
  return {
    now: () => schedule(0),
    stop: () => {
      stopped = true;
      if (timer !== null) clearTimeout(timer);
      document.removeEventListener('visibilitychange', on_visibility);
    },
  };
}
