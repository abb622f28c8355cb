// What the browser tests share: the program started headless on a temporary data directory and a
// free port, a small HTTP client for its API, headless Chromium through playwright-core, named
// steps that fail with a clear message, screenshots kept as artifacts.
//
// A suite runs as: node <suite>.e2e.mjs --binary <vanto> --frontend <frontend dir> --artifacts <dir>
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

export const DEFAULT_SID = 'ses_7a4e0c1d9b3f5a2e6c80';

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const START_LIMIT_MS = 60_000;
const STOP_LIMIT_MS = 15_000;

export function parse_args(argv = process.argv.slice(2)) {
  const args = {};
  for (let index = 0; index < argv.length; index += 2) {
    const key = argv[index]?.replace(/^--/, '');
    args[key] = argv[index + 1];
  }
  for (const key of ['binary', 'frontend', 'artifacts']) {
    if (!args[key]) throw new Error(`missing --${key}; run as: node <suite> --binary <vanto> --frontend <dir> --artifacts <dir>`);
  }
  return args;
}

/**
 * A dashboard patch applied as the program applies it, for a test's stand-in of the shell's
 * bridge: a merge patch, where {"$byId": …, "$added": […]} patches a list of records with ids
 * record by record (src/common/merge_patch.hpp has the rules; tests/fixtures/merge_patch_cases.json
 * the cases). Written without anything outside it, so that a page can be given it as text.
 */
export function apply_state_patch(target, patch) {
  const is_object = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);
  if (!is_object(patch)) return patch;
  const keys = Object.keys(patch);
  const records = patch.$byId;
  const older = keys.length === 1;
  if (is_object(records) && (older || (keys.length === 2 && Array.isArray(patch.$added)))) {
    const added = older ? [] : patch.$added.filter((id) => typeof id === 'string' && Object.hasOwn(records, id) && records[id] !== null);
    if (!Array.isArray(target) && !older && added.length === 0) return target;
    const list = Array.isArray(target) ? [...target] : [];
    const find = (id) => list.findIndex((item) => is_object(item) && item.id === id);
    const patched = (record, record_patch, id) => {
      const result = apply_state_patch(record, record_patch);
      return { ...(is_object(result) ? result : {}), id };
    };
    for (const id of Object.keys(records).sort()) {
      const index = find(id);
      if (records[id] === null) {
        if (index >= 0) list.splice(index, 1);
      } else if (index >= 0) {
        list[index] = patched(list[index], records[id], id);
      } else if (older) {
        list.push(patched({}, records[id], id));
      }
    }
    for (const id of added) if (find(id) < 0) list.push(patched({}, records[id], id));
    return list;
  }
  const result = is_object(target) ? { ...target } : {};
  for (const [key, value] of Object.entries(patch)) {
    if (value === null) {
      delete result[key];
    } else if (Object.hasOwn(result, key)) {
      result[key] = apply_state_patch(result[key], value);
    } else {
      const added = apply_state_patch(undefined, value);
      if (added !== undefined) result[key] = added;
    }
  }
  return result;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/**
 * A loopback port for a program told its port before it starts. A port that was only free a
 * moment ago was now and then taken in between by another test's outgoing connection. Here
 * the port is left in TIME_WAIT, closed first from the listening side: for that minute the
 * kernel gives it to no bind to port 0 and to no outgoing connection, while a listener with
 * SO_REUSEADDR, as the program's is, binds it at once.
 */
export function free_port() {
  return new Promise((resolve, reject) => {
    const server = net.createServer((accepted) => accepted.end());
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      const client = net.connect(port, '127.0.0.1');
      client.once('error', reject);
      client.resume();
      client.once('close', () => server.close(() => resolve(port)));
    });
  });
}

/** A mono 16-bit PCM WAV of a quiet tone: short, so that the page reaches "ended" quickly. */
export function tone_wav(seconds, rate = 8000) {
  const samples = Math.round(seconds * rate);
  const bytes = Buffer.alloc(44 + samples * 2);
  bytes.write('RIFF', 0);
  bytes.writeUInt32LE(36 + samples * 2, 4);
  bytes.write('WAVEfmt ', 8);
  bytes.writeUInt32LE(16, 16);
  bytes.writeUInt16LE(1, 20);
  bytes.writeUInt16LE(1, 22);
  bytes.writeUInt32LE(rate, 24);
  bytes.writeUInt32LE(rate * 2, 28);
  bytes.writeUInt16LE(2, 32);
  bytes.writeUInt16LE(16, 34);
  bytes.write('data', 36);
  bytes.writeUInt32LE(samples * 2, 40);
  for (let index = 0; index < samples; index += 1) {
    bytes.writeInt16LE(Math.round(2000 * Math.sin((index * 2 * Math.PI * 440) / rate)), 44 + index * 2);
  }
  return bytes;
}

