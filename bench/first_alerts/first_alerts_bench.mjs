// The first alert of overlays that show a streamer's Lottie animation, on one core as a streamer's
// small machine runs them: ten alert overlays (follow x3, gift x3, like x2, Absen x2), each page
// its own window of headless Chromium, are reloaded together, and as soon as each has read its
// feed once a test event of each kind arrives. For every first alert it records when its card
// appeared and when the animation drew in it (a canvas in the card with a pixel that is not
// transparent), and whether the card's text moved meanwhile. Four rounds give 40 first alerts.
// Before the ten, one follow overlay alone gives the same delay without the crowd.
//
// Headless Chromium opens every page as a window of its own that is visible (document.hidden is
// false and animation frames run in each), as OBS renders each browser source on its own;
// headless rather than Xvfb because a window manager's stacking and occlusion of ten 1080x1920
// windows on one screen would hide some, which OBS never does. The program and every Chromium
// process are pinned to one CPU (taskset through small wrappers); this driver runs beside them
// so that its own work does not count.
//
// Every figure is one line:  NAME: ours <value> <unit>, anchor <value> <unit> (<anchor>), ratio <r>
// or, where nothing sensible compares:  NAME: <value> <unit>
//
//   node first_alerts_bench.mjs --binary <vanto> --frontend <frontend dir> [--rounds 4] [--cpu 0]
//                               [--pid-file <file>]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { exchange } from '../overlays/plain_http.mjs';
import { DEFAULT_SID, Program, launch_browser, sleep } from '../../tests/e2e/browser/harness.mjs';

const args = {};
for (let index = 2; index < process.argv.length; index += 2) args[process.argv[index].replace(/^--/, '')] = process.argv[index + 1];
if (!args.binary || !args.frontend) {
  process.stderr.write('usage: node first_alerts_bench.mjs --binary <vanto> --frontend <frontend dir> [--rounds 4] [--cpu 0]\n');
  process.exit(2);
}
const ROUNDS = Number(args.rounds ?? 4);
const CPU = String(args.cpu ?? '0');
const WIDTH = 1080;
const HEIGHT = 1920;
// An animation that draws later than this after its card counts as late.
const IN_TIME_MS = 1000;
// How long a round waits for a card and then for its animation before it counts it as missing.
const CARD_LIMIT_MS = 30_000;
const DRAW_LIMIT_MS = 5000;
const HARD_LIMIT_MS = 15 * 60 * 1000;

const ANIMATION_NAME = 'follow-alert-1765000000000-party.json';
const ANIMATION_URL = `/api/uploads/animations/${DEFAULT_SID}/${ANIMATION_NAME}`;

const PAGES = [
  { address: `/overlay/follow/alert?sid=${DEFAULT_SID}`, card: '.alert-card', name: '.alert-name' },
  { address: `/overlay/follow/alert?sid=${DEFAULT_SID}&overlayId=follow-alert-2`, card: '.alert-card', name: '.alert-name' },
  { address: `/overlay/follow/alert?sid=${DEFAULT_SID}&overlayId=follow-alert-3`, card: '.alert-card', name: '.alert-name' },
  { address: `/overlay/gift/alert?sid=${DEFAULT_SID}`, card: '.alert-card', name: '.alert-name' },
  { address: `/overlay/gift/alert?sid=${DEFAULT_SID}&overlayId=gift-alert-2`, card: '.alert-card', name: '.alert-name' },
  { address: `/overlay/gift/alert?sid=${DEFAULT_SID}&overlayId=gift-alert-3`, card: '.alert-card', name: '.alert-name' },
  { address: `/overlay/like/alert?sid=${DEFAULT_SID}`, card: '.alert-card', name: '.alert-name' },
  { address: `/overlay/like/alert?sid=${DEFAULT_SID}&overlayId=like-alert-2`, card: '.alert-card', name: '.alert-name' },
  { address: `/overlay/chat/absen-alert?sid=${DEFAULT_SID}`, card: '.absen-card', name: '.absen-name' },
  { address: `/overlay/absen/heart?sid=${DEFAULT_SID}&overlayId=absen-2`, card: '.absen-card', name: '.absen-name' },
];

