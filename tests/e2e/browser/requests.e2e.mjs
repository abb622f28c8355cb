// The dock's Request tab in headless Chromium against `vanto --headless` and a loopback
// classifier (VANTO_GROQ_BASE_URL): a comment without a prefix goes to the AI worker, the
// classifier's answer appears in the dock as a candidate, and the streamer confirms it there
// with a corrected title.
//
// The streamer sets song requests up in the dashboard. The comment is the Test Trigger's
// sample: with prefixes that lack "req" and the classifier on, the trigger finds no item of
// its own and leaves its sample to the AI worker.
import http from 'node:http';
import { Suite, eventually, expect_equal, expect_true, text_of } from './harness.mjs';

const KEY = 'gsk_dock_e2e_key';
const ANSWER = { title: 'Hati-Hati di Jalan', artist: 'Tulus', confidence: 0.92 };
const CORRECTED_TITLE = 'Hati-Hati di Jalan (Live)';

// The classifier: records each request and names the first comment of every batch a song.
const classifier_requests = [];
const classifier = http.createServer((request, response) => {
  let body = '';
  request.on('data', (chunk) => (body += chunk));
  request.on('end', () => {
    classifier_requests.push({ method: request.method, url: request.url, authorization: request.headers.authorization, body });
    const content = JSON.stringify({ results: [{ index: 0, isSongRequest: true, ...ANSWER }] });
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content } }] }));
  });
});
await new Promise((resolve) => classifier.listen(0, '127.0.0.1', resolve));
const classifier_url = `http://127.0.0.1:${classifier.address().port}`;

/** The Request tab's rows as the streamer sees them. */
function dock_rows(dock) {
  return dock.$$eval('.media-tab .feed .feed-row', (rows) =>
    rows.map((row) => ({
      title: row.querySelector('.feed-name')?.textContent ?? '',
      status: row.querySelector('.feed-type')?.textContent ?? '',
      text: (row.querySelector('.feed-text')?.textContent ?? '').trim(),
      actions: Array.from(row.querySelectorAll('.request-actions button'), (button) => button.dataset.action),
    })),
  );
}