/** The program, headless, on its own data directory and port. */
/** A loopback server of another origin (and site) than the program that answers every path with the given page. */
export function foreign_server(html) {
  return new Promise((resolve) => {
    const server = http.createServer((request, response) => {
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      response.end(html);
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

export class Program {
  constructor(binary, { port, data_dir, env = {} }) {
    this.binary = binary;
    this.extra_env = env;
    this.port = port;
    this.data_dir = data_dir;
    this.origin = `http://127.0.0.1:${port}`;
    this.output = '';
    this.child = null;
    this.exit = null;
  }

  static async start(binary, options = {}) {
    if (!fs.existsSync(binary)) throw new Error(`the program is not built: ${binary}`);
    const port = options.port ?? (await free_port());
    const data_dir = options.data_dir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'vanto-browser-e2e-'));
    const program = new Program(binary, { port, data_dir, env: options.env });
    await program.launch();
    return program;
  }

  async launch() {
    const env = { ...process.env, ...this.extra_env, VANTO_APP_DATA_DIR: this.data_dir, VANTO_OVERLAY_PORT: String(this.port) };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    delete env.VANTO_REMOTE_CONFIG_URL;
    this.exit = null;
    const child = spawn(this.binary, ['--headless'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child = child;
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    this.exited = exited.then((result) => (this.exit = result));
    const listening = `Overlay server listening on ${this.origin}/`;
    const ready = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the program did not report "${listening}" within ${START_LIMIT_MS} ms`)), START_LIMIT_MS);
      const on_data = (chunk) => {
        this.output += chunk.toString();
        if (this.output.includes(listening)) {
          clearTimeout(timer);
          resolve();
        } else if (this.output.includes('Overlay server is not running')) {
          clearTimeout(timer);
          child.kill('SIGKILL');
          reject(new Error('the overlay server did not start'));
        }
      };
      child.stdout.on('data', on_data);
      child.stderr.on('data', (chunk) => (this.output += chunk.toString()));
      exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`the program ended during start-up (code ${code}, signal ${signal})`));
      });
    });
    try {
      await ready;
    } catch (error) {
      child.kill('SIGKILL');
      throw new Error(`${error.message}\n--- program output ---\n${this.output}`);
    }
    // The listener is up; wait until the API answers as well.
    const until = Date.now() + 10_000;
    for (;;) {
      try {
        await this.api('GET', `/api/state?sid=${DEFAULT_SID}`);
        return;
      } catch (error) {
        if (Date.now() > until) throw new Error(`the API does not answer: ${error.message}`);
        await sleep(100);
      }
    }
  }

  /** SIGTERM, then the exit status; a program that does not end is killed and reported. */
  async stop() {
    if (!this.child || this.exit) return this.exit;
    this.child.kill('SIGTERM');
    const timer = sleep(STOP_LIMIT_MS).then(() => null);
    const result = await Promise.race([this.exited, timer]);
    if (!result) {
      this.child.kill('SIGKILL');
      await this.exited;
      throw new Error(`the program did not end within ${STOP_LIMIT_MS} ms of SIGTERM`);
    }
    if (result.code !== 0) throw new Error(`the program ended with code ${result.code} (signal ${result.signal}) after SIGTERM\n${this.output.slice(-2000)}`);
    return result;
  }

  remove_data_dir() {
    fs.rmSync(this.data_dir, { recursive: true, force: true });
  }

  /** One JSON request to the API; any status other than 2xx, or a reply that is not JSON, throws. */
  async api(method, route, body) {
    const init = { method, headers: { 'Cache-Control': 'no-cache' } };
    if (body !== undefined) {
      init.body = JSON.stringify(body);
      init.headers['Content-Type'] = 'application/json';
    }
    const response = await fetch(this.origin + route, init);
    const text = await response.text();
    const type = response.headers.get('content-type') ?? '';
    if (!response.ok || !type.includes('json')) throw new Error(`${method} ${route} answered ${response.status} ${type}: ${text.slice(0, 200)}`);
    return JSON.parse(text);
  }

  async test_event(target, options = {}) {
    const reply = await this.api('POST', '/api/tiktok/test', { ...options, target });
    if (reply.ok !== true) throw new Error(`test event ${target} was refused: ${JSON.stringify(reply)}`);
    return reply;
  }

  clear() {
    return this.api('POST', '/api/tiktok/clear', {});
  }

  messages(since = 0) {
    return this.api('GET', `/api/tiktok/messages?since=${since}`);
  }

  state(sid = DEFAULT_SID) {
    return this.api('GET', `/api/state?sid=${sid}`);
  }

  save_state(document, sid = DEFAULT_SID) {
    return this.api('PUT', `/api/state?sid=${sid}`, document);
  }
}

export function load_playwright(frontend_dir) {
  const require = createRequire(path.join(frontend_dir, 'package.json'));
  try {
    return require('playwright-core');
  } catch (error) {
    throw new Error(`playwright-core is not installed in ${frontend_dir}/node_modules (run npm ci there): ${error.message}`);
  }
}

/**
 * Headless Chromium; `executable` runs it through a wrapper (a bench pins it to one core so),
 * `extra_args` adds switches (a proxy, say).
 */
export async function launch_browser(frontend_dir, { executable = CHROMIUM, extra_args = [] } = {}) {
  const { chromium } = load_playwright(frontend_dir);
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing (Debian package chromium)`);
  // launch() gives every run a fresh temporary profile.
  return chromium.launch({ executablePath: executable, headless: true, args: [...CHROMIUM_FLAGS, ...extra_args], timeout: 60_000 });
}

/**
 * How much longer a wait may take here than on an idle machine with 4 CPUs: on 2 (a small CI
 * machine, or `taskset -c 0,1`), Chromium, the program and the rest of the suite share them, and
 * a page's media and timers run several times slower; so they do on a machine busy with other
 * work (its load, up to four times as long). The load is read again as a wait goes on, and the
 * heaviest seen counts, so that work that starts beside a suite after it began lengthens its
 * waits too. A passing step ends on its event long before.
 */
const CPU_SCALE = Math.max(1, 4 / os.availableParallelism());
let heaviest_load = 0;
export function machine_scale() {
  heaviest_load = Math.max(heaviest_load, Math.min(3, os.loadavg()[0] / os.availableParallelism()));
  return CPU_SCALE * (1 + heaviest_load);
}
// The load as the suite starts counts from then on, however it falls.
machine_scale();

/** A limit for a machine with 4 CPUs or more, as long as it is here now. */
export const scaled = (ms) => Math.round(ms * machine_scale());

/**
 * Polls `probe` until it answers a truthy value; otherwise fails naming what was awaited and the
 * last value. The limit is for a machine with 4 CPUs or more and grows on fewer, and with the
 * load, also while it is waited for (machine_scale()).
 */
export async function eventually(what, probe, { timeout: base_timeout = 8000, interval = 100 } = {}) {
  const started = Date.now();
  let last;
  let last_error;
  for (;;) {
    try {
      last = await probe();
      last_error = undefined;
      if (last) return last;
    } catch (error) {
      last_error = error;
    }
    const timeout = scaled(base_timeout);
    if (Date.now() - started > timeout) {
      const seen = last_error ? `error: ${last_error.message}` : `last value: ${JSON.stringify(last)}`;
      throw new Error(`timed out after ${timeout} ms waiting for ${what} (${seen})`);
    }
    await sleep(interval);
  }
}

export function expect_equal(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

export function expect_true(value, what) {
  if (!value) throw new Error(`expected ${what}`);
}

/** The trimmed text of every element the selector finds on the page. */
/** A page's reports to the player route with the server's answers, in order. */
export function record_reports(page) {
  const reports = [];
  page.on('response', async (response) => {
    const request = response.request();
    if (request.method() !== 'POST' || new URL(response.url()).pathname !== '/api/youtube/player') return;
    const entry = { body: JSON.parse(request.postData() ?? '{}'), reply: null };
    reports.push(entry);
    entry.reply = await response.json().catch(() => null);
  });
  return reports;
}

export const texts = (page, selector) => page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent.trim()));

/** How many elements the selector finds. */
export const count = (page, selector) => page.$$eval(selector, (nodes) => nodes.length);

/** The Dock's counters as shown: label to value text. */
export async function counter_map(dock) {
  const pairs = await dock.$$eval('.counters .counter', (nodes) =>
    nodes.map((node) => [node.querySelector('.counter-label').textContent.trim(), node.querySelector('.counter-value').textContent.trim()]),
  );
  return Object.fromEntries(pairs);
}

/** The text of the first element the selector finds, or null when there is none. */
export const text_of = (page, selector) => page.evaluate((query) => document.querySelector(query)?.textContent ?? null, selector);

/**
 * Runs named steps in order and reports every failure; the first failure stops the suite, since
 * later steps build on earlier ones. Pages opened through `open_page` are watched for script errors.
 */
export class Suite {
  constructor(name, args) {
    this.name = name;
    this.args = args;
    this.shots = path.join(args.artifacts, name);
    fs.rmSync(this.shots, { recursive: true, force: true });
    fs.mkdirSync(this.shots, { recursive: true });
    this.page_errors = [];
    this.pages = [];
    this.started = Date.now();
  }

  log(text) {
    const seconds = ((Date.now() - this.started) / 1000).toFixed(1).padStart(6);
    process.stdout.write(`[${this.name} ${seconds}s] ${text}\n`);
  }

  async step(name, body) {
    this.log(`step: ${name}`);
    try {
      await body();
    } catch (error) {
      await this.shoot_all(`failed-${name.replace(/[^a-z0-9]+/gi, '-').slice(0, 40)}`).catch(() => {});
      throw new Error(`step "${name}" failed: ${error.message}`);
    }
    this.check_page_errors(name);
  }

  check_page_errors(step_name) {
    if (this.page_errors.length === 0) return;
    const errors = this.page_errors.splice(0);
    throw new Error(`script errors in the pages during "${step_name}":\n  ${errors.join('\n  ')}`);
  }

  /** `wait_until` as Playwright's goto takes it: a page whose frames may not load waits for less. */
  async open_page(context, url, label, { wait_until: waitUntil = 'load' } = {}) {
    const page = await context.newPage();
    // Playwright's own waits (a click, a response awaited) grow with the machine as ours do.
    page.setDefaultTimeout(scaled(30_000));
    page.on('pageerror', (error) => this.page_errors.push(`${label}: ${error.message}`));
    page.on('dialog', (dialog) => dialog.accept());
    this.pages.push({ page, label });
    const response = await page.goto(url, { waitUntil });
    if (!response || response.status() !== 200) throw new Error(`${url} answered ${response?.status()}`);
    return page;
  }

  /** A screenshot under <artifacts>/<suite>/<file>.png; overlays get a dark backdrop so they can be judged. */
  async shoot(page, file, { backdrop = false, full_page: fullPage = false } = {}) {
    const target = path.join(this.shots, `${file}.png`);
    if (backdrop) {
      await page.evaluate(() => {
        document.documentElement.dataset.e2eBackdrop = document.documentElement.style.background;
        document.documentElement.style.background = '#3d4556';
      });
    }
    await page.screenshot({ path: target, fullPage });
    if (backdrop) {
      await page.evaluate(() => {
        document.documentElement.style.background = document.documentElement.dataset.e2eBackdrop ?? '';
        delete document.documentElement.dataset.e2eBackdrop;
      });
    }
    return target;
  }

  async shoot_all(prefix) {
    for (const { page, label } of this.pages) {
      if (!page.isClosed()) await this.shoot(page, `${prefix}-${label}`).catch(() => {});
    }
  }

  /** Runs the suite body with the program and a browser, and always stops both. `env` adds settings. */
  static async run(name, body, { env } = {}) {
    const args = parse_args();
    const suite = new Suite(name, args);
    let program = null;
    let browser = null;
    let failure = null;
    try {
      program = await Program.start(args.binary, { env });
      suite.log(`program on ${program.origin}, data in ${program.data_dir}`);
      browser = await launch_browser(args.frontend);
      suite.program = program;
      suite.browser = browser;
      await body(suite, program, browser);
    } catch (error) {
      failure = error;
    }
    try {
      if (browser) await browser.close();
    } catch (error) {
      failure ??= error;
    }
    try {
      // The suite may have replaced the program (a restart); stop the current one.
      const current = suite.program ?? program;
      if (current) {
        await current.stop();
        current.remove_data_dir();
      }
    } catch (error) {
      failure ??= error;
    }
    if (failure) {
      process.stderr.write(`\n${name}: FAILED\n${failure.stack ?? failure.message}\n`);
      if (suite.program?.output) process.stderr.write(`--- program output (tail) ---\n${suite.program.output.slice(-3000)}\n`);
      process.stderr.write(`screenshots: ${suite.shots}\n`);
      process.exit(1);
    }
    suite.log(`passed; screenshots in ${suite.shots}`);
    process.exit(0);
  }
}

/** Another connection holding the file's write lock, as a database browser with an open write transaction does, until released. */
export async function hold_database(file) {
  const child = spawn('sqlite3', [file], { stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk.toString()));
  child.stderr.on('data', (chunk) => (output += chunk.toString()));
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.stdin.write("BEGIN IMMEDIATE;\nSELECT 'held';\n");
  await eventually('the write lock taken by sqlite3', async () => output.includes('held') || output.includes('Error'));
  expect_true(!output.includes('Error'), `sqlite3 holding the file, got ${output}`);
  return {
    async release() {
      child.stdin.end('ROLLBACK;\n.quit\n');
      await ended;
    },
  };
}
