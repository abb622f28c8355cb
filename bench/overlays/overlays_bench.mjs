// Twenty overlay pages in one headless Chromium, polling the program at their own cadences,
// while test events arrive at a steady rate. Measures over the load window:
//   - the program's CPU time (utime + stime from /proc/<pid>/stat),
//   - the latency of the replies the overlay pages get from the API (Chromium's own timing),
//   - the server's reply time to a lone poller, and how late a sleeping thread wakes (the
//     machine's own scheduling delay) beside the same before the browser started,
//   - the latency of the event posts,
//   - the events offered against the events accepted,
//   - the pages' frame times (requestAnimationFrame deltas inside every page).
// Every figure is one line:  NAME: ours <value> <unit>, anchor <value> <unit> (<anchor>), ratio <r>
// or, where nothing sensible compares:  NAME: <value> <unit>
//
//   node overlays_bench.mjs --binary <vanto> --frontend <frontend dir> [--seconds 20] [--rate 500]
//                           [--viewport 1080x1920] [--pages 20] [--pid-file <file>]
import fs from 'node:fs';
import { Worker } from 'node:worker_threads';
import { exchange } from './plain_http.mjs';
import { DEFAULT_SID, Program, launch_browser, sleep } from '../../tests/e2e/browser/harness.mjs';

const args = {};
for (let index = 2; index < process.argv.length; index += 2) args[process.argv[index].replace(/^--/, '')] = process.argv[index + 1];
if (!args.binary || !args.frontend) {
  process.stderr.write('usage: node overlays_bench.mjs --binary <vanto> --frontend <frontend dir> [--seconds 20] [--rate 500]\n');
  process.exit(2);
}
const SECONDS = Number(args.seconds ?? 20);
const RATE = Number(args.rate ?? 500);
const [WIDTH, HEIGHT] = (args.viewport ?? '1080x1920').split('x').map(Number);
const PAGE_COUNT = Number(args.pages ?? 20);
const WARM_UP_MS = 2000;
// Event posts in flight at once; the pages' own connections and these stay well under the
// server's connection cap.
const MAX_IN_FLIGHT = Number(args["in-flight"] ?? 16);
// Whatever happens, nothing this run started outlives this bound.
const HARD_LIMIT_MS = (SECONDS + 60) * 1000;
const FRAME_ANCHOR_MS = 1000 / 60;

// The live-event overlays, a few of them twice under another overlayId as a streamer would
// place two copies of one overlay in a scene.
const OVERLAY_PAGES = [
  `/overlay/chat?sid=${DEFAULT_SID}`,
  `/overlay/chat?sid=${DEFAULT_SID}&overlayId=chat-highlight`,
  `/overlay/chat?sid=${DEFAULT_SID}&overlayId=chat-side`,
  '/overlay/join',
  '/overlay/follow/alert',
  `/overlay/gift/alert?sid=${DEFAULT_SID}`,
  `/overlay/gift/alert?sid=${DEFAULT_SID}&overlayId=gift-alert-2`,
  '/overlay/like/alert',
  '/overlay/gift/leaderboard',
  `/overlay/gift/leaderboard?sid=${DEFAULT_SID}&overlayId=gift-board-2`,
  '/overlay/like/leaderboard',
  '/overlay/like/scatter',
  `/overlay/like/scatter?sid=${DEFAULT_SID}&overlayId=scatter-2`,
  '/overlay/viewer/status',
  `/overlay/branding/focus?sid=${DEFAULT_SID}`,
  '/overlay/absen/heart',
  '/overlay/chat/absen-alert',
  '/overlay/superfan',
  `/overlay/static?sid=${DEFAULT_SID}&itemId=logo-1`,
  `/overlay/join?sid=${DEFAULT_SID}&overlayId=join-2`,
];

const TARGETS = ['chat-box', 'like-alert', 'gift-alert', 'join-info', 'absen-heart-me', 'like-scatter', 'follow-alert', 'superfan-overlay', 'viewer-counter', 'chat-highlight'];

