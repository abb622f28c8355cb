// Automation rules that drive OBS, in headless Chromium against a local obs-websocket 5 fake: the
// dashboard page (with a stand-in for the shell's bridge that pushes live events) identifies with
// the password's challenge, sends a rule's requests for a pushed gift, sets a source back after
// the toggle duration, notes a rule skipped once while OBS is away, says that it is retrying
// while OBS is away and that it has reconnected when OBS is back, and its connection test says
// why OBS refuses (wrong password, protocol) or cannot be reached.
import { FakeObs, OBS_VERSION, OBS_WEBSOCKET_VERSION } from './fake-obs.mjs';
import { Suite, apply_state_patch, eventually, expect_equal, expect_true, free_port, sleep, texts } from './harness.mjs';

const PASSWORD = 'rahasia-obs-7f3';
const SKIPPED = 'OBS belum terhubung, aksi dilewati';

/** The shell's bridge as the page sees it, answering from one dashboard document held in the page. */
function install_bridge({ server, document_value }) {
  window.__handlers = {};
  window.__saved = [];
  window.__document = document_value;
  window.vanto = {
    invoke(name, args) {
      if (name === 'get_local_domain_status') return Promise.resolve({ active: false, origin: '', fallbackOrigin: server });
      if (name === 'get_app_state') return Promise.resolve(window.__document);
      if (name === 'patch_app_state') {
        window.__document = window.__apply_state_patch(window.__document, args.patch);
        window.__saved.push(JSON.parse(JSON.stringify(window.__document)));
        return Promise.resolve({ ok: true, stored: true, kept: false });
      }
      return Promise.resolve(null);
    },
    on(event, handler) {
      (window.__handlers[event] ??= []).push(handler);
      return () => {};
    },
  };
  window.__emit = (event, payload) => (window.__handlers[event] ?? []).forEach((handler) => handler(payload));
}

const gift = (name, count = 1) => ({ eventType: 'gift', username: 'fan', message: `mengirim ${name}`, actions: { giftName: name, giftCount: count } });

