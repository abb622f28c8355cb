// A real browser loads a page from the overlay server; the page polls the JSON API, and a
// configuration saved by the test shows up on the page.
//
//   node browser_polling.mjs <vanto_overlay_standalone> <node_modules folder> <fixtures folder>
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

const [serverProgram, nodeModules, fixtures] = process.argv.slice(2);
const require = createRequire(path.resolve(nodeModules, 'noop.js'));
const { chromium } = require('playwright-core');

const dataDir = mkdtempSync(path.join(tmpdir(), 'overlay-e2e-data-'));
const profileDir = mkdtempSync(path.join(tmpdir(), 'overlay-e2e-profile-'));
let server;
let context;

function startServer() {
  return new Promise((resolve, reject) => {
    server = spawn(serverProgram, ['--data-dir', dataDir, '--assets', fixtures], { stdio: ['ignore', 'pipe', 'inherit'] });
    let output = '';
    server.stdout.on('data', (chunk) => {
      output += chunk;
      const match = /port (\d+)/.exec(output);
      if (match) resolve(Number(match[1]));
    });
    server.on('exit', (code) => reject(new Error(`server ended early with ${code}`)));
  });
}

async function main() {
  const port = await startServer();
  const origin = `http://127.0.0.1:${port}`;
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await context.newPage();
  await page.goto(`${origin}/poll.html`);
  await page.waitForFunction(() => document.getElementById('status').textContent === 'disconnected', null, { timeout: 15000 });
  const before = await page.textContent('#banner');
  if (before !== 'menunggu') throw new Error(`unexpected banner before the save: ${before}`);

  const text = 'Halo <b>penonton</b>';
  const saved = await fetch(`${origin}/api/overlay/config`, {
    method: 'PUT',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ sid: 'e2e', overlayId: 'banner', cfg: 'main', config: { text } }),
  });
  if (saved.status !== 200) throw new Error(`save answered ${saved.status}`);
  await page.waitForFunction((expected) => document.getElementById('banner').textContent === expected, text, { timeout: 15000 });
  const bold = await page.$('#banner b');
  if (bold) throw new Error('configuration text was rendered as HTML');
  console.log('browser saw the saved configuration');
}

let status = 0;
try {
  await main();
} catch (error) {
  console.error(error);
  status = 1;
} finally {
  if (context) await context.close().catch(() => {});
  if (server && server.exitCode === null) server.kill('SIGTERM');
  rmSync(dataDir, { recursive: true, force: true });
  rmSync(profileDir, { recursive: true, force: true });
}
process.exit(status);
