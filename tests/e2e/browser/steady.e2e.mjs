// The application pages on a fresh data folder, as a new streamer first sees them: each must
// hold still while its data and the package list arrive (cumulative layout shift under 0.05),
// log no console error and make no request that fails. The cloud is left at its compiled-in
// placeholder address, so the update check and the package sync must answer as a healthy start.
import { DEFAULT_SID, Suite, expect_equal, expect_true, scaled, sleep } from './harness.mjs';

const PAGES = [
  ['dashboard', '/tiktok'],
  ['studio', '/dashboard/studio'],
  ['overlay-asset', '/dashboard'],
  ['overlay-list', '/overlays'],
  ['dock-control', '/dock-control'],
  ['dock-dialog', '/dock-dialog'],
  ['dock-chat', '/overlay/dock/chat'],
];

// The dashboard window and the phone-sized view that Lighthouse emulates lay the pages out
// differently; both must hold still.
const VIEWPORTS = [
  ['wide', { width: 1280, height: 860 }],
  ['narrow', { width: 412, height: 823 }],
];

const CLS_LIMIT = 0.05;
// Long enough for every first request of a page (state, status, catalogue, update check) to be
// answered and drawn; the pollers keep going, so the network never falls quiet by itself.
const SETTLE_MS = 3000;

// Every layout shift from the first paint on, summed over the whole visit: stricter than the
// largest session window that the CLS metric takes.
function watch_layout_shifts() {
  window.__layout_shifts = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      if (entry.hadRecentInput) continue;
      const sources = (entry.sources ?? []).map((source) => {
        const node = source.node;
        const name = node ? `${node.nodeName.toLowerCase()}${node.className && typeof node.className === 'string' ? `.${node.className.trim().split(/\s+/).join('.')}` : ''}` : '?';
        return `${name} ${Math.round(source.previousRect.y)}→${Math.round(source.currentRect.y)} h${Math.round(source.previousRect.height)}→${Math.round(source.currentRect.height)}`;
      });
      window.__layout_shifts.push({ value: entry.value, at: Math.round(entry.startTime), sources });
    }
  }).observe({ type: 'layout-shift', buffered: true });
}

Suite.run('steady', async (suite, program, browser) => {
  await suite.step('the update check and the package sync answer a healthy start without a cloud', async () => {
    const update = await program.api('GET', '/api/releases/latest?currentVersion=0.1.15');
    expect_equal([update.source, update.updateAvailable, update.currentVersion], ['not-configured', false, '0.1.15'], 'update check reply');
    const sync = await program.api('POST', '/api/overlay-packages/sync', { force: true });
    expect_equal([sync.checked, sync.package_count], [false, 0], 'package sync reply');
    expect_true(['not-configured', 'no-package-pubkey'].includes(sync.source), `a package sync that stays home, got ${sync.source}`);
  });

  for (const [view, viewport] of VIEWPORTS) {
    for (const [label, route] of PAGES) {
      await suite.step(`${label} (${view}) holds still, logs no error and has no failed request`, async () => {
        // A fresh context per page: nothing cached, no storage left by the page before.
        const context = await browser.newContext({ viewport });
        await context.addInitScript(watch_layout_shifts);
        const problems = [];
        const page = await context.newPage();
        page.on('console', (message) => {
          if (message.type() === 'error') problems.push(`console error: ${message.text()} (${message.location()?.url ?? ''})`);
        });
        page.on('requestfailed', (request) => problems.push(`request failed: ${request.method()} ${request.url()} ${request.failure()?.errorText ?? ''}`));
        page.on('response', (response) => {
          if (response.status() >= 400) problems.push(`request answered ${response.status()}: ${response.request().method()} ${response.url()}`);
        });
        page.on('pageerror', (error) => problems.push(`script error: ${error.message}`));
        try {
          const response = await page.goto(program.origin + route, { waitUntil: 'load' });
          expect_equal(response?.status(), 200, `status of ${route}`);
          await sleep(SETTLE_MS);
          const shifts = await page.evaluate(() => window.__layout_shifts);
          const total = shifts.reduce((sum, shift) => sum + shift.value, 0);
          await suite.shoot(page, `${label}-${view}`);
          suite.log(`${route} ${view}: layout shift ${total.toFixed(4)} over ${shifts.length} shift(s)`);
          expect_true(
            total < CLS_LIMIT,
            `cumulative layout shift under ${CLS_LIMIT} on ${route}, got ${total.toFixed(4)}:\n    ${shifts
              .map((shift) => `${shift.value.toFixed(4)} at ${shift.at} ms: ${shift.sources.join('; ')}`)
              .join('\n    ')}`,
          );
          expect_true(problems.length === 0, `a quiet start of ${route}, got:\n    ${problems.join('\n    ')}`);
        } finally {
          await context.close();
        }
      });
    }
  }

  // Checked after the fresh-start pages above, which expect an empty dashboard document.
  await suite.step('the overlay list does not scroll sideways at 640 px, in either language, with a static overlay and a preview open', async () => {
    const state = await program.api('GET', `/api/state?sid=${DEFAULT_SID}`);
    // One unbroken name, as a file name often is: it must wrap inside its row, not widen the page.
    const name = 'overlay_statis_dengan_nama_berkas_yang_sangat_panjang_sekali.png';
    await program.api('PUT', `/api/state?sid=${DEFAULT_SID}`, {
      ...state,
      staticOverlay: { items: [{ id: 'static-wide', name, sourcePath: '', fileName: '', x: 0, y: 0, width: 1080, opacity: 1 }] },
    });
    for (const lang of ['id', 'en']) {
      const context = await browser.newContext({ viewport: { width: 640, height: 800 } });
      await context.addInitScript((chosen) => localStorage.setItem('vanto.lang', chosen), lang);
      try {
        const page = await context.newPage();
        await page.goto(`${program.origin}/overlays`, { waitUntil: 'load' });
        await page.locator('.overlay-row', { hasText: name }).waitFor({ timeout: scaled(10_000) });
        await page.locator('.overlay-row button[aria-expanded]').first().click();
        await page.locator('.overlay-row .preview').first().waitFor({ timeout: scaled(10_000) });
        await sleep(500);
        const sizes = await page.evaluate(() => {
          const root = document.scrollingElement;
          const beyond = [...document.querySelectorAll('body *')]
            .filter((element) => element.getBoundingClientRect().right > root.clientWidth + 0.5)
            .slice(0, 5)
            .map((element) => `${element.tagName.toLowerCase()}.${String(element.className).trim().split(/\s+/).join('.')}`);
          return { scroll: root.scrollWidth, client: root.clientWidth, beyond };
        });
        await suite.shoot(page, `overlay-list-640-${lang}`);
        expect_true(
          sizes.scroll <= sizes.client,
          `no sideways scroll on /overlays at 640 px (${lang}): scrollWidth ${sizes.scroll} > clientWidth ${sizes.client}, past the edge: ${sizes.beyond.join(', ')}`,
        );
      } finally {
        await context.close();
      }
    }
  });
});