Suite.run('obs', async (suite, program, browser) => {
  const frontend = suite.args.frontend;
  let fake = await FakeObs.start(frontend, { password: PASSWORD });
  const obs_port = fake.port;
  const rules = [
    { id: 'rose-scene', enabled: true, trigger: 'gift', match: 'Rose', threshold: 1, action: 'obs-scene', obs_scene: 'Gift' },
    {
      id: 'any-confetti',
      enabled: true,
      trigger: 'gift',
      match: '',
      threshold: 1,
      action: 'obs-source',
      obs_scene: 'Main',
      obs_source: 'Confetti',
      obs_visible: true,
      toggle: true,
      duration_ms: 400,
    },
  ];
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const console_lines = [];
  await context.addInitScript({ content: `window.__apply_state_patch = ${apply_state_patch.toString()};` });
  await context.addInitScript(install_bridge, { server: program.origin, document_value: { automation: { rules, obs: { address: fake.address, password: PASSWORD } } } });
  let page;

  try {
    await suite.step('the page identifies with the answer to the password challenge and asks for nothing it does not need', async () => {
      page = await suite.open_page(context, `${program.origin}/dashboard`, 'dashboard-obs');
      page.on('console', (message) => console_lines.push(message.text()));
      await eventually('an Identify', async () => fake.identifies.length > 0);
      expect_equal(fake.identifies, [{ rpcVersion: 1, authenticated: true, eventSubscriptions: 0 }], 'identifies');
      await eventually('the version request of a connected page', async () => fake.request_types().includes('GetVersion'));
    });

    await suite.step('a pushed gift switches the scene and shows a source that goes back after the toggle duration', async () => {
      await eventually('listeners for pushed events', async () => page.evaluate(() => (window.__handlers['vanto:tiktok-message'] ?? []).length > 0));
      fake.requests.length = 0;
      await page.evaluate((payload) => window.__emit('vanto:tiktok-message', payload), gift('Rose'));
      await eventually('four requests', async () => fake.requests.length >= 4);
      const sent = fake.requests.map(({ requestType, requestData }) => [requestType, requestData]);
      expect_equal(
        sent.filter(([type]) => type === 'SetCurrentProgramScene'),
        [['SetCurrentProgramScene', { sceneName: 'Gift' }]],
        'scene switch',
      );
      expect_equal(
        sent.filter(([type]) => type !== 'SetCurrentProgramScene'),
        [
          ['GetSceneItemId', { sceneName: 'Main', sourceName: 'Confetti' }],
          ['SetSceneItemEnabled', { sceneName: 'Main', sceneItemId: 2, sceneItemEnabled: true }],
          ['SetSceneItemEnabled', { sceneName: 'Main', sceneItemId: 2, sceneItemEnabled: false }],
        ],
        'source shown, then hidden again',
      );
      const [shown, hidden] = fake.requests.filter((request) => request.requestType === 'SetSceneItemEnabled');
      expect_true(hidden.at - shown.at >= 390, `the source set back after the rule's 400 ms, got ${hidden.at - shown.at} ms`);
      // Another gift fires only the rule without a name.
      fake.requests.length = 0;
      await page.evaluate((payload) => window.__emit('vanto:tiktok-message', payload), gift('Galaxy'));
      await eventually('the source rule alone', async () => fake.request_types().filter((type) => type === 'SetSceneItemEnabled').length === 2);
      expect_true(!fake.request_types().includes('SetCurrentProgramScene'), 'no scene switch for another gift');
    });

    await suite.step('the Otomasi section shows the connection, lists OBS scenes and sources, and never shows the password', async () => {
      await page.click('.asset-item:text-is("Otomasi")');
      await eventually('the connected state with versions', async () =>
        (await page.textContent('.obs-link-status')) === `Terhubung ke OBS (OBS ${OBS_VERSION}, obs-websocket ${OBS_WEBSOCKET_VERSION})`);
      // The stored address is the field's value, drawn as the page's text is and not in the
      // placeholder's grey, so that nobody takes it for a hint and types it again.
      const address = page.locator('input[name="obs-address"]');
      expect_equal(await address.inputValue(), fake.address, 'the address field of a stored address');
      const colours = await address.evaluate((input) => ({
        value: getComputedStyle(input).color,
        placeholder: getComputedStyle(input, '::placeholder').color,
        text: getComputedStyle(document.body).color,
      }));
      expect_equal(colours.value, colours.text, 'the colour of the stored address');
      expect_true(colours.placeholder !== colours.text, `a placeholder apart from a value: ${JSON.stringify(colours)}`);
      const field = await page.$('input[name="obs-password"]');
      expect_equal(await field.getAttribute('type'), 'password', 'password field type');
      expect_equal(await field.inputValue(), '', 'password field of a stored password');
      expect_true((await page.textContent('.obs-password-state:not(.unseen)')).includes('Password tersimpan'), 'the saved-password note');
      await eventually('scene choices from OBS, top first', async () =>
        (await page.$$eval('.rule select', (selects) => selects.map((select) => [...select.options].map((option) => option.value).join('|')))).includes('Main|Gift'));
      await eventually('source choices of the scene', async () =>
        (await page.$$eval('.rule select', (selects) => selects.map((select) => [...select.options].map((option) => option.value).join('|')))).includes('Camera|Confetti'));
      const html = await page.content();
      expect_true(!html.includes(PASSWORD), 'the password is not in the page');
      await suite.shoot(page, '01-otomasi-obs-connected', { full_page: true });
    });

    await suite.step('while OBS is away a rule is skipped with one log line and the status says when it retries, and the page says it reconnected when OBS is back', async () => {
      await fake.stop();
      await eventually('the lost connection', async () => (await page.textContent('.obs-link-status')).startsWith('OBS tidak terjangkau'));
      // The status says that the page keeps trying, and when it tries next.
      await eventually('the wait before the next attempt', async () =>
        /^Mencoba lagi dalam \d+ detik…$/.test((await page.evaluate(() => document.querySelector('.obs-link-retry')?.textContent ?? '')).trim()));
      for (let index = 0; index < 4; index += 1) await page.evaluate((payload) => window.__emit('vanto:tiktok-message', payload), gift('Rose'));
      await eventually('skip lines', async () => (await texts(page, '.automation-log li')).some((line) => line.includes(SKIPPED)));
      await sleep(200);
      const skipped = (await texts(page, '.automation-log li')).filter((line) => line.includes(SKIPPED));
      expect_equal(skipped.length, 2, `one skip line per OBS rule for four gifts (${skipped.join(' / ')})`);
      fake = await FakeObs.start(frontend, { password: PASSWORD, port: obs_port });
      await eventually('the reconnection, said as such', async () => (await page.textContent('.obs-link-status')).startsWith('Terhubung lagi ke OBS'), { timeout: 15_000 });
      expect_equal(await page.$('.obs-link-retry'), null, 'no next attempt named once connected');
      await page.evaluate((payload) => window.__emit('vanto:tiktok-message', payload), gift('Rose'));
      await eventually('the scene switch after reconnecting', async () => fake.request_types().includes('SetCurrentProgramScene'));
    });

    await suite.step('the connection test says why OBS refuses or cannot be reached', async () => {
      const result = () => page.textContent('.obs-test-result');
      await page.fill('input[name="obs-password"]', 'keliru-999');
      await page.click('button:text-is("Tes koneksi")');
      await eventually('the wrong-password reason', async () => (await result()) === 'Password OBS salah (atau kosong).');
      expect_true(fake.identifies.some((identify) => !identify.authenticated), 'the fake saw the wrong answer');
      const refusing = await FakeObs.start(frontend, { password: PASSWORD, rpc_versions: [2] });
      await page.fill('input[name="obs-address"]', refusing.address);
      await page.fill('input[name="obs-password"]', '');
      await page.click('button:text-is("Tes koneksi")');
      await eventually('the protocol reason', async () => (await result())?.startsWith('OBS menolak koneksi: protokol tidak didukung'));
      await refusing.stop();
      await page.fill('input[name="obs-address"]', `ws://127.0.0.1:${await free_port()}`);
      await page.click('button:text-is("Tes koneksi")');
      await eventually('the unreachable reason', async () => (await result())?.startsWith('OBS tidak terjangkau'));
      await page.fill('input[name="obs-address"]', fake.address);
      await page.click('button:text-is("Tes koneksi")');
      await eventually('a good test', async () => (await result())?.startsWith('Terhubung ke OBS'));
      await suite.shoot(page, '02-otomasi-obs-tests', { full_page: true });
    });

    await suite.step('saving a new password keeps the rules and reconnects with it; clearing removes it', async () => {
      await page.fill('input[name="obs-password"]', 'baru-123');
      await page.click('.obs-settings button:text-is("Simpan")');
      await eventually('the saved document', async () => (await page.evaluate(() => window.__saved.length)) > 0);
      let saved = (await page.evaluate(() => window.__saved)).at(-1);
      expect_equal(saved.automation.obs, { address: fake.address, password: 'baru-123' }, 'saved OBS settings');
      expect_equal(saved.automation.rules.map((rule) => rule.id), ['rose-scene', 'any-confetti'], 'rules kept');
      expect_equal(await page.inputValue('input[name="obs-password"]'), '', 'password field after saving');
      await eventually('the link with the new password, refused by OBS', async () => (await page.textContent('.obs-link-status')) === 'Password OBS salah (atau kosong).');
      await page.click('button:text-is("Hapus password")');
      await page.click('.obs-settings button:text-is("Simpan")');
      await eventually('the cleared password saved', async () => (await page.evaluate(() => window.__saved.at(-1).automation.obs.password)) === '');
      saved = (await page.evaluate(() => window.__saved)).at(-1);
      expect_equal(saved.automation.rules.length, 2, 'rules kept after clearing');
      const log = (await texts(page, '.automation-log li')).join('\n');
      for (const secret of [PASSWORD, 'baru-123', 'keliru-999']) {
        expect_true(!log.includes(secret) && !console_lines.some((line) => line.includes(secret)), `"${secret}" in no log or console line`);
      }
    });
  } finally {
    await fake.stop().catch(() => {});
    await context.close();
  }
});
