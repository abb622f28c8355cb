// A signed overlay package from a fake cloud on loopback to a Chromium page: the program
// (`vanto --headless`, with the fake cloud's address and this run's public key) syncs the
// catalogue, installs the package, and serves /overlay/package/<id> live and as a preview.
// The package is a module script in the sandboxed frame that reports what it receives. The
// dashboard's overlay list shows the package and, through "check now", drops it once it has
// left the catalogue, when saved theme references to it fall back to built-in themes. The
// dashboard's update notice comes from the fake cloud's release answer.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { DEFAULT_SID, Suite, eventually, expect_equal, expect_true, texts } from './harness.mjs';

const PACKAGE_ID = 'e2e-glow';
const VERSION = '1.0.0';
const THEME_REF = `remote-theme:${PACKAGE_ID}@${VERSION}`;
const RELEASE = { latestVersion: '0.2.0', downloadUrl: 'https://downloads.example.invalid/vanto-0.2.0.exe' };

const INDEX_HTML = `<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="js/app.js"></script></head><body><pre id="out">waiting</pre></body></html>`;

function app_js(elsewhere) {
  return `const state = { mode: null, joins: [], blocked: null, card: null };
const out = document.getElementById('out');
const show = () => { out.textContent = JSON.stringify(state); };
async function start(init) {
  state.mode = init.runtimeMode;
  state.card = init.welcomeCard && init.welcomeCard.kind;
  show();
  try { await fetch(${JSON.stringify(elsewhere)}); state.blocked = false; } catch (error) { state.blocked = true; }
  show();
  if (init.eventTransport.mode !== 'poll') return;
  let since = init.eventTransport.since;
  setInterval(async () => {
    const reply = await (await fetch('/api/tiktok/joins?since=' + since)).json();
    for (const join of reply.joins || []) { state.joins.push('live'); since = Math.max(since, join.seq || since); }
    show();
  }, 300);
}
window.addEventListener('message', (event) => {
  const data = event.data || {};
  if (data.type === 'vanto:init') start(data.payload);
  if (data.type === 'vanto:join') { state.joins.push(data.payload.displayName); show(); }
  if (data.type === 'vanto:error') { state.mode = 'error: ' + data.error; show(); }
});
parent.postMessage({ type: 'vanto:ready' }, '*');
`;
}

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

/** A zip written by python's zipfile from { path: text }. */
function make_zip(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vanto-e2e-zip-'));
  const listing = path.join(dir, 'files.json');
  fs.writeFileSync(listing, JSON.stringify(files));
  const out = path.join(dir, 'package.zip');
  execFileSync('python3', ['-c', `import json, sys, zipfile
files = json.load(open(sys.argv[1]))
with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:
    for name, text in files.items():
        z.writestr(name, text)`, listing, out]);
  const bytes = fs.readFileSync(out);
  fs.rmSync(dir, { recursive: true, force: true });
  return bytes;
}

// The fake cloud: the catalogue and the archive, on a port of its own.
const keys = crypto.generateKeyPairSync('ed25519');
const public_hex = keys.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex');
let catalogue = { catalogVersion: 'e2e-1', packages: [] };
let archive = Buffer.alloc(0);
let elsewhere_hits = 0;
const cloud = http.createServer((request, response) => {
  if (request.url.startsWith('/api/releases/latest?')) {
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify(RELEASE));
  } else if (request.url === '/api/overlay-packages/catalog') {
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify(catalogue));
  } else if (request.url === `/files/${PACKAGE_ID}.zip`) {
    response.writeHead(200, { 'content-type': 'application/zip' });
    response.end(archive);
  } else if (request.url === '/elsewhere') {
    // Readable from any origin: only the package's content policy can keep the frame out.
    elsewhere_hits += 1;
    response.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
    response.end('{}');
  } else {
    response.writeHead(404);
    response.end();
  }
});
await new Promise((resolve) => cloud.listen(0, '127.0.0.1', resolve));
const cloud_origin = `http://127.0.0.1:${cloud.address().port}`;

function publish() {
  const files = { 'index.html': INDEX_HTML, 'js/app.js': app_js(`${cloud_origin}/elsewhere`) };
  archive = make_zip(files);
  const manifest = {
    v: 1,
    packageId: PACKAGE_ID,
    version: VERSION,
    displayName: 'E2E Glow',
    runtime: { apiVersion: 'overlay-runtime-v1' },
    integrity: { zipSha256: sha256(archive) },
    files: Object.entries(files).map(([name, text]) => ({ path: name, sha256: sha256(Buffer.from(text)) })),
  };
  const signed = JSON.stringify(manifest);
  const signature = crypto.sign(null, Buffer.from(signed), keys.privateKey).toString('hex');
  catalogue = {
    catalogVersion: 'e2e-1',
    packages: [{ manifest: { signed, signature, signatureAlg: 'ed25519' }, downloadUrl: `/files/${PACKAGE_ID}.zip` }],
  };
}

async function package_state(page) {
  const frame = await eventually('the package frame', async () => page.frames().find((candidate) => candidate.url().includes('/api/overlay-packages/assets/')));
  return eventually('the package to report', async () => {
    const text = await frame.textContent('#out');
    return text && text !== 'waiting' ? JSON.parse(text) : null;
  });
}

