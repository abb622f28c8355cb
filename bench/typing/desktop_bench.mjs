// The page's work for each key in the desktop program, under a private Xvfb, as the streamer
// types with xdotool: Konektor's user name and the "Teks pesan" of the "Alert follow" editor,
// beside the program's own help page emptied down to one plain <input> in the same window.
//
// Per key: the shell counts each key it gives the web view and each key the page tells it took
// (VANTO_INPUT_ORDER_TRACE=1 prints both); a key's time runs from the shell giving its press to
// the count of keys on their way back at nought, its release taken too. Keys are sent one at a
// time, each once the one before was taken, so the figure is the page's own time for one key.
//
// With --busy 1 (step "busy"), beside 8 busy loops on the program's two cores (the program and
// its web processes run under `taskset -c 0,1`): "Hubungkan" after typing budi_streamer
// (xdotool type --delay 20, 0.3 s, a click) until the program has the connect, and "Simpan"
// after a 35-character sentence in the editor until it is stored; each try is printed, then the
// median and the slowest against the targets of 1 s and 2 s, and the same on the plain page:
// the time from the click until that page's button handler ran.
//
// Every figure is one line:  NAME: ours <value> <unit>, anchor <value> <unit> (<anchor>), ratio <r>
//
//   node desktop_bench.mjs --binary <vanto> --frontend <frontend dir> [--keys 1] [--busy 0]
//                          [--connects 20] [--saves 15]
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { DEFAULT_SID, free_port, sleep } from '../../tests/e2e/browser/harness.mjs';

const args = {};
for (let index = 2; index < process.argv.length; index += 2) args[process.argv[index].replace(/^--/, '')] = process.argv[index + 1];
if (!args.binary || !args.frontend) {
  process.stderr.write('usage: node desktop_bench.mjs --binary <vanto> --frontend <frontend dir> [--keys 1] [--busy 0] [--connects 20] [--saves 15]\n');
  process.exit(2);
}
const KEYS = args.keys !== '0';
const BUSY = args.busy === '1';
const CONNECTS = Number(args.connects ?? 20);
const SAVES = Number(args.saves ?? 15);
const WebSocket = createRequire(path.join(args.frontend, 'package.json'))('ws');

const MAIN_TITLE = 'VANTO Vovodu Zozurez';
const USERNAME = 'budi_streamer';
// Letters and spaces only for the time per key: a key with Shift is two keys to the shell.
const KEY_TEXT = { konektor: 'budistreamer', editor: 'terima kasih sudah follow kakak ya' };
// Two 35-character sentences, one after the other, so that each save stores a change.
const SENTENCES = ['Terima kasih sudah follow kakak ya!', 'Makasih banyak kak sudah mampir ya!'];
const START_LIMIT_MS = 120_000;
const STEP_LIMIT_MS = 60_000;
const BUSY_LOOPS = 8;
const CORES = '0,1';

const fixed = (value, digits = 3) => (Number.isFinite(value) ? value.toFixed(digits) : 'n/a');
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};
const run = (file, argv, env) =>
  new Promise((resolve, reject) => execFile(file, argv, { env }, (error, stdout) => (error ? reject(new Error(`${file} ${argv.join(' ')}: ${error.message}`)) : resolve(stdout))));

async function until(what, probe, limit = STEP_LIMIT_MS, interval = 20) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`${what}: not within ${limit} ms`);
    await sleep(interval);
  }
}

const children = [];
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'typing-bench-'));
function start(file, argv, env, stdio = ['ignore', 'pipe', 'pipe']) {
  const child = spawn(file, argv, { env, stdio });
  children.push(child);
  return child;
}
async function stop_everything() {
  for (const child of children.reverse()) {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await Promise.race([new Promise((resolve) => child.once('exit', resolve)), sleep(10_000)]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
  }
  fs.rmSync(home, { recursive: true, force: true });
}
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, async () => {
    await stop_everything();
    process.exit(1);
  });
}

/** A private X server; its display name. */
async function start_xvfb() {
  const child = start('/usr/bin/Xvfb', ['-displayfd', '1', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], process.env);
  const number = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    child.once('exit', () => reject(new Error('Xvfb ended')));
  });
  return `:${number}`;
}

