// OBS control straight from the page over obs-websocket 5: the connection settings kept with the
// automation rules, a link that reconnects with a capped back-off while the page is open, a one-off
// connection test that says why it failed, and the requests the rules send.
import { OBSWebSocket, OBSWebSocketError } from 'obs-websocket-js';
import { LimitReached, PAGE_TIMERS, type Timers, within } from './timers';
export type { Timers };

export const DEFAULT_OBS_ADDRESS = 'ws://127.0.0.1:4455';
export const FIRST_RETRY_MS = 1_000;
export const LAST_RETRY_MS = 30_000;
// A socket that opens but never says Hello (or never answers) would otherwise hold an attempt forever.
export const CONNECT_LIMIT_MS = 5_000;
export const REQUEST_LIMIT_MS = 5_000;

/** obs-websocket's close code for a missing or wrong password. */
export const CLOSE_AUTHENTICATION_FAILED = 4009;
/** The rpc version this page speaks; a server without it closes the socket. */
const RPC_VERSION = 1;

export interface ObsSettings {
  address: string;
  /** Kept in the dashboard document; never shown back, logged or put into a status text. */
  password: string;
}

export type ObsFailure = 'bad-address' | 'unreachable' | 'wrong-password' | 'refused';

/**
 * `again` marks an attempt that follows a failed one, and a connection made after OBS went away,
 * so that the page can say it is retrying and has reconnected; `retry_at` (Unix ms) is when a
 * failed link tries next, absent when only new settings can help.
 */
export type ObsStatus =
  | { state: 'idle' }
  | { state: 'connecting'; again?: boolean }
  | { state: 'connected'; obs_version: string; websocket_version: string; again?: boolean }
  | { state: 'failed'; failure: ObsFailure; detail: string; retry_at?: number };

export function read_obs_settings(value: unknown): ObsSettings {
  const record = value && typeof value === 'object' ? (value as Record<string, unknown>) : {};
  const address = typeof record.address === 'string' && record.address.trim() ? record.address.trim() : DEFAULT_OBS_ADDRESS;
  return { address, password: typeof record.password === 'string' ? record.password : '' };
}

/** Only WebSocket addresses with a host: anything else never reaches the socket constructor. */
export function valid_obs_address(address: string): boolean {
  try {
    const url = new URL(address);
    return (url.protocol === 'ws:' || url.protocol === 'wss:') && url.hostname !== '' && url.username === '' && url.password === '';
  } catch {
    return false;
  }
}

/** Waits before the given failed attempt in a row: 1 s, doubling, at most 30 s. */
export function retry_delay(failures: number): number {
  const steps = Math.max(0, Math.floor(failures) - 1);
  return Math.min(LAST_RETRY_MS, FIRST_RETRY_MS * 2 ** Math.min(steps, 16));
}

/** A wrong password or a bad address fails the same way every time: only new settings help. */
export function retries_after(failure: ObsFailure): boolean {
  return failure === 'unreachable' || failure === 'refused';
}

/** Why a socket closed, from obs-websocket's close code and whether the socket had opened. */
export function failure_from_close(code: number, opened: boolean): ObsFailure {
  if (code === CLOSE_AUTHENTICATION_FAILED) return 'wrong-password';
  return opened ? 'refused' : 'unreachable';
}

/**
 * Remembers which rules have already had a skipped OBS action written to the log since OBS went
 * away, so that a busy live writes one line per rule instead of one per event.
 */
export class SkipNotices {
  private noted = new Set<string>();

  /** True the first time a rule is skipped in this absence of OBS. */
  first(rule_id: string): boolean {
    if (this.noted.has(rule_id)) return false;
    this.noted.add(rule_id);
    return true;
  }

  /** OBS is back: the next absence is worth a line again. */
  reset(): void {
    this.noted.clear();
  }
}

export class ObsNotConnected extends Error {
  constructor() {
    super('obs-not-connected');
  }
}

/** What the link needs of an obs-websocket client; the library's client by default, a fake in tests. */
export interface ObsClient {
  connect(address: string, password: string | undefined): Promise<void>;
  disconnect(): Promise<void>;
  call(request: string, data?: Record<string, unknown>): Promise<Record<string, unknown>>;
  /** Calls back once when an opened connection ends, with the close code. */
  on_open(listener: () => void): void;
  on_close(listener: (code: number) => void): void;
}