const EVENTS = [
  { target: 'follow-alert' },
  { target: 'gift-alert', giftName: 'Rose', giftCount: 1, diamondCount: 1, giftImageUrl: '/gift-icons/rose.png' },
  { target: 'like-alert', likeCount: 3 },
  { target: 'absen-heart-me' },
];

/**
 * A Lottie of the size streamers pick (some 100 KB): 40 shape layers that turn and fade over two
 * seconds, each a filled ellipse or rectangle, so that its first frame covers the canvas.
 */
function party_animation() {
  const fixed = (k) => ({ a: 0, k });
  const ease = { i: { x: [0.5], y: [0.5] }, o: { x: [0.5], y: [0.5] } };
  const layers = [];
  for (let index = 0; index < 40; index += 1) {
    const angle = (index / 40) * 2 * Math.PI;
    const shape = index % 2 ? { ty: 'el', d: 1, nm: 'e', s: fixed([60, 60]), p: fixed([0, 0]) } : { ty: 'rc', d: 1, nm: 'r', s: fixed([50, 50]), p: fixed([0, 0]), r: fixed(8) };
    layers.push({
      ddd: 0, ind: index + 1, ty: 4, nm: `piece ${index}`, sr: 1, ao: 0, ip: 0, op: 60, st: 0, bm: 0,
      ks: {
        o: { a: 1, k: [{ t: 0, s: [100], ...ease }, { t: 30, s: [60], ...ease }, { t: 60, s: [100] }] },
        r: { a: 1, k: [{ t: 0, s: [0], ...ease }, { t: 60, s: [360] }] },
        p: { a: 1, k: [{ t: 0, s: [200 + 120 * Math.cos(angle), 200 + 120 * Math.sin(angle), 0], ...ease }, { t: 60, s: [200 + 60 * Math.cos(angle), 200 + 60 * Math.sin(angle), 0] }] },
        a: fixed([0, 0, 0]),
        s: fixed([100, 100, 100]),
      },
      shapes: [{
        ty: 'gr', nm: 'g', it: [
          shape,
          { ty: 'fl', nm: 'f', c: fixed([(index * 37) % 100 / 100, 0.4, 0.8, 1]), o: fixed(100), r: 1 },
          { ty: 'st', nm: 's', c: fixed([1, 1, 1, 1]), o: fixed(100), w: fixed(3), lc: 2, lj: 2 },
          { ty: 'tr', nm: 't', p: fixed([0, 0]), a: fixed([0, 0]), s: fixed([100, 100]), r: fixed(0), o: fixed(100), sk: fixed(0), sa: fixed(0) },
        ],
      }],
    });
  }
  // A backdrop that fills the frame from the first frame on.
  layers.push({
    ddd: 0, ind: 41, ty: 4, nm: 'backdrop', sr: 1, ao: 0, ip: 0, op: 60, st: 0, bm: 0,
    ks: { o: fixed(100), r: fixed(0), p: fixed([200, 200, 0]), a: fixed([0, 0, 0]), s: fixed([100, 100, 100]) },
    shapes: [{ ty: 'gr', nm: 'g', it: [
      { ty: 'el', d: 1, nm: 'e', s: fixed([380, 380]), p: fixed([0, 0]) },
      { ty: 'fl', nm: 'f', c: fixed([0.95, 0.3, 0.5, 1]), o: fixed(100), r: 1 },
      { ty: 'tr', nm: 't', p: fixed([0, 0]), a: fixed([0, 0]), s: fixed([100, 100]), r: fixed(0), o: fixed(100), sk: fixed(0), sa: fixed(0) },
    ] }],
  });
  const text = JSON.stringify({ v: '5.7.4', fr: 30, ip: 0, op: 60, w: 400, h: 400, nm: 'party', ddd: 0, assets: [], layers }, null, 1);
  return text;
}