async function start_bus() {
  const child = start('dbus-daemon', ['--session', '--nofork', '--print-address=1'], process.env);
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    child.once('exit', () => reject(new Error('dbus-daemon ended')));
  });
}

/** The program's standard output, line by line, each with the time it came. */
class Lines {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    let rest = '';
    stream.on('data', (chunk) => {
      const at = performance.now();
      rest += chunk.toString();
      const parts = rest.split('\n');
      rest = parts.pop();
      for (const text of parts) this.lines.push({ text, at });
      for (const waiter of this.waiters.splice(0)) waiter();
    });
  }

  /** The first line from `from` on that `match` takes, waiting for it. */
  async find(from, match, limit = STEP_LIMIT_MS) {
    const end = Date.now() + limit;
    for (;;) {
      for (let index = from; index < this.lines.length; index += 1) if (match(this.lines[index].text)) return { ...this.lines[index], index };
      if (Date.now() > end) throw new Error(`no line ${match} within ${limit} ms`);
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 200);
      });
    }
  }
}

/** Runs `expression` in the page of the window whose address begins with `prefix` (WebKit's remote inspector). */
async function evaluate(inspector, prefix, expression) {
  const list = await (await fetch(`http://127.0.0.1:${inspector}/`)).text();
  let socket = null;
  for (const match of list.matchAll(/class="targeturl">([^<]*)<[\s\S]*?'(\/socket\/[^']*)'/g)) {
    if (match[1].startsWith(prefix)) {
      socket = match[2];
      break;
    }
  }
  if (!socket) return null;
  const ws = new WebSocket(`ws://127.0.0.1:${inspector}${socket}`);
  return new Promise((resolve) => {
    const done = (value) => {
      clearTimeout(timer);
      ws.close();
      resolve(value);
    };
    const timer = setTimeout(() => done(null), 10_000);
    let page = null;
    ws.on('error', () => done(null));
    ws.on('message', (data) => {
      const message = JSON.parse(data.toString());
      if (message.method === 'Target.targetCreated') {
        const target = message.params.targetInfo;
        if (target.type !== 'page' || target.isProvisional) return;
        page = target.targetId;
        const evaluation = { id: 1, method: 'Runtime.evaluate', params: { expression, returnByValue: true } };
        ws.send(JSON.stringify({ id: 1, method: 'Target.sendMessageToTarget', params: { targetId: page, message: JSON.stringify(evaluation) } }));
      } else if (message.method === 'Target.dispatchMessageFromTarget' && message.params.targetId === page) {
        const answer = JSON.parse(message.params.message);
        if (answer.id !== 1) return;
        done(answer.result?.wasThrown ? null : (answer.result?.result?.value ?? null));
      }
    });
  });
}

const point_script = (element) => `(() => { const element = ${element};
  if (!element) return null;
  element.scrollIntoView({ block: 'center', behavior: 'instant' });
  const box = element.getBoundingClientRect();
  return \`\${Math.round(box.left + box.width / 2)} \${Math.round(box.top + box.height / 2)}\`;
})()`;
const focused_script = (element) => `(() => { const element = ${element}; return String(!!element && document.activeElement === element); })()`;
const value_script = (element) => `(() => { const element = ${element}; return element ? element.value : null; })()`;

const PAGES = {
  konektor: { prefix: 'vanto://localhost/tiktok', address: '/tiktok', field: `document.querySelector('#username')`, button: `document.querySelector('.connect-form button[type=submit]')` },
  editor: {
    prefix: 'vanto://localhost/dashboard',
    address: '/dashboard',
    open: `(() => { const item = [...document.querySelectorAll('.asset-list button')].find((item) => item.textContent.trim() === 'Alert follow'); item?.click(); return String(document.querySelector('.editor-form h2')?.textContent === 'Alert follow'); })()`,
    field: `[...document.querySelectorAll('.editor-form label')].find((label) => label.textContent.trim().startsWith('Teks pesan'))?.querySelector('input, textarea')`,
    button: `document.querySelector('.editor-form .row button.primary')`,
  },
  plain: {
    prefix: 'vanto://localhost/help.html',
    address: '/help.html',
    // The help page has no script of its own; its text goes, one field and one button stay.
    open: `(() => { if (!document.querySelector('#plain')) { const input = Object.assign(document.createElement('input'), { id: 'plain', autocomplete: 'off', spellcheck: false }); const button = Object.assign(document.createElement('button'), { id: 'plain-button', textContent: 'Simpan' }); button.addEventListener('click', () => { window.__clicked = performance.timeOrigin + performance.now(); }); document.body.replaceChildren(input, button); } return 'true'; })()`,
    field: `document.querySelector('#plain')`,
    button: `document.querySelector('#plain-button')`,
  },
};

