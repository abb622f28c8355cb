import { describe, expect, it } from 'vitest';
import { chosen_obs_settings, current_test } from '../src/app/obs-settings';
import { new_rule, obs_action, read_automation, type AutomationRule } from '../src/lib/automation';
import {
  DEFAULT_OBS_ADDRESS,
  failure_from_close,
  ObsLink,
  ObsNotConnected,
  open_client,
  retry_delay,
  run_obs_action,
  SkipNotices,
  valid_obs_address,
  type ObsClient,
  type ObsStatus,
  type Timers,
} from '../src/lib/obs';

/** Timers that fire only when the test says so, in the order they are due. */
class ManualTimers implements Timers {
  pending: Array<{ callback: () => void; ms: number; id: number }> = [];
  private next_id = 1;
  set(callback: () => void, ms: number) {
    const id = this.next_id++;
    this.pending.push({ callback, ms, id });
    return id;
  }
  clear(handle: unknown) {
    this.pending = this.pending.filter((timer) => timer.id !== handle);
  }
  fire(): number {
    this.pending.sort((a, b) => a.ms - b.ms);
    const timer = this.pending.shift();
    if (!timer) throw new Error('no timer pending');
    timer.callback();
    return timer.ms;
  }
}

type Outcome = { kind: 'closed'; code: number; opened: boolean } | { kind: 'ok' };

/** A client whose connection attempts end as the test scripted them; it records the requests it gets. */
class ScriptedClient implements ObsClient {
  requests: Array<[string, Record<string, unknown> | undefined]> = [];
  private open_listener = () => {};
  close_listener: (code: number) => void = () => {};
  constructor(private readonly outcome: Outcome) {}
  async connect() {
    if (this.outcome.kind === 'ok' || this.outcome.opened) this.open_listener();
    if (this.outcome.kind === 'closed') throw Object.assign(new Error('closed'), { code: this.outcome.code });
  }
  async disconnect() {}
  async call(request: string, data?: Record<string, unknown>) {
    this.requests.push([request, data]);
    if (request === 'GetVersion') return { obsVersion: '30.2.3', obsWebSocketVersion: '5.5.2' };
    if (request === 'GetSceneItemId') return { sceneItemId: 7 };
    return {};
  }
  on_open(listener: () => void) {
    this.open_listener = listener;
  }
  on_close(listener: (code: number) => void) {
    this.close_listener = listener;
  }
}

const SETTINGS = { address: DEFAULT_OBS_ADDRESS, password: 'geheim' };
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

const CLOCK_MS = 1_700_000_000_000;

function scripted_link(outcomes: Outcome[]) {
  const timers = new ManualTimers();
  const clients: ScriptedClient[] = [];
  const link = new ObsLink(
    () => {
      const client = new ScriptedClient(outcomes[Math.min(clients.length, outcomes.length - 1)]!);
      clients.push(client);
      return client;
    },
    timers,
    () => CLOCK_MS,
  );
  const seen: ObsStatus[] = [];
  link.subscribe((status) => seen.push(status));
  return { link, timers, clients, seen };
}

describe('connection settings and failures', () => {
  it.each([
    [DEFAULT_OBS_ADDRESS, true],
    ['wss://obs.lan:4455', true],
    ['ws://user:pw@127.0.0.1:4455', false],
    ['http://127.0.0.1:4455', false],
    ['javascript:alert(1)', false],
    ['127.0.0.1:4455', false],
    ['', false],
  ])('address %j is accepted: %s', (address, accepted) => {
    expect(valid_obs_address(address)).toBe(accepted);
  });

  it.each([
    [4009, true, 'wrong-password'],
    [4010, true, 'refused'],
    [4002, true, 'refused'],
    [1006, false, 'unreachable'],
    [1000, true, 'refused'],
  ])('close code %i (opened: %s) means %s', (code, opened, failure) => {
    expect(failure_from_close(code, opened)).toBe(failure);
  });

  it('reads the stored settings, with the default address when none is stored', () => {
    expect(read_automation({ rules: [{ id: 'a', action: 'obs-scene' }], obs: { password: 'x' } })).toMatchObject({
      rules: [{ id: 'a', action: 'obs-scene', obs_scene: '' }],
      obs: { address: DEFAULT_OBS_ADDRESS, password: 'x' },
    });
    expect(read_automation(null).obs).toEqual({ address: DEFAULT_OBS_ADDRESS, password: '' });
  });

  // Only a saved address counts as an OBS set up: OBS's default address is nobody's choice.
  it.each([
    [null, false],
    [{ obs: { password: 'x' } }, false],
    [{ obs: { address: '   ' } }, false],
    [{ obs: { address: 42 } }, false],
    [{ obs: { address: DEFAULT_OBS_ADDRESS } }, true],
    [{ obs: { address: 'ws://192.0.2.7:4455', password: '' } }, true],
  ])('automation %j has an OBS set up: %s', (stored, set_up) => {
    expect(read_automation(stored).obs_set_up).toBe(set_up);
  });

  it('reports the versions once identified, and never the password in a failure', async () => {
    expect(await open_client(new ScriptedClient({ kind: 'ok' }), SETTINGS)).toEqual({ state: 'connected', obs_version: '30.2.3', websocket_version: '5.5.2' });
    const wrong = await open_client(new ScriptedClient({ kind: 'closed', code: 4009, opened: true }), SETTINGS);
    expect(wrong).toEqual({ state: 'failed', failure: 'wrong-password', detail: '' });
    const refused = await open_client(new ScriptedClient({ kind: 'closed', code: 4010, opened: true }), SETTINGS);
    expect(refused).toMatchObject({ state: 'failed', failure: 'refused' });
    expect(JSON.stringify(refused)).not.toContain('geheim');
    expect(await open_client(new ScriptedClient({ kind: 'ok' }), { ...SETTINGS, address: 'http://x' })).toMatchObject({ failure: 'bad-address' });
  });
});