// Runs in every page before its own scripts: each card that appears, when it appeared, when a
// canvas in it first held a visible pixel, and whether the card's text moved in the card.
function watch_cards(selectors) {
  window.__cards = [];
  const now = () => performance.timeOrigin + performance.now();
  const seen = new WeakSet();
  const drawn = (card) => {
    for (const canvas of card.querySelectorAll('canvas')) {
      if (!canvas.width || !canvas.height) continue;
      const pixels = canvas.getContext('2d')?.getImageData(0, 0, canvas.width, canvas.height).data;
      if (!pixels) continue;
      for (let index = 3; index < pixels.length; index += 4) if (pixels[index] !== 0) return true;
    }
    return false;
  };
  // Layout offsets, which the card's entering transform leaves alone.
  const text_place = (card) => {
    const name = card.querySelector(selectors.name);
    return name ? `${name.offsetLeft - card.offsetLeft},${name.offsetTop - card.offsetTop}` : '';
  };
  const look = () => {
    for (const card of document.querySelectorAll(selectors.card)) {
      if (seen.has(card)) continue;
      seen.add(card);
      const at = now();
      window.__cards.push({ card, at, drawn_at: drawn(card) ? at : null, place: text_place(card), moved: false });
    }
    for (const entry of window.__cards) {
      if (!entry.card.isConnected) continue;
      if (entry.place !== text_place(entry.card)) entry.moved = true;
      if (entry.drawn_at !== null) continue;
      // A canvas read back twice in one task answered transparent here the second time; one
      // read per card and look, from the card's entry on, sees what the page shows.
      if (drawn(entry.card)) entry.drawn_at = now();
    }
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true });
  const frame = () => {
    look();
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = Float64Array.from(values).sort();
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
}
const fixed = (value, digits = 0) => (Number.isFinite(value) ? value.toFixed(digits) : 'n/a');
const plain = (name, value, unit, digits = 0) => console.log(`${name}: ${fixed(value, digits)} ${unit}`);

function post_test_event(port, body) {
  const text = JSON.stringify(body);
  return exchange(port, `POST /api/tiktok/test HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n${text}`);
}

let program = null;
let browser = null;
let stopping = null;
const wrappers = fs.mkdtempSync(path.join(os.tmpdir(), 'first-alerts-bench-'));

async function stop_everything() {
  stopping ??= (async () => {
    if (browser) await browser.close().catch(() => {});
    if (program) {
      await program.stop().catch((error) => process.stderr.write(`${error.message}\n`));
      program.remove_data_dir();
    }
    fs.rmSync(wrappers, { recursive: true, force: true });
  })();
  return stopping;
}
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, async () => {
    if (stopping) return;
    process.stderr.write(`first alerts bench: ${signal}, stopping\n`);
    await stop_everything();
    process.exit(1);
  });
}
const hard_limit = setTimeout(async () => {
  process.stderr.write(`first alerts bench: not done within ${HARD_LIMIT_MS} ms, stopping\n`);
  if (program?.child && !program.exit) program.child.kill('SIGKILL');
  await Promise.race([stop_everything(), sleep(5000)]);
  process.exit(1);
}, HARD_LIMIT_MS);
hard_limit.unref();

/** A program run through taskset: exec keeps the process id, so stopping it stops the program. */
function pinned(name, target) {
  const file = path.join(wrappers, name);
  fs.writeFileSync(file, `#!/bin/sh\nexec taskset -c ${CPU} ${target} "$@"\n`, { mode: 0o755 });
  return file;
}

/** Whether the page has read its feed once since it loaded: only later events are news to it. */
const polled = (page) =>
  page.evaluate(() => performance.getEntriesByType('resource').some((entry) => /\/api\/tiktok\/messages/.test(entry.name) && entry.responseEnd > 0)).catch(() => false);

async function wait_for(what, probe, limit_ms) {
  const until = Date.now() + limit_ms;
  for (;;) {
    if (await probe()) return true;
    if (Date.now() > until) {
      process.stderr.write(`first alerts bench: no ${what} within ${limit_ms} ms\n`);
      return false;
    }
    await sleep(50);
  }
}

