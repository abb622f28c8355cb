// Lighthouse over the application pages of a built program: `vanto --headless` on a temporary
// data folder and a free port, the pinned Lighthouse of frontend/node_modules in the system
// Chromium, one line per page and category in the benchmark format. Fails when any score is
// under the target, after printing them all.
//
//   node scripts/run-lighthouse.mjs <build folder>
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const LIGHTHOUSE = path.join(ROOT, 'frontend/node_modules/.bin/lighthouse');
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = '--headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update --disable-sync --no-first-run';
const CATEGORIES = ['performance', 'accessibility', 'best-practices'];
const TARGET = 0.95;
const START_LIMIT_MS = 60_000;

// The pages a streamer works in; overlays for broadcasting software are not among them.
const PAGES = [
  ['tiktok', '/tiktok'],
  ['studio', '/dashboard/studio'],
  ['overlay_asset', '/dashboard'],
  ['overlays', '/overlays'],
  ['dock_control', '/dock-control'],
  ['dock_dialog', '/dock-dialog'],
  ['dock_chat', '/overlay/dock/chat'],
];

function free_port() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function start_program(binary, data_dir) {
  const port = await free_port();
  const origin = `http://127.0.0.1:${port}`;
  const env = { ...process.env, VANTO_APP_DATA_DIR: data_dir, VANTO_OVERLAY_PORT: String(port) };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.VANTO_REMOTE_CONFIG_URL;
  const child = spawn(binary, ['--headless'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the program did not start within ${START_LIMIT_MS} ms\n${output}`)), START_LIMIT_MS);
    child.stdout.on('data', (chunk) => {
      output += chunk.toString();
      if (output.includes(`Overlay server listening on ${origin}/`)) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.stderr.on('data', (chunk) => (output += chunk.toString()));
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the program ended during start-up (code ${code})\n${output}`));
    });
  });
  return { child, origin };
}

function audit(url, report_path) {
  const run = spawnSync(
    LIGHTHOUSE,
    [url, '--quiet', '--output=json', `--output-path=${report_path}`, `--only-categories=${CATEGORIES.join(',')}`, `--chrome-flags=${CHROMIUM_FLAGS}`],
    { env: { ...process.env, CHROME_PATH: CHROMIUM }, encoding: 'utf8', timeout: 180_000 },
  );
  if (run.status !== 0) throw new Error(`lighthouse failed on ${url}: ${run.stderr || run.error?.message}`);
  return JSON.parse(fs.readFileSync(report_path, 'utf8'));
}

// The audits that cost points, so that a low score says where to look.
function findings(report, category) {
  return report.categories[category].auditRefs
    .filter((ref) => ref.weight > 0)
    .map((ref) => report.audits[ref.id])
    .filter((item) => item.score !== null && item.score < 0.9)
    .map((item) => `${item.id}${item.displayValue ? ` (${item.displayValue})` : ''}`);
}

async function main() {
  const build = process.argv[2];
  if (!build) throw new Error('usage: node scripts/run-lighthouse.mjs <build folder>');
  const binary = path.resolve(build, 'src/app/vanto');
  if (!fs.existsSync(binary)) throw new Error(`the program is not built: ${binary}`);
  if (!fs.existsSync(LIGHTHOUSE)) throw new Error(`Lighthouse is not installed: run npm ci in frontend/`);
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing (Debian package chromium)`);

  const data_dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vanto-lighthouse-'));
  const { child, origin } = await start_program(binary, data_dir);
  let below = 0;
  try {
    for (const [name, route] of PAGES) {
      const report = audit(origin + route, path.join(data_dir, `${name}.report.json`));
      for (const category of CATEGORIES) {
        const score = report.categories[category].score ?? 0;
        const label = `lighthouse_${name}_${category.replace('-', '_')}`;
        console.log(`${label}: ours ${score.toFixed(2)} score, anchor ${TARGET.toFixed(2)} score (target), ratio ${(score / TARGET).toFixed(3)}`);
        if (score < TARGET) {
          below += 1;
          console.log(`  below target on ${route}: ${findings(report, category).join(', ') || 'no single audit'}`);
        }
      }
    }
  } finally {
    child.kill('SIGTERM');
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    fs.rmSync(data_dir, { recursive: true, force: true });
  }
  if (below > 0) {
    console.error(`${below} score(s) under ${TARGET}`);
    process.exit(1);
  }
}

main().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