let env = null;
let inspector = 0;
let port = 0;
let lines = null;
let window_id = '';

async function window_origin() {
  const geometry = await run('xdotool', ['getwindowgeometry', '--shell', window_id], env);
  return { x: Number(/X=(-?\d+)/.exec(geometry)[1]), y: Number(/Y=(-?\d+)/.exec(geometry)[1]) };
}

async function click(prefix, element) {
  const point = await until(`a point of ${element}`, () => evaluate(inspector, prefix, point_script(element)));
  const [x, y] = point.split(' ').map(Number);
  const origin = await window_origin();
  await run('xdotool', ['mousemove', String(origin.x + x), String(origin.y + y), 'click', '1'], env);
}

/** Shows `name`'s page in the window, its field having the keyboard. */
async function show(name) {
  const page = PAGES[name];
  const here = (await evaluate(inspector, 'vanto://localhost/', 'location.href')) ?? '';
  if (!here.startsWith(page.prefix)) {
    // The document that goes is marked, so that its own readiness is not taken for the next one's.
    await evaluate(inspector, 'vanto://localhost/', `window.__leaving = true, location.assign(${JSON.stringify(page.address)}), 'going'`);
    await until(`${name} to load`, async () => (await evaluate(inspector, page.prefix, 'String(!window.__leaving && document.readyState)')) === 'complete');
  }
  if (page.open) await until(`${name} to open`, async () => (await evaluate(inspector, page.prefix, page.open)) === 'true', STEP_LIMIT_MS, 300);
  await until(`${name}'s field`, () => evaluate(inspector, page.prefix, value_script(page.field)).then((value) => value !== null));
  await focus(page);
  return page;
}

/** Gives the page's field the keyboard, as the streamer does: a click on it. */
async function focus(page) {
  await until(`${page.address}'s field to have the keyboard`, async () => {
    await run('xdotool', ['windowfocus', '--sync', window_id], env);
    if ((await evaluate(inspector, page.prefix, focused_script(page.field))) === 'true') return true;
    await click(page.prefix, page.field);
    await sleep(300);
    return (await evaluate(inspector, page.prefix, focused_script(page.field))) === 'true';
  });
}

const KEYSYM = (character) => (character === ' ' ? 'space' : character === '_' ? 'underscore' : character === '!' ? 'exclam' : character);
const step_re = /^input-order (\w+) pending=(\d+) held=(\d+)$/;

/** The shell's time per key in `name`'s field: the median over `rounds` sentences, each key alone. */
async function time_per_key(name, rounds) {
  const page = await show(name);
  const text = KEY_TEXT[name === 'plain' ? 'editor' : name];
  const times = [];
  for (let round = 0; round < rounds; round += 1) {
    await run('xdotool', ['key', 'ctrl+a'], env);
    await sleep(200);
    for (const character of text) {
      const from = lines.lines.length;
      await run('xdotool', ['key', KEYSYM(character)], env);
      const given = await lines.find(from, (line) => line.startsWith('input-order key '));
      let released = 0;
      const done = await lines.find(from, (line) => {
        const step = step_re.exec(line);
        if (step && step[1] === 'key') released += 1;
        return step !== null && released >= 2 && step[2] === '0' && (step[1] === 'taken' || step[1] === 'back');
      });
      times.push(done.at - given.at);
    }
    const value = await evaluate(inspector, page.prefix, value_script(page.field));
    if (value !== text) throw new Error(`${name}'s field holds "${value}" after "${text}"`);
  }
  return median(times);
}

async function status() {
  return (await fetch(`http://127.0.0.1:${port}/api/tiktok/status`)).json();
}
async function stored_follow_text() {
  const document = await (await fetch(`http://127.0.0.1:${port}/api/state?sid=${DEFAULT_SID}`)).json();
  return document?.followerAlertOverlay?.messageText ?? '';
}

// A click that has not arrived this long after it was sent counts as lost.
const CLICK_LIMIT_MS = 30_000;