/**
 * One round: the pages reloaded together, each waited on until it has polled, then one test event
 * of each kind; answers each page's first card after the events.
 */
async function round(pages) {
  await program.clear();
  await Promise.all(pages.map(({ page }) => page.reload({ waitUntil: 'load' })));
  await wait_for('first poll of every page', async () => (await Promise.all(pages.map(({ page }) => polled(page)))).every(Boolean), CARD_LIMIT_MS);
  const sent_at = performance.timeOrigin + performance.now();
  const kinds = new Set(pages.map(({ event }) => event.target));
  await Promise.all(EVENTS.filter((event) => kinds.has(event.target)).map((event) => post_test_event(program.port, event)));
  const read = () =>
    Promise.all(
      pages.map(({ page }) =>
        page.evaluate(() => {
          const entry = window.__cards[0];
          // The page's own mark of its animation being ready (pages that set none answer null).
          const ready = performance.getEntriesByName('vanto-alert-animation-ready')[0];
          return entry ? { at: entry.at, drawn_at: entry.drawn_at, moved: entry.moved, now: performance.timeOrigin + performance.now(), ready_ms: ready ? ready.startTime : null, card_ms: entry.at - performance.timeOrigin } : null;
        }),
      ),
    );
  const settled = (entries) => entries.every((entry) => entry && (entry.drawn_at !== null || entry.now - entry.at > DRAW_LIMIT_MS));
  let entries = await read();
  const until = Date.now() + CARD_LIMIT_MS + DRAW_LIMIT_MS;
  while (!settled(entries) && Date.now() < until) {
    await sleep(100);
    entries = await read();
  }
  // A card's text may still move once the animation arrives: look once more a moment later.
  await sleep(300);
  const last = await read();
  return entries.map((entry, index) =>
    entry ? { card_after_event: entry.at - sent_at, draw_delay: entry.drawn_at === null ? null : entry.drawn_at - entry.at, moved: last[index]?.moved ?? entry.moved, ready_ms: last[index]?.ready_ms ?? null, card_ms: entry.card_ms } : null,
  );
}

async function open_pages(context, list) {
  const pages = [];
  for (const overlay_page of list) {
    const page = await context.newPage();
    await page.addInitScript(watch_cards, { card: overlay_page.card, name: overlay_page.name });
    const response = await page.goto(program.origin + overlay_page.address, { waitUntil: 'load' });
    if (!response || response.status() !== 200) throw new Error(`${overlay_page.address} answered ${response?.status()}`);
    const event = overlay_page.card === '.absen-card' ? EVENTS[3] : EVENTS.find((candidate) => overlay_page.address.includes(`/${candidate.target.split('-')[0]}/`));
    pages.push({ page, overlay_page, event });
  }
  return pages;
}