try {
  await Suite.run(
    'requests',
    async (suite, program, browser) => {
      const context = await browser.newContext({ viewport: { width: 420, height: 720 } });
      let dock;
      let candidate;

      let dashboard;
      await suite.step('the streamer switches song requests on with the classifier in the dashboard', async () => {
        const dashboard_context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
        // The stored settings come late: the first read is refused, the second held. Until they
        // are in, the form takes no input and cannot be saved, so neither its defaults nor a late
        // answer can win over what the streamer types.
        let settings_reads = 0;
        let release_settings;
        const settings_held = new Promise((resolve) => (release_settings = resolve));
        const settings_route = async (route) => {
          if (route.request().method() !== 'GET') return route.fallback();
          settings_reads += 1;
          if (settings_reads === 1) return route.abort('connectionrefused');
          if (settings_reads === 2) await settings_held;
          return route.fallback();
        };
        await dashboard_context.route('**/api/song-requests/settings', settings_route);
        dashboard = await suite.open_page(dashboard_context, `${program.origin}/dashboard`, 'dashboard');
        await dashboard.click('.asset-item:text-is("Playlist Request")');
        const section = dashboard.locator('.song-request-settings');
        const prefixes = section.locator('label:has-text("Prefix perintah") input');
        const failure_note = '.song-request-settings .banner.error';
        await eventually('the refused read said over the form', async () => (await text_of(dashboard, failure_note)).startsWith('Gagal memuat'));
        await eventually('the settings read again', () => settings_reads === 2);
        const closed = () =>
          Promise.all([
            section.locator('label:has-text("Aktifkan Playlist Request") input').isDisabled(),
            prefixes.isDisabled(),
            section.locator('button:text-is("Simpan")').isDisabled(),
          ]);
        expect_equal(await closed(), [true, true, true], 'the switch, the prefixes and Simpan while the stored settings are on their way');
        release_settings();
        await eventually('the stored settings in the form', async () => !(await prefixes.isDisabled()) && (await prefixes.inputValue()) === 'request, req');
        expect_equal([await closed(), await dashboard.locator(failure_note).count()], [[false, false, false], 0], 'the form open and the failure note gone');
        await dashboard_context.unroute('**/api/song-requests/settings', settings_route);
        await section.locator('label:has-text("Aktifkan Playlist Request") input').check();
        await prefixes.fill('minta');
        await section.locator('label:has-text("Deteksi AI tanpa prefix") input').check();
        await section.locator('input[type="password"]').fill(KEY);
        await section.locator('button:text-is("Simpan")').click();
        await eventually('"Tersimpan"', async () => (await text_of(dashboard, '.song-request-settings .banner.ok')) === 'Tersimpan');
        expect_equal(
          [await section.locator('code.masked-key').textContent(), await section.locator('input[type="password"]').inputValue()],
          ['\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022_key', ''],
          'masked key and the emptied key field',
        );
        const settings = await program.api('GET', '/api/song-requests/settings');
        expect_equal([settings.enabled, settings.prefixes, settings.smartAiEnabled, settings.hasApiKey], [true, ['minta'], true, true], 'stored settings');
        expect_true(!JSON.stringify(settings).includes(KEY), 'the key kept out of the settings answer');
        await program.api('POST', '/api/song-requests', { title: 'Gedung Tua', username: 'ani', displayName: 'Ani' });
      });

      await suite.step('the Request tab lists the waiting request', async () => {
        dock = await suite.open_page(context, `${program.origin}/dock-control`, 'dock');
        await dock.click('.tabs .tab:text-is("Request")');
        const rows = await eventually('one row in the Request tab', async () => {
          const current = await dock_rows(dock);
          return current.length === 1 ? current : null;
        });
        expect_equal(rows[0], { title: 'Gedung Tua', status: 'WAITING', text: '· Ani', actions: ['start', 'moveUp', 'moveDown', 'skip', 'remove'] }, 'waiting row');
      });

      await suite.step('a comment without a prefix comes back from the classifier as a candidate', async () => {
        // The trigger's sample lacks every prefix now, so it waits for the classifier instead.
        const section = dashboard.locator('.song-request-settings');
        await section.locator('button:text-is("Test Trigger")').click();
        await eventually('the trigger\'s answer', async () => (await text_of(dashboard, '.song-request-settings .banner.error')) === 'Perintah Playlist Request gagal: Item Test Trigger tidak ditemukan.');
        // The AI worker's pass comes every five seconds.
        const rows = await eventually('the candidate in the Request tab', async () => {
          const current = await dock_rows(dock);
          return current.length === 2 ? current : null;
        }, { timeout: 20_000 });
        expect_equal(rows[1], { title: ANSWER.title, status: 'CANDIDATE', text: `${ANSWER.artist} · VANTO Test`, actions: ['confirm', 'reject'] }, 'candidate row');
        expect_equal(classifier_requests.length, 1, 'classifier calls');
        const [call] = classifier_requests;
        expect_equal([call.method, call.url, call.authorization], ['POST', '/openai/v1/chat/completions', `Bearer ${KEY}`], 'classifier request');
        expect_true(/\[\{\\"comment\\":\\"req VANTO Test \d+\\",\\"index\\":0\}\]/.test(call.body), `the sample comment in the classifier request: ${call.body.slice(0, 400)}`);
        const list = await program.api('GET', '/api/song-requests');
        candidate = list.items[1];
        expect_equal([candidate.status, candidate.source, candidate.confidence], ['candidate', 'ai', ANSWER.confidence], 'stored candidate');
        expect_true(/^req VANTO Test \d+$/.test(candidate.originalComment), `the comment kept with the candidate: ${candidate.originalComment}`);
        await suite.shoot(dock, '01-candidate');
      });

      await suite.step('the streamer confirms the candidate in the dock with a corrected title', async () => {
        const row = dock.locator('.media-tab .feed .feed-row').nth(1);
        await row.locator('button[data-action="confirm"]').click();
        const form = row.locator('.confirm-form');
        expect_equal([await form.locator('input[name="title"]').inputValue(), await form.locator('input[name="artist"]').inputValue()], [ANSWER.title, ANSWER.artist], 'the form filled with the candidate');
        // An emptied title cannot be sent: the server would refuse it.
        await form.locator('input[name="title"]').fill('  ');
        expect_true(await form.locator('button[type="submit"]').isDisabled(), 'confirm disabled without a title');
        await form.locator('input[name="title"]').fill(` ${CORRECTED_TITLE} `);
        const patch = dock.waitForRequest((request) => request.method() === 'PATCH' && new URL(request.url()).pathname === '/api/song-requests');
        await form.locator('button[type="submit"]').click();
        expect_equal(JSON.parse((await patch).postData() ?? 'null'), { id: candidate.id, action: 'confirm', title: CORRECTED_TITLE, artist: ANSWER.artist }, 'PATCH body');
        const rows = await eventually('the confirmed request waiting', async () => {
          const current = await dock_rows(dock);
          return current[1]?.status === 'WAITING' ? current : null;
        });
        expect_equal(rows.map((row) => [row.title, row.status]), [['Gedung Tua', 'WAITING'], [CORRECTED_TITLE, 'WAITING']], 'rows after the confirmation');
        expect_equal(rows[1].actions, ['start', 'moveUp', 'moveDown', 'skip', 'remove'], 'actions of the confirmed request');
        const list = await program.api('GET', '/api/song-requests');
        expect_equal(list.items.map((item) => [item.id, item.title, item.artist, item.status]), [
          [list.items[0].id, 'Gedung Tua', '', 'waiting'],
          [candidate.id, CORRECTED_TITLE, ANSWER.artist, 'waiting'],
        ], 'stored list after the confirmation');
        expect_true(!dock.isClosed() && (await dock.$('.media-tab .banner.error')) === null, 'no error in the dock');
        await suite.shoot(dock, '02-confirmed');
      });
    },
    { env: { VANTO_GROQ_BASE_URL: classifier_url, NO_PROXY: '127.0.0.1' } },
  );
} finally {
  classifier.close();
}
