// Pages that settle on what is stored, in headless Chromium against `vanto --headless`: an overlay
// whose first reads of its settings fail (a busy program's 503, a refused connection) reads again
// until it has them, draws nothing but its saved text meanwhile, and still shows an alert that
// came while it waited; a dashboard page whose change to a gift rule removed on another page was
// dropped says so instead of "Tersimpan" and shows the stored rules, and a page that comes back
// to the front shows the rules another page added, without a reload.
import { DEFAULT_SID, Suite, eventually, expect_equal, expect_true, text_of } from './harness.mjs';

const SAVED_TEXT = 'teks tersimpan dari dashboard';
const CONFIG_TEXT = 'teks dari konfigurasi bernama';
const DEFAULT_TEXT = 'mulai mengikuti!';
const BUSY = { status: 503, contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'overlay-server-busy' }) };

// Records every alert line that ever shows, and whether anything was drawn before the first card.
function record_lines() {
  window.__lines = [];
  const scan = () => {
    for (const line of document.querySelectorAll('.alert-line')) {
      const text = line.textContent.replace(/\s+/g, ' ').trim();
      if (!window.__lines.includes(text)) window.__lines.push(text);
    }
  };
  new MutationObserver(scan).observe(document, { childList: true, subtree: true, characterData: true });
}

/**
 * Answers the page's first reads of a route as `failures` says (a reply to fulfil, or 'refused'),
 * each in turn, then lets the reads through; `before_last` runs before the last failure answers.
 */
async function fail_first_reads(page, pattern, failures, before_last = async () => {}) {
  const reads = { count: 0 };
  await page.route(pattern, async (route) => {
    if (route.request().method() !== 'GET') return route.fallback();
    reads.count += 1;
    const failure = failures[reads.count - 1];
    if (failure === undefined) return route.fallback();
    if (reads.count === failures.length) await before_last();
    if (failure === 'refused') return route.abort('connectionrefused');
    return route.fulfill(failure);
  });
  return reads;
}