// Runs in every page before its own scripts: frame deltas while recording is on.
function record_frames() {
  window.__frames = [];
  window.__long_tasks = [];
  window.__recording = false;
  // Main-thread tasks over 50 ms tell the page's own work apart from frames the browser skipped.
  try {
    new PerformanceObserver((list) => {
      if (window.__recording) for (const entry of list.getEntries()) window.__long_tasks.push(entry.duration);
    }).observe({ type: 'longtask', buffered: false });
  } catch {
    // no long task timing in this browser
  }
  // The page's own timing of its API replies, from the fetch to the last byte.
  window.__replies = [];
  try {
    new PerformanceObserver((list) => {
      if (!window.__recording) return;
      for (const entry of list.getEntries()) if (entry.name.includes('/api/')) window.__replies.push(entry.responseEnd - entry.startTime);
    }).observe({ type: 'resource', buffered: false });
  } catch {
    // no resource timing in this browser
  }
  let last = 0;
  const tick = (now) => {
    if (window.__recording && last > 0) window.__frames.push(now - last);
    last = now;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = Float64Array.from(values).sort();
  const rank = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[rank];
}

const fixed = (value, digits = 2) => (Number.isFinite(value) ? value.toFixed(digits) : 'n/a');
const ratio = (ours, anchor) => (anchor > 0 && Number.isFinite(ours) ? (ours / anchor).toFixed(2) : 'n/a');
const line = (name, ours, unit, anchor, anchor_unit, anchor_name) =>
  console.log(`${name}: ours ${fixed(ours)} ${unit}, anchor ${fixed(anchor)} ${anchor_unit} (${anchor_name}), ratio ${ratio(ours, anchor)}`);
const plain = (name, value, unit, digits = 2) => console.log(`${name}: ${fixed(value, digits)} ${unit}`);

const CLOCK_TICKS = 100; // sysconf(_SC_CLK_TCK) on Linux
function cpu_seconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // The command name may hold spaces; the fields after it are fixed.
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS; // utime, stime
}

// The CPU time of every living process under this one except the program: Chromium's browser,
// renderer, GPU and utility processes.
function browser_cpu_seconds(program_pid) {
  const parents = new Map();
  const cpu = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(entry), Number(fields[1]));
      cpu.set(Number(entry), (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS);
    } catch {
      // ended meanwhile
    }
  }
  let total = 0;
  for (const [pid, seconds] of cpu) {
    if (pid === program_pid || pid === process.pid) continue;
    for (let up = parents.get(pid); up !== undefined && up > 1; up = parents.get(up)) {
      if (up === program_pid) break;
      if (up === process.pid) {
        total += seconds;
        break;
      }
    }
  }
  return total;
}

