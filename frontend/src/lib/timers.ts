// The page's timers behind an interface, so that tests can drive the time.
export interface Timers {
  set(callback: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export const PAGE_TIMERS: Timers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** The failure of a promise that did not settle within its limit (see `within`). */
export class LimitReached extends Error {}

/** `promise`, or a `LimitReached` failure once it has not settled within `limit_ms`. */
export function within<T>(promise: Promise<T>, limit_ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new LimitReached('no-answer')), limit_ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}