Suite.run('settle', async (suite, program, browser) => {
  const origin = program.origin;

  await suite.step('the follow alert and its named configuration are stored', async () => {
    await program.save_state({ followerAlertOverlay: { messageText: SAVED_TEXT, displaySeconds: 30, sound: false } });
    const reply = await program.api('PUT', '/api/overlay/config', { sid: DEFAULT_SID, overlayId: 'follow-alert', cfg: 'uji', config: { messageText: CONFIG_TEXT } });
    expect_true(reply.ok === true, `the named configuration is stored: ${JSON.stringify(reply)}`);
  });

  await suite.step('an overlay whose first reads of the document fail reads again, draws nothing meanwhile, and shows its saved text with the alert that came while it waited', async () => {
    const context = await browser.newContext({ viewport: { width: 540, height: 960 } });
    await context.addInitScript(record_lines);
    const page = await context.newPage();
    page.on('pageerror', (error) => suite.page_errors.push(`follow-alert: ${error.message}`));
    suite.pages.push({ page, label: 'follow-alert-waits' });
    const marks = { done: 0 };
    page.on('requestfinished', (request) => {
      if (new URL(request.url()).pathname === '/api/tiktok/events') marks.done += 1;
    });
    let drawn_while_waiting = null;
    const reads = await fail_first_reads(page, '**/api/state?*', [BUSY, 'refused', BUSY], async () => {
      // The overlay began to wait at its first failure and asked where the feed stood: a follow
      // that comes now, before its settings, is one it must still show.
      await eventually('the feed mark read', async () => marks.done > 0);
      await program.test_event('follow-alert');
      drawn_while_waiting = await page.evaluate(() => document.getElementById('app')?.childElementCount ?? -1);
    });
    await page.goto(`${origin}/overlay/follow/alert?sid=${DEFAULT_SID}`, { waitUntil: 'load' });
    await eventually('the follow card with the saved text', async () => (await text_of(page, '.alert-line')) === SAVED_TEXT, { timeout: 20_000 });
    expect_equal(reads.count, 4, 'reads of the document: three failed, the fourth answered');
    expect_equal(drawn_while_waiting, 0, 'what the stage drew while the settings were missing');
    expect_equal(await page.evaluate(() => window.__lines), [SAVED_TEXT], 'every alert line the page ever showed');
    await suite.shoot(page, 'follow-alert-after-failed-reads', { backdrop: true });
    await context.close();
  });

  await suite.step('an overlay whose first reads of its named configuration fail reads again and shows the configured text', async () => {
    const context = await browser.newContext({ viewport: { width: 540, height: 960 } });
    await context.addInitScript(record_lines);
    const page = await context.newPage();
    page.on('pageerror', (error) => suite.page_errors.push(`follow-alert-cfg: ${error.message}`));
    suite.pages.push({ page, label: 'follow-alert-cfg' });
    const reads = await fail_first_reads(page, '**/api/overlay/config?*', ['refused', BUSY]);
    await page.goto(`${origin}/overlay/follow/alert?sid=${DEFAULT_SID}&cfg=uji`, { waitUntil: 'load' });
    await eventually('the configuration read', async () => reads.count === 3, { timeout: 20_000 });
    // Its first feed read is history: the follow sent now is the one it shows.
    await eventually('the page polls its feed', async () =>
      page.evaluate(() => performance.getEntriesByType('resource').some((entry) => entry.name.includes('/api/tiktok/messages'))),
    );
    await program.test_event('follow-alert');
    await eventually('the follow card with the configured text', async () => (await text_of(page, '.alert-line')) === CONFIG_TEXT, { timeout: 20_000 });
    expect_true(!(await page.evaluate(() => window.__lines)).includes(DEFAULT_TEXT), 'the default text never showed');
    await context.close();
  });

  // Page A removes the gift rule Doughnut; page B, never reloaded, added two rules before and now
  // changes Doughnut's "% per koin": the program drops that change, and B must say so.
  const rose = { id: 'left-rose', giftId: '', giftName: 'Mawar', side: 'left', percentPerCoin: 1, fixedPercent: 0, maxGainPercent: 12 };
  const doughnut = { id: 'right-doughnut', giftId: '', giftName: 'Doughnut', side: 'right', percentPerCoin: 1, fixedPercent: 0, maxGainPercent: 12 };
  const stored_rules = async () => ((await program.state()).gameInteractiveOverlay?.giftRules ?? []).map((rule) => rule.id);
  const rule_count = (page) => page.$$eval('.gift-rule', (rules) => rules.length);
  // The rule whose gift field holds `name` (a field's value is no attribute a selector can match).
  const rule_index = (page, name) =>
    page.$$eval('.gift-rule', (rules, wanted) => rules.findIndex((rule) => [...rule.querySelectorAll('input')].some((input) => input.value === wanted)), name);
  const rule_of = async (page, name) => {
    const index = await rule_index(page, name);
    if (index < 0) throw new Error(`no rule "${name}" on the page`);
    return page.locator('.gift-rule').nth(index);
  };

  await suite.step('a change of a gift rule removed on another page is not shown as "Tersimpan": the page says so and shows the stored rules', async () => {
    await program.save_state({ gameInteractiveOverlay: { giftRules: [rose, doughnut] } });
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const open = async (label) => {
      const page = await suite.open_page(context, `${origin}/dashboard`, label);
      await page.click('.asset-item:text-is("Game gift battle")');
      await eventually(`${label} shows both rules`, async () => (await rule_count(page)) === 2);
      return page;
    };
    const a = await open('rules-a');
    const b = await open('rules-b');
    await b.click('button:text-is("Tambah aturan")');
    await b.click('button:text-is("Tambah aturan")');
    await eventually('the two rules B added are stored', async () => (await stored_rules()).length === 4);
    await eventually('B says "Tersimpan"', async () => (await text_of(b, '.save-flag')) === 'Tersimpan');
    await (await rule_of(a, 'Doughnut')).locator('button:text-is("Hapus")').click();
    await eventually('Doughnut removed as A stored it', async () => !(await stored_rules()).includes('right-doughnut'));
    expect_equal(await stored_rules(), ['left-rose', 'rule-3', 'rule-4'], 'the stored rules');
    await (await rule_of(b, 'Doughnut')).locator('label:has-text("% per koin") input').fill('3');
    await eventually('B says its change was dropped', async () => (await text_of(b, '.save-flag')) === 'Item ini sudah dihapus di halaman lain; perubahannya tidak disimpan.', {
      timeout: 15_000,
    });
    await b.locator('.save-flag').scrollIntoViewIfNeeded();
    await suite.shoot(b, 'dropped-change');
    await eventually('B shows the stored rules, without Doughnut', async () => (await rule_count(b)) === 3 && (await rule_index(b, 'Doughnut')) < 0);
    expect_equal(await stored_rules(), ['left-rose', 'rule-3', 'rule-4'], 'the stored rules after B');
    expect_equal((await program.state()).gameInteractiveOverlay.giftRules[0].percentPerCoin, 1, "Mawar's % per koin");
    // A comes back to the front with nothing waiting: the rules B added show without a reload.
    expect_equal(await rule_count(a), 1, 'the rules A shows before it comes back to the front');
    await a.bringToFront();
    await a.evaluate(() => window.dispatchEvent(new Event('focus')));
    await eventually('A shows the rules B added', async () => (await rule_count(a)) === 3);
    // A later change on B is stored and says so again.
    await b.locator('.gift-rule').last().locator('label:has-text("% per koin") input').fill('2');
    await eventually('B says "Tersimpan" for its next change', async () => (await text_of(b, '.save-flag')) === 'Tersimpan', { timeout: 15_000 });
    expect_equal((await program.state()).gameInteractiveOverlay.giftRules.at(-1).percentPerCoin, 2, 'the last rule as B changed it');
    await context.close();
  });
});