/**
 * Types `text` over the field as the tester did, waits 0.3 s, clicks `button`, and gives the time
 * in seconds until `arrived`; null for a click lost.
 */
async function type_and_click(name, text, arrived) {
  // Shown again for each try: a page that went (a reload of the window) is set up anew.
  const page = await show(name);
  await run('xdotool', ['key', 'ctrl+a'], env);
  await run('xdotool', ['type', '--delay', '20', text], env);
  await sleep(300);
  const point = await evaluate(inspector, page.prefix, point_script(page.button));
  const [x, y] = point.split(' ').map(Number);
  const origin = await window_origin();
  await run('xdotool', ['mousemove', String(origin.x + x), String(origin.y + y)], env);
  const clicked = performance.timeOrigin + performance.now();
  await run('xdotool', ['click', '1'], env);
  const at = await until('the click to arrive', () => arrived(clicked), CLICK_LIMIT_MS, 10).catch(() => null);
  if (at === null) return null;
  const value = await until('the field to be read', () => evaluate(inspector, page.prefix, value_script(page.field)));
  if (value !== text) throw new Error(`${page.address}'s field holds "${value}" after typing "${text}"`);
  return (at - clicked) / 1000;
}

function report(name, tries, target_s, anchor_tries, anchor_name) {
  const values = tries.filter((value) => value !== null);
  const anchor_values = anchor_tries.filter((value) => value !== null);
  const worst = Math.max(...values);
  const lost = (all) => (all.some((value) => value === null) ? ` (${all.filter((value) => value === null).length} lost)` : '');
  console.log(`${name}_plain_tries: ${anchor_tries.map((value) => (value === null ? 'lost' : fixed(value, 2))).join(' ')} s${lost(anchor_tries)}`);
  console.log(`${name}_median: ours ${fixed(median(values), 2)} s, anchor ${fixed(median(anchor_values), 2)} s (${anchor_name}), ratio ${fixed(median(values) / median(anchor_values), 2)}`);
  console.log(`${name}_slowest: ours ${fixed(worst, 2)} s, anchor ${fixed(target_s, 2)} s (the target), ratio ${fixed(worst / target_s, 2)}`);
}

async function busy_figures() {
  const loops = [];
  for (let index = 0; index < BUSY_LOOPS; index += 1) {
    const child = start('taskset', ['-c', CORES, 'yes'], process.env, ['ignore', 'ignore', 'ignore']);
    loops.push(child);
  }
  await sleep(2000);
  console.log(`load beside ${BUSY_LOOPS} busy loops on cores ${CORES}: ${os.loadavg().map((value) => fixed(value, 1)).join(' ')}`);

  const per_key = {};
  for (const name of ['konektor', 'editor', 'plain']) per_key[name] = await time_per_key(name, 1);
  for (const name of ['konektor', 'editor']) {
    console.log(
      `typing_desktop_busy_${name}_per_key: ours ${fixed(per_key[name], 2)} ms, anchor ${fixed(per_key.plain, 2)} ms (the program's window with a plain <input>, beside the same loops), ratio ${fixed(per_key[name] / per_key.plain, 2)}`,
    );
  }

  const plain_clicks = async (text, tries) => {
    const page = PAGES.plain;
    const values = [];
    for (let index = 0; index < tries; index += 1) {
      // A try whose plain page could not be set up counts as lost, as a click that never arrived.
      values.push(
        await show('plain')
          .then(() => evaluate(inspector, page.prefix, 'window.__clicked = 0, "ok"'))
          .then(() => type_and_click('plain', text, async () => Number(await evaluate(inspector, page.prefix, 'String(window.__clicked)')) || null))
          .catch((error) => (process.stderr.write(`plain page: ${error.message}\n`), null)),
      );
    }
    return values;
  };

  const connects = [];
  let page = PAGES.konektor;
  for (let index = 0; index < CONNECTS; index += 1) {
    await show('konektor');
    // The button is there and not busy with the connect before (an empty field also disables it).
    await until('"Hubungkan" to show', async () => (await evaluate(inspector, page.prefix, `String(!!${page.button} && (!${page.button}.disabled || ${page.field}.value === ''))`)) === 'true');
    const before = (await status()).updatedAt ?? 0;
    connects.push(
      await type_and_click('konektor', USERNAME, async () => {
        const now = await status();
        return now.username === USERNAME && now.updatedAt > before ? performance.timeOrigin + performance.now() : null;
      }),
    );
    await until('the connect to end', async () => (await status()).status !== 'connecting');
  }
  console.log(`typing_desktop_busy_hubungkan_tries: ${connects.map((value) => (value === null ? 'lost' : fixed(value, 2))).join(' ')} s`);
  const plain_connects = await plain_clicks(USERNAME, CONNECTS);
  report('typing_desktop_busy_hubungkan', connects, 1, plain_connects, 'a click after the same typing on a plain page, until its handler ran');

  const saves = [];
  page = PAGES.editor;
  for (let index = 0; index < SAVES; index += 1) {
    const sentence = SENTENCES[index % SENTENCES.length];
    saves.push(await type_and_click('editor', sentence, async () => ((await stored_follow_text()) === sentence ? performance.timeOrigin + performance.now() : null)));
  }
  console.log(`typing_desktop_busy_simpan_tries: ${saves.map((value) => (value === null ? 'lost' : fixed(value, 2))).join(' ')} s`);
  const plain_saves = await plain_clicks(SENTENCES[0], SAVES);
  report('typing_desktop_busy_simpan', saves, 2, plain_saves, 'a click after the same typing on a plain page, until its handler ran');
  for (const child of loops) child.kill('SIGTERM');
}