async function main() {
  program = await Program.start(pinned('vanto', args.binary));
  if (args['pid-file']) fs.writeFileSync(args['pid-file'], `${program.child.pid}\n`);
  const upload = path.join(program.data_dir, 'assets', 'animations', DEFAULT_SID, ANIMATION_NAME);
  fs.mkdirSync(path.dirname(upload), { recursive: true });
  const animation = party_animation();
  fs.writeFileSync(upload, animation);
  const media = { alertMedia: { picture: { url: ANIMATION_URL, name: 'Party.json' } } };
  const state = await program.state();
  await program.save_state({
    ...state,
    followerAlertOverlay: { ...(state.followerAlertOverlay ?? {}), ...media },
    giftAlertOverlay: { ...(state.giftAlertOverlay ?? {}), ...media },
    likeAlertOverlay: { ...(state.likeAlertOverlay ?? {}), ...media },
    overlays: [...(Array.isArray(state.overlays) ? state.overlays : []), { id: 'absen-heart-me', ...media }, { id: 'absen-2', ...media }],
  });

  browser = await launch_browser(args.frontend, { executable: pinned('chromium', '/usr/bin/chromium') });
  const context = await browser.newContext({ viewport: { width: WIDTH, height: HEIGHT } });
  const summary = (results) => {
    const shown = results.filter(Boolean);
    const delays = shown.map((result) => result.draw_delay).filter((delay) => delay !== null);
    return { shown, delays, in_time: delays.filter((delay) => delay <= IN_TIME_MS).length };
  };

  // One overlay alone first, the same rounds.
  const alone = await open_pages(context, [PAGES[0]]);
  const alone_results = [];
  for (let index = 0; index < ROUNDS; index += 1) alone_results.push(...(await round(alone)));
  console.log(`# one overlay alone, ready / card after the reload (s) and draw delay (ms): ${alone_results.map((result) => (result ? `${result.ready_ms === null ? '-' : fixed(result.ready_ms / 1000, 1)}/${fixed(result.card_ms / 1000, 1)} ${fixed(result.draw_delay)}` : '-')).join(', ')}`);
  await alone[0].page.close();

  const pages = await open_pages(context, PAGES);
  const visible = (await Promise.all(pages.map(({ page }) => page.evaluate(() => document.visibilityState === 'visible' && window.__cards !== undefined)))).filter(Boolean).length;
  const results = [];
  for (let index = 0; index < ROUNDS; index += 1) {
    const found = await round(pages);
    results.push(...found);
    console.log(`# round ${index + 1}: draw delay after the card (ms) ${found.map((result) => (result ? fixed(result.draw_delay) : 'no card')).join(' ')}`);
    // Since each page's reload: when its animation was ready (where it marks that) and its card came.
    console.log(`#   ready / card after the reload (s) ${found.map((result) => (result ? `${result.ready_ms === null ? '-' : fixed(result.ready_ms / 1000, 1)}/${fixed(result.card_ms / 1000, 1)}` : '-')).join(' ')}`);
  }

  const all = summary(results);
  const lone = summary(alone_results);
  console.log(`# ${pages.length} alert overlays with a Lottie picture (${fixed(animation.length / 1024)} KB), ${visible} of them visible, headless Chromium at ${WIDTH}x${HEIGHT}; program and Chromium on CPU ${CPU}; ${ROUNDS} rounds`);
  console.log(`first_alerts_animation_in_time: ours ${all.in_time} alerts, anchor ${results.length} alerts (first alerts of ${pages.length} overlays in ${ROUNDS} rounds), ratio ${fixed(all.in_time / results.length, 2)}`);
  plain('first_alerts_without_card', results.length - all.shown.length, 'alerts');
  plain('first_alerts_not_drawn', all.shown.length - all.delays.length, `alerts (none within ${DRAW_LIMIT_MS / 1000} s)`);
  plain('first_alerts_text_moved', all.shown.filter((result) => result.moved).length, 'alerts');
  plain('first_alerts_draw_delay_p50', percentile(all.delays, 50), 'ms');
  plain('first_alerts_draw_delay_max', Math.max(...all.delays), 'ms');
  plain('first_alerts_card_after_event_p50', percentile(all.shown.map((result) => result.card_after_event), 50), 'ms');
  plain('first_alerts_card_after_event_max', Math.max(...all.shown.map((result) => result.card_after_event)), 'ms');
  const ready = all.shown.map((result) => result.ready_ms).filter((ms) => ms !== null);
  plain('first_alerts_prepared_after_load_p50', percentile(ready, 50), `ms (${ready.length} pages that mark it)`);
  plain('first_alerts_prepared_after_load_max', Math.max(...ready), 'ms');
  plain('first_alerts_alone_draw_delay_p50', percentile(lone.delays, 50), 'ms');
  plain('first_alerts_alone_draw_delay_max', Math.max(...lone.delays), 'ms');
  plain('first_alerts_alone_in_time', lone.in_time, `of ${alone_results.length} alerts`);
}

let failure = null;
try {
  await main();
} catch (error) {
  failure = error;
}
await stop_everything();
if (failure) {
  process.stderr.write(`first alerts bench: FAILED\n${failure.stack ?? failure.message}\n`);
  if (program?.output) process.stderr.write(`--- program output (tail) ---\n${program.output.slice(-2000)}\n`);
  process.exit(1);
}
process.exit(0);