try {
  await Suite.run(
    'packages',
    async (suite, program, browser) => {
      publish();
      const context = await browser.newContext({ viewport: { width: 640, height: 360 } });

      await suite.step('a forced sync installs the signed package', async () => {
        const result = await program.api('POST', '/api/overlay-packages/sync', { force: true });
        expect_equal([result.source, result.installed_count, result.error_count], ['remote', 1, 0], 'sync result');
        const listed = await program.api('GET', '/api/overlay-packages/catalog');
        expect_equal(listed.packages.map((record) => record.packageId), [PACKAGE_ID], 'catalogue');
      });

      await suite.step('the live page hands the package its configuration and live joins', async () => {
        const page = await suite.open_page(context, `${program.origin}/overlay/package/${PACKAGE_ID}`, 'live');
        const first = await eventually('the live runtime mode', async () => {
          const state = await package_state(page);
          return state.mode && state.blocked !== null ? state : null;
        });
        expect_equal([first.mode, first.card, first.blocked], ['overlay', 'welcome-card-template', true], 'live package state');
        expect_equal(elsewhere_hits, 0, 'requests that reached another origin');
        await program.test_event('join-info');
        await eventually('a polled live join', async () => (await package_state(page)).joins.includes('live'), { timeout: 10_000 });
        await suite.shoot(page, 'live', { backdrop: true });
      });

      await suite.step('the preview page feeds demo joins', async () => {
        const page = await suite.open_page(context, `${program.origin}/overlay/package/${PACKAGE_ID}?preview=1`, 'preview');
        const state = await eventually('two demo joins', async () => {
          const current = await package_state(page);
          return current.joins.length >= 2 ? current : null;
        }, { timeout: 10_000 });
        expect_equal([state.mode, state.joins.slice(0, 2)], ['preview', ['Mika', 'Raka']], 'preview package state');
        await suite.shoot(page, 'preview', { backdrop: true });
      });

      let list;
      await suite.step('the overlay list shows the installed package with its addresses and the update notice', async () => {
        list = await suite.open_page(context, `${program.origin}/overlays`, 'overlay-list');
        const row = `.package-row[data-package-id="${PACKAGE_ID}"]`;
        await eventually('the package row', async () => (await list.$(row)) !== null);
        expect_equal(await texts(list, `${row} code.address`), [`${program.origin}/overlay/package/${PACKAGE_ID}`], 'package address');
        expect_equal(await list.getAttribute(`${row} a`, 'href'), `${program.origin}/overlay/package/${PACKAGE_ID}?preview=1`, 'preview link');
        expect_true((await texts(list, `${row} strong`))[0].startsWith('E2E Glow'), 'the display name');
        const notice = await eventually('the update notice', async () => (await texts(list, '.update-button'))[0]);
        expect_true(notice.includes(RELEASE.latestVersion), `the notice to name ${RELEASE.latestVersion}: ${notice}`);
        // At 640 px, with the package row and the update notice in place, the page fits its width.
        const sizes = await list.evaluate(() => {
          const root = document.scrollingElement;
          const beyond = [...document.querySelectorAll('body *')]
            .filter((element) => element.getBoundingClientRect().right > root.clientWidth + 0.5)
            .slice(0, 5)
            .map((element) => `${element.tagName.toLowerCase()}.${String(element.className).trim().split(/\s+/).join('.')}`);
          return { scroll: root.scrollWidth, client: root.clientWidth, beyond };
        });
        expect_true(
          sizes.scroll <= sizes.client,
          `no sideways scroll on /overlays at 640 px: scrollWidth ${sizes.scroll} > clientWidth ${sizes.client}, past the edge: ${sizes.beyond.join(', ')}`,
        );
        await list.locator('.package-list').scrollIntoViewIfNeeded();
        await suite.shoot(list, 'overlay-list');
      });

      await suite.step('"check now" drops a package that left the catalogue and saved references fall back', async () => {
        const state = await program.state();
        await program.save_state({ ...state, giftAlertOverlay: { themeId: THEME_REF }, joinOverlay: { id: 'join-main', templateId: THEME_REF } });
        const config = await program.api('PUT', '/api/overlay/config', {
          sid: DEFAULT_SID,
          overlayId: 'gift-alert-main',
          cfg: 'cfg_e2e',
          config: { themeId: THEME_REF },
        });
        expect_equal(config.ok, true, 'overlay configuration saved');

        catalogue = { catalogVersion: 'e2e-2', packages: [] };
        await list.click('button.check-now');
        const summary = await eventually('the check summary', async () => (await texts(list, '.check-summary'))[0]);
        expect_true(summary.startsWith('Katalog diperiksa · 0'), `a checked catalogue without packages: ${summary}`);
        await eventually('the package row to go', async () => (await list.$('.package-row')) === null);

        const response = await fetch(`${program.origin}/overlay/package/${PACKAGE_ID}`);
        expect_equal(response.status, 404, 'page status');
        expect_true(!fs.existsSync(path.join(program.data_dir, 'cache', 'overlay-packages', PACKAGE_ID, VERSION)), 'the install folder to be removed');
        const repaired = await program.state();
        expect_equal([repaired.giftAlertOverlay, repaired.joinOverlay], [{ themeId: 'premium-neon-banner' }, { id: 'join-main', templateId: 'glass' }], 'saved overlays');
        const stored = await program.api('GET', `/api/overlay/config?sid=${DEFAULT_SID}&overlayId=gift-alert-main&cfg=cfg_e2e`);
        expect_equal(stored.config, { themeId: 'premium-neon-banner' }, 'stored overlay configuration');
        await list.locator('.package-list').scrollIntoViewIfNeeded();
        await suite.shoot(list, 'overlay-list-after-check');
      });

      await suite.step('the sync route answers an unchanged catalogue', async () => {
        const result = await program.api('POST', '/api/overlay-packages/sync', { force: true });
        expect_equal([result.source, result.package_count, result.changed], ['remote', 0, false], 'sync result');
      });
    },
    { env: { VANTO_CLOUD_BASE_URL: cloud_origin, VANTO_PACKAGE_PUBLIC_KEY: public_hex } },
  );
} finally {
  cloud.close();
}
