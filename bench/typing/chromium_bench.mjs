// The page's own work for each key typed, in headless Chromium: Konektor's user name and the
// "Teks pesan" of the "Alert follow" editor, beside a page that holds nothing but a plain <input>.
// A key is pressed only once the page took the one before (the browser answers each key once its
// handlers ran), so the time for a sentence over its keys is the page's time per key, as the web
// view of the desktop program hands its page one key at a time. Each field is measured as is and
// with the CPU slowed four times (Chromium's own throttling), which stands for a busy machine.
//
// Every figure is one line:  NAME: ours <value> <unit>, anchor <value> <unit> (<anchor>), ratio <r>
//
//   node chromium_bench.mjs --binary <vanto> --frontend <frontend dir> [--rounds 6] [--profile 1]
// --profile 1 also prints where the page's time per key goes (the JavaScript profiler's functions
// with the most time of their own while a field is typed in).
import { DEFAULT_SID, Program, launch_browser } from '../../tests/e2e/browser/harness.mjs';

const args = {};
for (let index = 2; index < process.argv.length; index += 2) args[process.argv[index].replace(/^--/, '')] = process.argv[index + 1];
if (!args.binary || !args.frontend) {
  process.stderr.write('usage: node chromium_bench.mjs --binary <vanto> --frontend <frontend dir> [--rounds 6] [--profile 1]\n');
  process.exit(2);
}
const ROUNDS = Number(args.rounds ?? 6);
const PROFILE = args.profile === '1';
// 35 characters, as a streamer's alert sentence; the user name as the tester typed it.
const SENTENCE = 'Terima kasih sudah follow kakak ya!';
const USERNAME = 'budi_streamer';
// Chat lines in Konektor's feed while typing, as a live in progress shows them.
const FEED_EVENTS = 200;

const FIELDS = [
  { name: 'konektor', address: '/tiktok', field: '#username', text: USERNAME },
  {
    name: 'editor',
    address: '/dashboard',
    open: async (page) => {
      await page.click('.asset-item:text-is("Alert follow")');
      await page.waitForSelector('.editor-form h2:text-is("Alert follow")');
    },
    field: '.editor-form label:has-text("Teks pesan") input',
    text: SENTENCE,
  },
];
const PLAIN_PAGE = '<!doctype html><html lang="id"><meta charset="utf-8"><title>plain</title><input id="plain" autocomplete="off" spellcheck="false">';

const fixed = (value, digits = 3) => (Number.isFinite(value) ? value.toFixed(digits) : 'n/a');
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};

/** The page's time per key over `rounds` sentences typed over the whole field (Ctrl+A first): the median round. */
async function time_per_key(page, selector, text, rounds) {
  const field = page.locator(selector);
  await field.click();
  const per_key = [];
  for (let round = 0; round < rounds; round += 1) {
    await page.keyboard.press('Control+A');
    const started = performance.now();
    for (const character of text) await page.keyboard.press(character);
    per_key.push((performance.now() - started) / text.length);
    const value = await field.inputValue();
    if (value !== text) throw new Error(`${selector} holds "${value}" after typing "${text}"`);
  }
  return median(per_key);
}

/** The JavaScript functions with the most time of their own while `type` runs, as `count` lines. */
async function profile_of(page, type, count = 12) {
  const session = await page.context().newCDPSession(page);
  await session.send('Profiler.enable');
  await session.send('Profiler.setSamplingInterval', { interval: 100 });
  await session.send('Profiler.start');
  await type();
  const { profile } = await session.send('Profiler.stop');
  await session.detach();
  const own = new Map();
  const by_id = new Map(profile.nodes.map((node) => [node.id, node]));
  const intervals = profile.timeDeltas;
  profile.samples.forEach((id, index) => {
    const frame = by_id.get(id).callFrame;
    const key = `${frame.functionName || '(anonymous)'} ${frame.url.split('/').pop()}:${frame.lineNumber + 1}`;
    own.set(key, (own.get(key) ?? 0) + (intervals[index] ?? 0) / 1000);
  });
  const total = [...own.values()].reduce((sum, value) => sum + value, 0);
  return [...own.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, count)
    .map(([name, ms]) => `  ${fixed(ms, 1).padStart(8)} ms ${fixed((100 * ms) / total, 1).padStart(5)}%  ${name}`);
}

