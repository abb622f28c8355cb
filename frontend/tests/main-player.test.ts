import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { run_main_player, type MainPlayerRun } from '../src/app/main-player';
import { set_reported_loopback_origin } from '../src/lib/api';

const track = (id: string) => ({
  id,
  title: id,
  artist: 'Band',
  thumbnail: '',
  durationSec: 60,
  audioUrl: `http://127.0.0.1:18991/api/youtube/audio/${id}.webm`,
  requestedBy: 'Host',
});

interface Sent {
  method: string;
  path: string;
  body: Record<string, unknown>;
}

// The program's queue and player routes as far as the dashboard's player uses them: the
// dashboard is refused until it has taken the mode, and a skip naming a track that is no
// longer current moves nothing.
class FakeProgram {
  current: ReturnType<typeof track> | null;
  queue: ReturnType<typeof track>[];
  playbackSeq = 1;
  playbackMode = 'overlay-audio';
  activeClientId = '';
  playerError = '';
  errors_heard: string[] = [];
  sent: Sent[] = [];
  on_request: (sent: Sent) => void = () => {};

  constructor(ids: string[]) {
    [this.current = null, ...this.queue] = ids.map(track);
  }

  state() {
    return {
      current: this.current,
      queue: this.queue,
      seq: 1,
      playbackSeq: this.playbackSeq,
      lastError: '',
      isPlaying: false,
      playbackMode: this.playbackMode,
      playerError: this.playerError,
      activeClientId: this.playbackMode === 'overlay-audio' && this.activeClientId === 'main-youtube-player' ? '' : this.activeClientId,
      playbackOwner: '',
      currentTime: 0,
    };
  }

  answer(method: string, path: string, body: Record<string, unknown>): unknown {
    if (path.startsWith('/api/preferences')) return { ok: true, value: { value: 'main-app-audio' } };
    if (path.startsWith('/api/dock/audio-lease')) return { ok: true, canPlay: true };
    if (path === '/api/youtube/queue' && method === 'GET') return this.state();
    if (path === '/api/youtube/queue' && method === 'PATCH') {
      if (body.playbackSeq === undefined || body.playbackSeq === this.playbackSeq) {
        this.current = this.queue.shift() ?? null;
        this.playbackSeq += 1;
        this.playbackMode = 'overlay-audio';
        this.activeClientId = '';
        this.playerError = '';
      }
      return { ok: true, state: this.state() };
    }
    if (path === '/api/youtube/player') {
      const action = body.action;
      if (action !== 'release' && this.playbackMode !== 'main-app-audio') return { ok: true, skipped: 'overlay-audio-active', state: this.state() };
      if (action === 'release' && body.clientId === this.activeClientId) this.activeClientId = '';
      else {
        this.activeClientId = String(body.clientId);
        this.playbackMode = String(body.playbackMode);
      }
      this.playerError = action === 'error' ? String(body.error) : '';
      if (action === 'error') this.errors_heard.push(`${this.current?.id}: ${this.playerError}`);
      return { ok: true, state: this.state() };
    }
    throw new Error(`unexpected ${method} ${path}`);
  }

  fetch = vi.fn(async (url: string, init: RequestInit) => {
    // A page of the shell's scheme names the server's origin; the routes answer the same.
    const path = url.replace(/^http:\/\/127\.0\.0\.1:\d+/, '');
    const sent = { method: init.method ?? 'GET', path, body: init.body ? JSON.parse(String(init.body)) : {} };
    this.sent.push(sent);
    this.on_request(sent);
    const reply = this.answer(sent.method, path, sent.body);
    return new Response(JSON.stringify(reply), { status: 200, headers: { 'content-type': 'application/json' } });
  });

  reports(action: string) {
    return this.sent.filter((sent) => sent.path === '/api/youtube/player' && sent.body.action === action);
  }

  lease_claims() {
    return this.sent.filter((sent) => sent.path === '/api/dock/audio-lease');
  }
}

// An audio element as far as the player uses it. A file named in `broken` fails to load: its
// play() is refused once the load fails, and its "error" event comes twice, as it may in a browser.
class FakeAudio extends EventTarget {
  paused = true;
  ended = false;
  currentTime = 0;
  duration = Number.NaN;
  error: { code: number } | null = null;
  plays = 0;
  private source: string | null = null;

  constructor(private readonly broken: string[] = []) {
    super();
  }

  private is_broken() {
    return this.broken.some((id) => (this.source ?? '').endsWith(`/${id}.webm`));
  }

  set src(path: string) {
    this.source = path;
    this.error = null;
    if (this.is_broken()) {
      setTimeout(() => {
        this.error = { code: 4 };
        this.dispatchEvent(new Event('error'));
        this.dispatchEvent(new Event('error'));
      }, 5);
    }
  }

  get src() {
    return this.source ?? '';
  }

  getAttribute(name: string) {
    return name === 'src' ? this.source : null;
  }

  removeAttribute() {
    this.source = null;
  }

  load() {}

  play() {
    this.plays += 1;
    const refused = new DOMException('no supported source', 'NotSupportedError');
    if (this.error) return Promise.reject(refused);
    if (this.is_broken()) return new Promise<void>((_, reject) => setTimeout(() => reject(refused), 6));
    this.paused = false;
    setTimeout(() => this.dispatchEvent(new Event('playing')), 1);
    return Promise.resolve();
  }

  pause() {
    this.paused = true;
  }
}

