// The shell's command bridge. Inside a window of the desktop shell the page finds
// `window.vanto` with `invoke(name, args)` (a promise of the JSON reply, rejected with the error
// text) and `on(event, handler)` (the handler receives the event's payload; the call gives back
// a function, or a promise of one, that stops listening). Elsewhere there is no bridge.
import { check_reply, type Shape } from './shape';

export type Unlisten = () => void;

export interface VantoBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  on?(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
}

declare global {
  interface Window {
    vanto?: VantoBridge;
  }
}

export const SHELL_PROTOCOL = 'vanto:';

export function shell_bridge(): VantoBridge | null {
  if (typeof window === 'undefined') return null;
  const bridge = window.vanto;
  return bridge && typeof bridge.invoke === 'function' ? bridge : null;
}

/** True inside a window of the shell: its asset scheme, or the bridge being present. */
export function in_shell(): boolean {
  if (typeof window === 'undefined') return false;
  return window.location.protocol === SHELL_PROTOCOL || shell_bridge() !== null;
}

export class CommandError extends Error {}

function error_text(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason);
  } catch {
    return String(reason);
  }
}

/** Runs a command; its reply is checked against `shape` as the HTTP replies are (see api.ts). */
export async function invoke<T>(name: string, shape: Shape<T>, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = shell_bridge();
  if (!bridge) throw new CommandError('bridge-unavailable');
  let value: unknown;
  try {
    value = await bridge.invoke(name, args);
  } catch (reason) {
    throw new CommandError(error_text(reason));
  }
  return check_reply(name, shape, value);
}

/** Listens to a pushed event; resolves to a function that stops listening (a no-op without bridge). */
export async function listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  const bridge = shell_bridge();
  if (!bridge || typeof bridge.on !== 'function') return () => {};
  const unlisten = await bridge.on(event, handler);
  return typeof unlisten === 'function' ? unlisten : () => {};
}