// The renderer's main-thread work by kind (Chromium's timeline events), per key while `type`
// types `keys` keys: event handlers and the script they run, style, layout, paint, timers.
const KINDS = ['EventDispatch', 'FunctionCall', 'TimerFire', 'RunMicrotasks', 'UpdateLayoutTree', 'Layout', 'PrePaint', 'Paint', 'Layerize', 'HitTest', 'ParseHTML'];
async function timeline_of(browser, page, type, keys) {
  await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
  await type();
  const trace = JSON.parse((await browser.stopTracing()).toString());
  const events = trace.traceEvents ?? trace;
  const main = new Set(events.filter((event) => event.name === 'thread_name' && event.args?.name === 'CrRendererMain').map((event) => `${event.pid}:${event.tid}`));
  const sums = new Map(KINDS.map((kind) => [kind, 0]));
  let busy = 0;
  for (const event of events) {
    if (event.ph !== 'X' || !main.has(`${event.pid}:${event.tid}`)) continue;
    if (event.name === 'RunTask' || event.name === 'ThreadControllerImpl::RunTask') busy += event.dur / 1000;
    if (sums.has(event.name)) sums.set(event.name, sums.get(event.name) + event.dur / 1000);
  }
  const lines = [`  ${fixed(busy / keys, 2).padStart(8)} ms  all tasks of the page's main thread`];
  for (const [kind, ms] of sums) if (ms > 0) lines.push(`  ${fixed(ms / keys, 2).padStart(8)} ms  ${kind}`);
  return lines;
}

let program = null;
let browser = null;
try {
  program = await Program.start(args.binary);
  for (let index = 0; index < FEED_EVENTS; index += 1) await program.test_event('chat', { comment: `halo kak ${index}` });
  browser = await launch_browser(args.frontend);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });

  const measure = async (page, selector, text, throttle) => {
    const session = await context.newCDPSession(page);
    await session.send('Emulation.setCPUThrottlingRate', { rate: throttle });
    // One sentence first, unmeasured: the field's first keys load what the page loads lazily.
    await time_per_key(page, selector, text, 1);
    const value = await time_per_key(page, selector, text, ROUNDS);
    await session.send('Emulation.setCPUThrottlingRate', { rate: 1 });
    await session.detach();
    return value;
  };

  const plain = await context.newPage();
  await plain.setContent(PLAIN_PAGE);
  for (const entry of FIELDS) {
    const page = await context.newPage();
    await page.goto(`${program.origin}${entry.address}`, { waitUntil: 'load' });
    await entry.open?.(page);
    await page.waitForSelector(entry.field);
    if (entry.name === 'konektor') await page.waitForFunction((events) => document.querySelectorAll('.feed .feed-row').length >= events, FEED_EVENTS);
    for (const throttle of [1, 4]) {
      const ours = await measure(page, entry.field, entry.text, throttle);
      const anchor = await measure(plain, '#plain', entry.text, throttle);
      const suffix = throttle === 1 ? '' : `_cpu${throttle}`;
      console.log(
        `typing_chromium_${entry.name}_per_key${suffix}: ours ${fixed(ours)} ms, anchor ${fixed(anchor)} ms (a page with a plain <input>), ratio ${fixed(ours / anchor, 2)}`,
      );
    }
    if (PROFILE) {
      console.log(`where ${entry.name}'s time per key goes (JavaScript, own time, CPU slowed four times):`);
      const session = await context.newCDPSession(page);
      await session.send('Emulation.setCPUThrottlingRate', { rate: 4 });
      for (const line of await profile_of(page, () => time_per_key(page, entry.field, entry.text, ROUNDS))) console.log(line);
      console.log(`${entry.name}'s main thread per key, by kind (nested kinds count in each, CPU slowed four times):`);
      for (const line of await timeline_of(browser, page, () => time_per_key(page, entry.field, entry.text, ROUNDS), ROUNDS * entry.text.length)) console.log(line);
      await session.send('Emulation.setCPUThrottlingRate', { rate: 1 });
      await session.detach();
    }
    await page.close();
  }
  if (PROFILE) {
    console.log(`the plain page's main thread per key, by kind (CPU slowed four times):`);
    const session = await context.newCDPSession(plain);
    await session.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    for (const line of await timeline_of(browser, plain, () => time_per_key(plain, '#plain', SENTENCE, ROUNDS), ROUNDS * SENTENCE.length)) console.log(line);
    await session.send('Emulation.setCPUThrottlingRate', { rate: 1 });
    await session.detach();
  }
  console.log(`(${FEED_EVENTS} chat lines in Konektor's feed; session ${DEFAULT_SID})`);
} finally {
  await browser?.close().catch(() => {});
  if (program) {
    await program.stop().catch((error) => process.stderr.write(`${error.message}\n`));
    program.remove_data_dir();
  }
}