const page_event = (type: string, persisted: boolean) => Object.assign(new Event(type), { persisted });

describe("the dashboard's player", () => {
  let page: EventTarget & { location: object };
  let run: MainPlayerRun | null = null;
  const BROWSER_TAB = { protocol: 'http:', hostname: '127.0.0.1', port: '18991', origin: 'http://127.0.0.1:18991' };
  const SHELL_PAGE = { protocol: 'vanto:', hostname: 'localhost', port: '', origin: 'vanto://localhost' };
  const open_page = (location: object, reported_loopback = '') => {
    page = Object.assign(new EventTarget(), { location });
    vi.stubGlobal('window', page);
    set_reported_loopback_origin(reported_loopback);
  };

  beforeEach(() => {
    vi.useFakeTimers();
    open_page(BROWSER_TAB);
    vi.stubGlobal('document', { hidden: false, addEventListener() {}, removeEventListener() {} });
  });
  afterEach(() => {
    run?.dispose();
    run = null;
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  const start = (program: FakeProgram, element: FakeAudio) => {
    vi.stubGlobal('fetch', program.fetch);
    run = run_main_player(element as unknown as HTMLAudioElement, { set_playing: () => {}, set_blocked: () => {} });
    return run;
  };

  it('plays on when the browser restores the page it had put away', async () => {
    const program = new FakeProgram(['lagu']);
    const element = new FakeAudio();
    start(program, element);
    await vi.advanceTimersByTimeAsync(500);
    expect([element.paused, program.reports('claim').length]).toEqual([false, 1]);

    page.dispatchEvent(page_event('pagehide', true));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(element.paused).toBe(true);
    expect(program.activeClientId).toBe('');

    const before = program.sent.length;
    page.dispatchEvent(page_event('pageshow', true));
    await vi.advanceTimersByTimeAsync(500);
    expect(element.paused).toBe(false);
    const after = program.sent.slice(before);
    expect(after.filter((sent) => sent.body.action === 'claim')).toHaveLength(1);
    expect(after.some((sent) => sent.path === '/api/dock/audio-lease')).toBe(true);
  });

  it.each([
    ['while it plays, with a late "playing" event', 'playing'],
    ['while it takes the mode for a track', 'release'],
  ])('starts nothing once it is gone: %s', async (_moment, at) => {
    const program = new FakeProgram(['lagu']);
    const element = new FakeAudio();
    let gone_at = -1;
    program.on_request = (sent) => {
      if (at === 'release' && gone_at < 0 && sent.body.action === 'release') {
        run?.dispose();
        gone_at = program.sent.length;
      }
    };
    start(program, element);
    await vi.advanceTimersByTimeAsync(500);
    if (at === 'playing') {
      expect(element.paused).toBe(false);
      run?.dispose();
      gone_at = program.sent.length;
      element.dispatchEvent(new Event('playing'));
    }
    await vi.advanceTimersByTimeAsync(60_000);
    const later = program.sent.slice(gone_at);
    expect(later.filter((sent) => sent.path === '/api/dock/audio-lease' || ['claim', 'heartbeat'].includes(String(sent.body.action)))).toEqual([]);
    expect(later.filter((sent) => sent.method === 'GET')).toEqual([]);
    expect(element.paused).toBe(true);
    if (at === 'release') expect(element.plays).toBe(0);
  });

  it('reports a track it cannot play once and moves the queue on from that track only', async () => {
    const program = new FakeProgram(['rusak', 'bagus', 'nanti']);
    const element = new FakeAudio(['rusak']);
    // A request added while the track loads puts the mode back to "overlay-audio", so that the
    // first report is refused.
    let added = false;
    program.on_request = (sent) => {
      if (sent.body.action === 'error' && !added) {
        added = true;
        program.playbackMode = 'overlay-audio';
      }
    };
    start(program, element);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(program.errors_heard).toEqual(['rusak: Audio tidak bisa diputar']);
    const skips = program.sent.filter((sent) => sent.method === 'PATCH');
    expect(skips.length).toBeGreaterThan(0);
    expect(skips.every((sent) => sent.body.playbackSeq === 1)).toBe(true);
    expect([program.current?.id, program.queue.map((entry) => entry.id)]).toEqual(['bagus', ['nanti']]);
    expect(element.paused).toBe(false);
    expect(program.reports('claim').length).toBe(1);
    expect(element.src.endsWith('/bagus.webm')).toBe(true);
  });

  // The shell's scheme serves the front end only: a track named by its path alone would load the
  // scheme's answer instead of the sound.
  it.each([
    ['a browser tab of the overlay server', BROWSER_TAB, '', '/api/youtube/audio/lagu.webm'],
    ["the shell's own scheme", SHELL_PAGE, 'http://127.0.0.1:20611', 'http://127.0.0.1:20611/api/youtube/audio/lagu.webm'],
  ])('loads the track from the overlay server on %s', async (_page, location, reported, source) => {
    open_page(location, reported);
    const program = new FakeProgram(['lagu']);
    // The shell's pages read the playback mode through the bridge.
    const invoke = async (name: string) => {
      if (name === 'get_preference') return program.answer('GET', '/api/preferences', {});
      throw new Error(`Command ${name} not found`);
    };
    if (location === SHELL_PAGE) Object.assign(page, { vanto: { invoke } });
    const element = new FakeAudio();
    start(program, element);
    await vi.advanceTimersByTimeAsync(500);
    expect(element.src).toBe(source);
    expect(element.paused).toBe(false);
  });
});