export function library_client(): ObsClient {
  const socket = new OBSWebSocket();
  return {
    async connect(address, password) {
      // No event subscriptions: the rules only send requests.
      await socket.connect(address, password, { rpcVersion: RPC_VERSION, eventSubscriptions: 0 });
    },
    disconnect: () => socket.disconnect(),
    // The request name comes from this file's own constants; the library's table types it.
    call: async (request, data) => ((await socket.call(request as 'GetVersion', data as never)) ?? {}) as unknown as Record<string, unknown>,
    on_open: (listener) => void socket.on('ConnectionOpened', listener),
    on_close: (listener) => void socket.on('ConnectionClosed', (error: OBSWebSocketError) => listener(error.code)),
  };
}

function failed(failure: ObsFailure, detail = ''): ObsStatus {
  return { state: 'failed', failure, detail };
}

function failure_of(error: unknown, opened: boolean): ObsStatus {
  if (error instanceof LimitReached) return failed(opened ? 'refused' : 'unreachable', opened ? 'no answer' : '');
  if (error instanceof OBSWebSocketError || (error && typeof (error as { code?: unknown }).code === 'number')) {
    const { code, message } = error as { code: number; message?: string };
    const failure = failure_from_close(code, opened);
    return failed(failure, failure === 'refused' ? `${code}${message ? ` ${message}` : ''}` : '');
  }
  return failed(opened ? 'refused' : 'unreachable', error instanceof Error ? error.message : '');
}

/** Opens `client` and identifies; answers the connected status with versions, or why it failed. */
export async function open_client(client: ObsClient, settings: ObsSettings): Promise<ObsStatus> {
  if (!valid_obs_address(settings.address)) return failed('bad-address');
  let opened = false;
  client.on_open(() => (opened = true));
  try {
    await within(client.connect(settings.address, settings.password || undefined), CONNECT_LIMIT_MS);
    const version = await within(client.call('GetVersion'), REQUEST_LIMIT_MS);
    return {
      state: 'connected',
      obs_version: typeof version.obsVersion === 'string' ? version.obsVersion : '',
      websocket_version: typeof version.obsWebSocketVersion === 'string' ? version.obsWebSocketVersion : '',
    };
  } catch (error) {
    client.disconnect().catch(() => {});
    return failure_of(error, opened);
  }
}

/** The "test connection" button: one connection with the settings as typed, closed again. */
export async function test_obs_connection(settings: ObsSettings, make_client: () => ObsClient = library_client): Promise<ObsStatus> {
  const client = make_client();
  const status = await open_client(client, settings);
  if (status.state === 'connected') await client.disconnect().catch(() => {});
  return status;
}

const same_settings = (a: ObsSettings | null, b: ObsSettings | null) => a === b || (!!a && !!b && a.address === b.address && a.password === b.password);

/**
 * The page's one connection to OBS. While settings are given it stays connected, reconnecting
 * after a failure or a lost connection with a doubling delay; a wrong password or a bad address
 * waits for new settings instead. Results of an attempt that new settings overtook are dropped.
 */
export class ObsLink {
  private client: ObsClient | null = null;
  private settings: ObsSettings | null = null;
  private failures = 0;
  private timer: unknown = null;
  private generation = 0;
  /** A connection with these settings was open and OBS went away. */
  private lost = false;
  private current: ObsStatus = { state: 'idle' };
  private listeners = new Set<(status: ObsStatus) => void>();

  constructor(
    private readonly make_client: () => ObsClient = library_client,
    private readonly timers: Timers = PAGE_TIMERS,
    private readonly clock: () => number = Date.now,
  ) {}

  status(): ObsStatus {
    return this.current;
  }

  connected(): boolean {
    return this.client !== null;
  }