describe('reconnecting', () => {
  it.each([
    [0, 1000],
    [1, 1000],
    [2, 2000],
    [3, 4000],
    [5, 16000],
    [6, 30000],
    [400, 30000],
  ])('after %i failures in a row waits %i ms', (failures, ms) => {
    expect(retry_delay(failures)).toBe(ms);
  });

  it('retries an unreachable OBS with a doubling delay and starts over once connected', async () => {
    const unreachable: Outcome = { kind: 'closed', code: 1006, opened: false };
    const { link, timers, clients } = scripted_link([unreachable, unreachable, unreachable, { kind: 'ok' }]);
    link.use(SETTINGS);
    await settle();
    const waits: number[] = [];
    while (!link.connected()) {
      waits.push(timers.fire());
      await settle();
    }
    expect(waits).toEqual([1000, 2000, 4000]);
    expect(clients).toHaveLength(4);
    expect(timers.pending).toEqual([]);
    // OBS quits: the link notices, says so and tries again from the first delay.
    clients[3]!.close_listener(1001);
    expect(link.status()).toMatchObject({ state: 'failed', failure: 'unreachable' });
    expect(timers.pending.map((timer) => timer.ms)).toEqual([1000]);
  });

  it('says when it tries again and that it has reconnected, until new settings start afresh', async () => {
    const unreachable: Outcome = { kind: 'closed', code: 1006, opened: false };
    const { link, timers, clients, seen } = scripted_link([unreachable, { kind: 'ok' }, unreachable, { kind: 'ok' }, { kind: 'ok' }]);
    const connected = { state: 'connected', obs_version: '30.2.3', websocket_version: '5.5.2' };
    const steps: Array<[string, () => Promise<void> | void, ObsStatus[]]> = [
      // OBS is not running yet: the first connection after a retry is no reconnection.
      ['first attempt', () => link.use(SETTINGS), [{ state: 'connecting' }, { state: 'failed', failure: 'unreachable', detail: '', retry_at: CLOCK_MS + 1000 }]],
      ['retry finds OBS', () => void timers.fire(), [{ state: 'connecting', again: true }, connected as ObsStatus]],
      // OBS quits while connected, stays away once, and comes back.
      ['OBS quits', () => clients[1]!.close_listener(1001), [{ state: 'failed', failure: 'unreachable', detail: '', retry_at: CLOCK_MS + 1000 }]],
      ['OBS still away', () => void timers.fire(), [{ state: 'connecting', again: true }, { state: 'failed', failure: 'unreachable', detail: '', retry_at: CLOCK_MS + 2000 }]],
      ['OBS is back', () => void timers.fire(), [{ state: 'connecting', again: true }, { ...connected, again: true } as ObsStatus]],
      ['new settings', () => link.use({ ...SETTINGS, password: 'baru' }), [{ state: 'connecting' }, connected as ObsStatus]],
    ];
    for (const [name, act, expected] of steps) {
      seen.length = 0;
      await act();
      await settle();
      expect(seen, name).toEqual(expected);
    }
    // A refusal that waiting cannot mend names no next attempt.
    const refused = scripted_link([{ kind: 'closed', code: 4009, opened: true }]);
    refused.link.use(SETTINGS);
    await settle();
    expect(refused.link.status()).toEqual({ state: 'failed', failure: 'wrong-password', detail: '' });
  });

  it('waits for new settings after a wrong password instead of retrying', async () => {
    const { link, timers, clients } = scripted_link([{ kind: 'closed', code: 4009, opened: true }, { kind: 'ok' }]);
    link.use(SETTINGS);
    await settle();
    expect(link.status()).toMatchObject({ state: 'failed', failure: 'wrong-password' });
    expect(timers.pending).toEqual([]);
    link.use({ ...SETTINGS });
    expect(clients).toHaveLength(1);
    link.use({ ...SETTINGS, password: 'right' });
    await settle();
    expect(link.status().state).toBe('connected');
  });

  it('stops retrying when the page goes away, and drops an attempt that new settings overtook', async () => {
    const { link, timers, seen } = scripted_link([{ kind: 'closed', code: 1006, opened: false }]);
    link.use(SETTINGS);
    await settle();
    expect(timers.pending).toHaveLength(1);
    link.stop();
    expect(timers.pending).toEqual([]);
    expect(link.status()).toEqual({ state: 'idle' });
    link.use(SETTINGS);
    link.stop();
    await settle();
    expect(seen.at(-1)).toEqual({ state: 'idle' });
    expect(timers.pending).toEqual([]);
  });
});