try {
  const display = await start_xvfb();
  const bus = await start_bus();
  inspector = await free_port();
  env = {
    ...process.env,
    DISPLAY: display,
    WAYLAND_DISPLAY: '',
    DBUS_SESSION_BUS_ADDRESS: bus,
    NO_AT_BRIDGE: '1',
    GTK_A11Y: 'none',
    GIO_USE_VFS: 'local',
    HOME: home,
    VANTO_APP_DATA_DIR: path.join(home, 'data'),
    XDG_DATA_HOME: path.join(home, 'xdg'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    VANTO_OVERLAY_PORT: '0',
    VANTO_CLOUD_BASE_URL: 'http://127.0.0.1:9',
    VANTO_REMOTE_CONFIG_URL: '',
    // A connect that never leaves the machine.
    VANTO_LIVE_WEB_ORIGIN: 'http://127.0.0.1:9',
    VANTO_INPUT_ORDER_TRACE: '1',
    WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspector}`,
  };
  // exec keeps the process id: taskset becomes the program, and its web processes inherit its cores.
  const program = BUSY ? start('taskset', ['-c', CORES, args.binary], env) : start(args.binary, [], env);
  let errors = '';
  program.stderr.on('data', (chunk) => {
    errors = (errors + chunk.toString()).slice(-4000);
  });
  program.once('exit', (code, signal) => process.stderr.write(`the program ended (${code ?? signal})\n${errors}\n`));
  lines = new Lines(program.stdout);
  const listening = await lines.find(0, (line) => /Overlay server listening on http:\/\/127\.0\.0\.1:(\d+)\//.test(line), START_LIMIT_MS);
  port = Number(/127\.0\.0\.1:(\d+)/.exec(listening.text)[1]);
  window_id = await until(
    'the dashboard window',
    async () => {
      const found = await run('xdotool', ['search', '--onlyvisible', '--name', `^${MAIN_TITLE}$`], env).catch((error) => (process.env.TYPING_BENCH_DEBUG && process.stderr.write(`${error.message}\n`), ''));
      return found.trim().split('\n')[0] || null;
    },
    START_LIMIT_MS,
    500,
  );
  await until('Konektor', async () => (await evaluate(inspector, PAGES.konektor.prefix, 'document.readyState')) === 'complete', START_LIMIT_MS, 500);

  if (KEYS) {
    const plain = {};
    const ours = {};
    for (const name of ['konektor', 'editor']) ours[name] = await time_per_key(name, 3);
    plain.konektor = await time_per_key('plain', 1);
    for (const name of ['konektor', 'editor']) {
      console.log(
        `typing_desktop_${name}_per_key: ours ${fixed(ours[name], 2)} ms, anchor ${fixed(plain.konektor, 2)} ms (the program's window with a plain <input>), ratio ${fixed(ours[name] / plain.konektor, 2)}`,
      );
    }
  }
  if (BUSY) await busy_figures();
} finally {
  await stop_everything();
}