// One test event posted as a browser would send it. The posts come from this same process as
// the pages' driver, so they go out with as little of its time as a request can take.
function post_test_event(port, body) {
  return exchange(port, `POST /api/tiktok/test HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
}

let program = null;
let browser = null;
let stopping = null;

async function stop_everything() {
  stopping ??= (async () => {
    if (browser) await browser.close().catch(() => {});
    if (program) {
      await program.stop().catch((error) => process.stderr.write(`${error.message}\n`));
      program.remove_data_dir();
    }
  })();
  return stopping;
}

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, async () => {
    // timeout(1) passes an interrupt on as well; the first one does the work.
    if (stopping) return;
    process.stderr.write(`overlays bench: ${signal}, stopping\n`);
    await stop_everything();
    process.exit(1);
  });
}
const hard_limit = setTimeout(async () => {
  process.stderr.write(`overlays bench: not done within ${HARD_LIMIT_MS} ms, stopping\n`);
  if (program?.child && !program.exit) program.child.kill('SIGKILL');
  await Promise.race([stop_everything(), sleep(5000)]);
  process.exit(1);
}, HARD_LIMIT_MS);
hard_limit.unref();

async function main() {
  program = await Program.start(args.binary);
  const pid = program.child.pid;
  if (args['pid-file']) fs.writeFileSync(args['pid-file'], `${pid}\n`);
  // Beside the pages, on threads of their own: a poller of the messages at the chat overlay's
  // cadence, the server's reply time without Chromium's own queueing (at most six connections
  // per host) or the driver's, and a thread that measures how late the machine wakes it.
  const probe_flag = new SharedArrayBuffer(4);
  const start_probe = (kind) => {
    const worker = new Worker(new URL('./probes.mjs', import.meta.url), { workerData: { kind, flag_buffer: probe_flag, port: program.port } });
    return new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
  };
  const stop_probes = () => {
    const flag = new Int32Array(probe_flag);
    Atomics.store(flag, 0, 1);
    Atomics.notify(flag, 0);
  };

  // The machine's scheduling delay before anything else runs, beside which the same probe's
  // figure during the window tells how busy the pages and the posts kept the machine.
  const idle_wake = start_probe('wake');
  await sleep(2000);
  stop_probes();
  const idle_wake_lateness = await idle_wake;
  Atomics.store(new Int32Array(probe_flag), 0, 0);

  browser = await launch_browser(args.frontend);
  const context = await browser.newContext({ viewport: { width: WIDTH, height: HEIGHT } });
  await context.addInitScript(record_frames);

  // Every API reply the pages get while recording, timed by Chromium from request start to last byte.
  let recording = false;
  const replies = [];
  // Where a reply's time went, as Chromium splits it: waiting for a connection, connecting,
  // the server's answer to its first byte, and the rest of the body.
  const phases = { queued: [], connecting: [], first_byte: [], body: [] };
  const routes = new Map();
  const slowest = [];
  let failed_requests = 0;
  context.on('requestfinished', async (request) => {
    if (!recording || !request.url().includes('/api/')) return;
    const timing = request.timing();
    const response = await request.response().catch(() => null);
    if (response && response.status() >= 400) failed_requests += 1;
    if (timing.responseEnd >= 0) {
      replies.push(timing.responseEnd);
      slowest.push({ ms: timing.responseEnd, url: new URL(request.url()).pathname + new URL(request.url()).search, first_byte: timing.responseStart - timing.requestStart, body: timing.responseEnd - timing.responseStart });
      if (timing.connectStart >= 0 && timing.connectEnd >= 0 && timing.requestStart >= 0 && timing.responseStart >= 0) {
        phases.queued.push(timing.connectStart);
        phases.connecting.push(timing.connectEnd - timing.connectStart);
        phases.first_byte.push(timing.responseStart - timing.requestStart);
        phases.body.push(timing.responseEnd - timing.responseStart);
      }
    }
    const route = new URL(request.url()).pathname;
    routes.set(route, (routes.get(route) ?? 0) + 1);
  });
  context.on('requestfailed', (request) => {
    if (recording && request.url().includes('/api/')) failed_requests += 1;
  });

  const pages = [];
  for (const address of OVERLAY_PAGES.slice(0, PAGE_COUNT)) {
    const page = await context.newPage();
    const response = await page.goto(program.origin + address, { waitUntil: 'load' });
    if (!response || response.status() !== 200) throw new Error(`${address} answered ${response?.status()}`);
    pages.push(page);
  }
  const hidden = (await Promise.all(pages.map((page) => page.evaluate(() => document.hidden)))).filter(Boolean).length;

  // A steady stream: every 10 ms the events due by then, at most MAX_IN_FLIGHT posts at once.
  const posts = [];
  let offered = 0;
  let accepted = 0;
  let refused = 0;
  let in_flight = 0;
  let behind = 0;
  const post = async (index) => {
    const target = TARGETS[index % TARGETS.length];
    const body = target === 'gift-alert' ? { target, giftName: 'Rose', giftCount: 1 + (index % 7), diamondCount: 1 } : { target, likeCount: 1 + (index % 50) };
    const started = performance.now();
    const reply = await post_test_event(program.port, JSON.stringify(body));
    if (/^HTTP\/1\.1 200 /.test(reply) && /"ok":\s*true/.test(reply.slice(reply.indexOf('\r\n\r\n')))) accepted += 1;
    else refused += 1;
    posts.push(performance.now() - started);
  };
  const send_for = async (ms) => {
    const start = performance.now();
    const pending = new Set();
    let sent = 0;
    while (performance.now() - start < ms) {
      const due = Math.floor(((performance.now() - start) / 1000) * RATE);
      while (sent < due) {
        if (in_flight >= MAX_IN_FLIGHT) {
          behind += 1;
          break;
        }
        in_flight += 1;
        offered += 1;
        const task = post(sent).finally(() => {
          in_flight -= 1;
          pending.delete(task);
        });
        pending.add(task);
        sent += 1;
      }
      await sleep(10);
    }
    await Promise.all(pending);
    return (performance.now() - start) / 1000;
  };

  // Warm-up at the same rate, then the measured window.
  await send_for(WARM_UP_MS);
  posts.length = 0;
  offered = accepted = refused = behind = 0;
  await Promise.all(pages.map((page) => page.evaluate(() => {
    window.__frames = [];
    window.__long_tasks = [];
    window.__replies = [];
    window.__recording = true;
  })));
  recording = true;
  const probes_done = Promise.all([start_probe('messages'), start_probe('wake')]);
  const cpu_before = cpu_seconds(pid);
  const browser_before = browser_cpu_seconds(pid);
  const bench_before = process.cpuUsage();
  const window_seconds = await send_for(SECONDS * 1000);
  const cpu_after = cpu_seconds(pid);
  const browser_after = browser_cpu_seconds(pid);
  const bench_cpu = process.cpuUsage(bench_before);
  recording = false;
  stop_probes();
  const [probes, wake_lateness] = await probes_done;
  const recorded = await Promise.all(pages.map((page) => page.evaluate(() => {
    window.__recording = false;
    return { frames: window.__frames, long_tasks: window.__long_tasks, replies: window.__replies };
  })));
  const frames_per_page = recorded.map((page) => page.frames);
  const long_tasks = recorded.flatMap((page) => page.long_tasks);
  const page_timed = recorded.flatMap((page) => page.replies);
  const threads = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^Threads:\s+(\d+)/m)?.[1];

  const frames = frames_per_page.flat();
  const cpu = cpu_after - cpu_before;
  console.log(`# ${pages.length} overlay pages at ${WIDTH}x${HEIGHT}, ${hidden} of them hidden; ${SECONDS} s window after ${WARM_UP_MS / 1000} s warm-up; ${RATE} events/s offered`);
  line('overlays_server_cpu_time', cpu, 's', window_seconds, 's', 'one core for the whole window');
  plain('overlays_browser_cpu_time', browser_after - browser_before, 's');
  plain('overlays_driver_cpu_time', (bench_cpu.user + bench_cpu.system) / 1e6, 's');
  line('overlays_event_rate', accepted / window_seconds, 'events/s', RATE, 'events/s', 'offered');
  plain('overlays_events_refused', refused, 'events', 0);
  plain('overlays_event_post_p50', percentile(posts, 50), 'ms');
  plain('overlays_event_post_p99', percentile(posts, 99), 'ms');
  plain('overlays_page_replies', replies.length / window_seconds, 'replies/s');
  plain('overlays_page_requests_failed', failed_requests, 'requests', 0);
  plain('overlays_page_reply_p50', percentile(replies, 50), 'ms');
  plain('overlays_page_reply_p99', percentile(replies, 99), 'ms');
  plain('overlays_page_reply_max', Math.max(...replies), 'ms');
  plain('overlays_page_timed_reply_p50', percentile(page_timed, 50), 'ms');
  plain('overlays_page_timed_reply_p99', percentile(page_timed, 99), 'ms');
  plain('overlays_probe_messages_reply_p50', percentile(probes, 50), 'ms');
  plain('overlays_probe_messages_reply_p99', percentile(probes, 99), 'ms');
  line('overlays_machine_wake_late_p99', percentile(wake_lateness, 99), 'ms', percentile(idle_wake_lateness, 99), 'ms', 'the same probe before the browser started');
  line('overlays_machine_wake_late_max', Math.max(...wake_lateness), 'ms', Math.max(...idle_wake_lateness), 'ms', 'the same probe before the browser started');
  line('overlays_frame_time_p50', percentile(frames, 50), 'ms', FRAME_ANCHOR_MS, 'ms', '60 fps');
  line('overlays_frame_time_p99', percentile(frames, 99), 'ms', FRAME_ANCHOR_MS, 'ms', '60 fps');
  line('overlays_frame_time_max', Math.max(...frames), 'ms', FRAME_ANCHOR_MS, 'ms', '60 fps');
  plain('overlays_long_tasks', long_tasks.length, 'tasks over 50 ms', 0);
  plain('overlays_long_task_time', long_tasks.reduce((sum, ms) => sum + ms, 0), 'ms');
  plain('overlays_long_task_max', Math.max(...long_tasks), 'ms');
  console.log(`# frames recorded: ${frames.length}; server threads ${threads}; frame time p50/p99/max per page:`);
  recorded.forEach(({ frames: list, long_tasks: tasks }, index) => {
    console.log(`#   ${fixed(percentile(list, 50), 1)} / ${fixed(percentile(list, 99), 1)} / ${fixed(Math.max(...list), 1)} ms, ${list.length} frames, ${tasks.length} long tasks  ${OVERLAY_PAGES[index]}`);
  });
  console.log(`# page reply phases p50 / p99 (ms): ${Object.entries(phases).map(([name, list]) => `${name} ${fixed(percentile(list, 50), 2)} / ${fixed(percentile(list, 99), 2)}`).join(', ')}`);
  slowest.sort((a, b) => b.ms - a.ms);
  for (const reply of slowest.slice(0, 8)) console.log(`#   slow reply ${fixed(reply.ms, 1)} ms (first byte ${fixed(reply.first_byte, 1)}, body ${fixed(reply.body, 1)}) ${reply.url}`);
  console.log(`# page requests by route: ${[...routes].map(([route, n]) => `${route} ${n}`).join(', ')}`);
  console.log(`# ${offered} events sent in the window (${fixed(offered / window_seconds, 1)}/s); ${behind} times the sender waited with ${MAX_IN_FLIGHT} posts in flight`);
}

let failure = null;
try {
  await main();
} catch (error) {
  failure = error;
}
await stop_everything();
if (failure) {
  process.stderr.write(`overlays bench: FAILED\n${failure.stack ?? failure.message}\n`);
  if (program?.output) process.stderr.write(`--- program output (tail) ---\n${program.output.slice(-2000)}\n`);
  process.exit(1);
}
process.exit(0);