describe('rule actions', () => {
  const rule = (patch: Partial<AutomationRule>): AutomationRule => ({ ...new_rule('r'), ...patch });

  it.each([
    [{ action: 'obs-scene', obs_scene: ' Gift ' }, { kind: 'scene', scene: 'Gift' }],
    [{ action: 'obs-scene', obs_scene: '' }, null],
    [{ action: 'obs-source', obs_scene: 'Main', obs_source: 'Confetti' }, { kind: 'source', scene: 'Main', source: 'Confetti', visible: true, toggle_back_ms: null }],
    [
      { action: 'obs-source', obs_scene: 'Main', obs_source: 'Cam', obs_visible: false, toggle: true, duration_ms: 20 },
      { kind: 'source', scene: 'Main', source: 'Cam', visible: false, toggle_back_ms: 100 },
    ],
    [{ action: 'obs-source', obs_scene: 'Main', obs_source: '' }, null],
    [{ action: 'obs-source', obs_scene: 5, obs_source: 'x' }, null],
    [{ action: 'hotkey', obs_scene: 'Main' }, null],
  ])('%j sends %j', (patch, expected) => {
    expect(obs_action(rule(patch as Partial<AutomationRule>))).toEqual(expected);
  });

  it('shows a source and sets it back after the toggle duration', async () => {
    const { link, clients } = scripted_link([{ kind: 'ok' }]);
    link.use(SETTINGS);
    await settle();
    const later = new ManualTimers();
    await run_obs_action(link, { kind: 'source', scene: 'Main', source: 'Cam', visible: true, toggle_back_ms: 3000 }, () => {}, later);
    expect(later.fire()).toBe(3000);
    await settle();
    expect(clients[0]!.requests.slice(1)).toEqual([
      ['GetSceneItemId', { sceneName: 'Main', sourceName: 'Cam' }],
      ['SetSceneItemEnabled', { sceneName: 'Main', sceneItemId: 7, sceneItemEnabled: true }],
      ['SetSceneItemEnabled', { sceneName: 'Main', sceneItemId: 7, sceneItemEnabled: false }],
    ]);
  });

  it('refuses an action while OBS is away, and the set-back reports it', async () => {
    const { link } = scripted_link([{ kind: 'ok' }]);
    await expect(run_obs_action(link, { kind: 'scene', scene: 'Gift' }, () => {})).rejects.toBeInstanceOf(ObsNotConnected);
    link.use(SETTINGS);
    await settle();
    const later = new ManualTimers();
    const late: unknown[] = [];
    await run_obs_action(link, { kind: 'source', scene: 'Main', source: 'Cam', visible: true, toggle_back_ms: 500 }, (error) => late.push(error), later);
    link.stop();
    later.fire();
    await settle();
    expect(late[0]).toBeInstanceOf(ObsNotConnected);
  });

  it('notes a skipped rule once per absence of OBS', () => {
    const notices = new SkipNotices();
    expect([notices.first('a'), notices.first('a'), notices.first('b'), notices.first('a')]).toEqual([true, false, true, false]);
    notices.reset();
    expect(notices.first('a')).toBe(true);
  });
});

describe("the connection test's line", () => {
  const saved = { address: 'ws://127.0.0.1:4455', password: 'rahasia' };
  const failed: ObsStatus = { state: 'failed', failure: 'wrong-password', detail: '' };
  // The streamer typed a new password and tested it, then the fields moved on as each case says.
  const tried = chosen_obs_settings('ws://127.0.0.1:4455', 'baru-123', false, saved);
  const test = { result: failed, tried };
  it.each([
    ['while the fields hold what it tried', 'ws://127.0.0.1:4455', 'baru-123', false, saved, failed],
    ['once what it tried was saved, the password field emptied', 'ws://127.0.0.1:4455', '', false, { ...saved, password: 'baru-123' }, failed],
    ['with blanks around the same address', ' ws://127.0.0.1:4455 ', 'baru-123', false, saved, failed],
    ['not once another address is typed', 'ws://127.0.0.1:4456', 'baru-123', false, saved, null],
    ['not once another password is typed', 'ws://127.0.0.1:4455', 'baru-1234', false, saved, null],
    ['not once the typed password is taken back, the stored one used again', 'ws://127.0.0.1:4455', '', false, saved, null],
    ['not once the password is to be cleared', 'ws://127.0.0.1:4455', '', true, { ...saved, password: 'baru-123' }, null],
  ] as const)('shows the result %s', (_, address, typed, clearing, stored, shown) => {
    expect(current_test(test, chosen_obs_settings(address, typed, clearing, stored))).toEqual(shown);
  });
  it('shows nothing before a test', () => {
    expect(current_test(null, saved)).toBeNull();
  });
  it('tries the default address for an empty field, and no password once cleared', () => {
    expect(chosen_obs_settings('  ', '', true, saved)).toEqual({ address: DEFAULT_OBS_ADDRESS, password: '' });
  });
});