  subscribe(listener: (status: ObsStatus) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Keeps a connection with `settings`; null lets OBS go. The same settings again change nothing. */
  use(settings: ObsSettings | null): void {
    if (same_settings(settings, this.settings)) return;
    this.settings = settings;
    this.lost = false;
    this.restart();
  }

  /** Tries at once instead of waiting out the back-off (after a successful test, for instance). */
  retry_now(): void {
    if (this.settings && !this.client && this.current.state !== 'connecting') this.restart();
  }

  /** The page goes away: close and stop retrying until `use` is called again. */
  stop(): void {
    this.use(null);
  }

  async call(request: string, data?: Record<string, unknown>): Promise<Record<string, unknown>> {
    if (!this.client) throw new ObsNotConnected();
    return within(this.client.call(request, data), REQUEST_LIMIT_MS);
  }

  private set_status(status: ObsStatus): void {
    this.current = status;
    for (const listener of this.listeners) listener(status);
  }

  private restart(): void {
    this.generation += 1;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.client?.disconnect().catch(() => {});
    this.client = null;
    this.failures = 0;
    if (!this.settings) {
      this.set_status({ state: 'idle' });
      return;
    }
    void this.attempt(this.generation, this.settings);
  }

  private async attempt(generation: number, settings: ObsSettings): Promise<void> {
    this.set_status(this.failures > 0 ? { state: 'connecting', again: true } : { state: 'connecting' });
    const client = this.make_client();
    const status = await open_client(client, settings);
    if (generation !== this.generation) {
      if (status.state === 'connected') client.disconnect().catch(() => {});
      return;
    }
    if (status.state === 'connected') {
      this.client = client;
      this.failures = 0;
      this.set_status(this.lost ? { ...status, again: true } : status);
      client.on_close((code) => {
        if (generation !== this.generation || this.client !== client) return;
        this.client = null;
        this.lost = true;
        this.fail(generation, settings, failed(failure_from_close(code, false)));
      });
      return;
    }
    this.fail(generation, settings, status);
  }

  /** Says why the link is down and, when waiting can help, when it tries next. */
  private fail(generation: number, settings: ObsSettings, status: ObsStatus): void {
    if (status.state !== 'failed' || !retries_after(status.failure)) {
      this.set_status(status);
      return;
    }
    this.failures += 1;
    const delay = retry_delay(this.failures);
    this.set_status({ ...status, retry_at: this.clock() + delay });
    this.timer = this.timers.set(() => {
      this.timer = null;
      if (generation === this.generation) void this.attempt(generation, settings);
    }, delay);
  }
}

export type ObsAction =
  | { kind: 'scene'; scene: string }
  | { kind: 'source'; scene: string; source: string; visible: boolean; toggle_back_ms: number | null };

/**
 * Sends one rule's requests. A source shown or hidden with toggle-back is set back after the
 * delay, if OBS is still there then; `on_late_error` hears what the later request met.
 */
export async function run_obs_action(link: ObsLink, action: ObsAction, on_late_error: (error: unknown) => void, timers: Timers = PAGE_TIMERS): Promise<void> {
  if (action.kind === 'scene') {
    await link.call('SetCurrentProgramScene', { sceneName: action.scene });
    return;
  }
  const found = await link.call('GetSceneItemId', { sceneName: action.scene, sourceName: action.source });
  const sceneItemId = found.sceneItemId;
  await link.call('SetSceneItemEnabled', { sceneName: action.scene, sceneItemId, sceneItemEnabled: action.visible });
  if (action.toggle_back_ms === null) return;
  timers.set(() => {
    link.call('SetSceneItemEnabled', { sceneName: action.scene, sceneItemId, sceneItemEnabled: !action.visible }).catch(on_late_error);
  }, action.toggle_back_ms);
}

/** The scenes in OBS's own order (its list runs bottom to top). */
export async function list_scenes(link: ObsLink): Promise<string[]> {
  const reply = await link.call('GetSceneList');
  const scenes = Array.isArray(reply.scenes) ? (reply.scenes as Array<Record<string, unknown>>) : [];
  return scenes
    .map((scene) => scene.sceneName)
    .filter((name): name is string => typeof name === 'string')
    .reverse();
}

export async function list_sources(link: ObsLink, scene: string): Promise<string[]> {
  const reply = await link.call('GetSceneItemList', { sceneName: scene });
  const items = Array.isArray(reply.sceneItems) ? (reply.sceneItems as Array<Record<string, unknown>>) : [];
  return items
    .map((item) => item.sourceName)
    .filter((name): name is string => typeof name === 'string')
    .reverse();
}
