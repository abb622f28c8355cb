// Pages that wait say so, and nothing a streamer looks at jumps. While another process holds the
// program's database, a Dock action and a test button show that they are working from the click
// to the answer (and are not sent twice), then the failure; the Dock's banner takes room kept for
// it and goes once the database takes writes again, also after a failed clear, which leaves no
// events waiting. The copy button, Otomasi and the test controls keep their room; the gift
// battle's control follows the running match in the chosen language; Overlay Asset opens on the
// editor used last; and a refused user name stands alone under Konektor's field, also once the
// side bar has loaded Konektor anew, in either language, and is gone with its refusal after a
// restart. A save in Otomasi moves none of its buttons, an empty preview's note shows in the
// window as the preview opens, and the first click into a field of an editor moves nothing.
import path from 'node:path';
import { Suite, count, eventually, expect_equal, expect_true, hold_database, sleep } from './harness.mjs';

const DEFAULT_SID = 'ses_7a4e0c1d9b3f5a2e6c80';

/** The box of the first node `selector` names, rounded: what a streamer sees move. */
const box = (page, selector) =>
  page.$eval(selector, (node) => {
    const rect = node.getBoundingClientRect();
    return { top: Math.round(rect.top), left: Math.round(rect.left), width: Math.round(rect.width), height: Math.round(rect.height), right: Math.round(rect.right) };
  });

/** Scrolls the page's content to its top, so that boxes compare without a scroll between them. */
const to_the_top = (page) => page.$eval('.content', (node) => (node.scrollTop = 0));

/** Counts the requests a page sends to `route` with `method`. */
function request_counter(page, method, route) {
  const counter = { count: 0 };
  page.on('request', (request) => {
    if (request.method() === method && new URL(request.url()).pathname === route) counter.count += 1;
  });
  return counter;
}

/** Whether a button shows that its request is on its way and takes no click meanwhile. */
const busy_state = (page, selector) =>
  page.$eval(selector, (button) => `${button.classList.contains('busy')}|${button.getAttribute('aria-busy')}|${button.disabled}`);

Suite.run(
  'waits',
  async (suite, program, browser) => {
    const context = await browser.newContext({ viewport: { width: 1000, height: 760 } });
    const origin = program.origin;
    const database = path.join(program.data_dir, 'vanto.db');

    await suite.step("the copy button keeps its width, and the address beside it its lines, in each language", async () => {
      const list = await suite.open_page(context, `${origin}/overlays`, 'overlay-list');
      await eventually('the overlay rows', async () => (await count(list, '.overlay-row')) >= 14);
      for (const lang of ['id', 'en']) {
        await list.selectOption('.lang select', lang);
        const button = '.overlay-row:first-child .copy-button';
        const before = [await box(list, button), await box(list, '.overlay-row:first-child .address')];
        await list.click(button);
        await eventually(`"${lang === 'id' ? 'Disalin' : 'Copied'}" shown`, async () => (await list.getAttribute(`${button} > span:last-child`, 'aria-hidden')) === 'false');
        expect_equal([await box(list, button), await box(list, '.overlay-row:first-child .address')], before, `the button and the address after a copy (${lang})`);
        await eventually('the label back', async () => (await list.getAttribute(`${button} > span:first-child`, 'aria-hidden')) === 'false', { timeout: 5_000 });
      }
      await list.selectOption('.lang select', 'id');
      await list.close();
    });

    await suite.step("an empty preview's note shows in the window as its preview opens", async () => {
      const list = await suite.open_page(context, `${origin}/overlays`, 'overlay-list-preview');
      await eventually('the overlay rows', async () => (await count(list, '.overlay-row')) >= 14);
      // Each row as a streamer meets it: the list at its top, or the row just in at the window's bottom.
      const rows = [
        ['the first overlay', '.overlay-row:first-child', 'top'],
        ['"Status penonton" at the bottom', '.overlay-row[data-route="/overlay/viewer/status"]', 'bottom'],
        ['the first overlay at the bottom', '.overlay-row:first-child', 'bottom'],
        ['the Dock at the bottom', '.overlay-row[data-route="/overlay/dock/chat"]', 'bottom'],
      ];
      for (const [label, row, place] of rows) {
        if (place === 'top') await to_the_top(list);
        else await list.$eval(row, (node) => node.scrollIntoView({ block: 'end' }));
        await list.click(`${row} button.ghost`);
        await eventually(`the note of ${label}`, async () => (await list.$(`${row} .preview-hint`)) !== null);
        // The window's part that shows the page: the content under the header, inside the viewport.
        const shown = await box(list, '.content');
        const bottom = Math.min(shown.top + shown.height, list.viewportSize().height);
        const hint = await box(list, `${row} .preview-hint`);
        expect_true(hint.top >= shown.top && hint.top + hint.height <= bottom, `the note of ${label} at ${hint.top}..${hint.top + hint.height}, the window shows ${shown.top}..${bottom}`);
        if (place === 'bottom' && label.startsWith('"Status')) await suite.shoot(list, '00c-overlay-list-preview-note');
        await list.click(`${row} button.ghost`);
        await eventually(`the preview of ${label} closed`, async () => (await count(list, '.overlay-row .preview')) === 0);
      }
      await list.close();
    });

    let asset;
    await suite.step('the test controls stay inside the editor column', async () => {
      asset = await suite.open_page(context, `${origin}/dashboard`, 'overlay-asset');
      await asset.click('.asset-item:text-is("Alert gift")');
      await eventually('the gift alert editor', async () => (await asset.textContent('.editor h2')) === 'Alert gift');
      for (const type of ['superFan', 'gift', 'like', '']) {
        await asset.selectOption('.test-controls .test-event-type', type);
        const column = await box(asset, '.editor-form');
        const parts = await asset.$$eval('.test-controls > *', (nodes) => nodes.map((node) => Math.round(node.getBoundingClientRect().right)));
        const widest = Math.max(...parts);
        expect_true(widest <= column.right, `the test controls for "${type}" end at ${widest}, the column at ${column.right}`);
      }
    });

    await suite.step("the first click into a field of the follow editor moves nothing: its sound and picture box, Simpan", async () => {
      await asset.click('.asset-item:text-is("Alert follow")');
      await eventually('the follow alert editor', async () => (await asset.textContent('.editor h2')) === 'Alert follow');
      await to_the_top(asset);
      const layout = async () => [await box(asset, '.alert-media'), await box(asset, '.editor-form > .row > .button.primary')];
      const before = await layout();
      await asset.click('.editor-form label:has-text("Teks pesan") input');
      await eventually('the field focused', async () => asset.$eval('.editor-form label:has-text("Teks pesan") input', (field) => document.activeElement === field));
      expect_equal(await layout(), before, 'the box and Simpan after the first click into a field');
    });

    await suite.step('Otomasi stays where it was scrolled when a rule is added or its action picked', async () => {
      await asset.setViewportSize({ width: 1000, height: 560 });
      await asset.click('.asset-item:text-is("Otomasi")');
      await eventually('the add-rule button', async () => (await asset.$('button:text-is("Tambah aturan")')) !== null);
      // Enough rules for the page to scroll; a streamer adds and edits them at the page's end.
      for (let rule = 0; rule < 3; rule += 1) await asset.click('button:text-is("Tambah aturan")');
      const to_the_end = () => asset.$eval('.content', (node) => (node.scrollTop = node.scrollHeight));
      const rules_top = () => box(asset, '.rules').then((rect) => rect.top);
      await to_the_end();
      await sleep(200);
      const before = await rules_top();
      await asset.click('button:text-is("Tambah aturan")');
      await sleep(300);
      expect_equal(await rules_top(), before, 'the rules after one was added');
      const selects = await asset.$$('.rules .rule:last-child select');
      const action = selects[selects.length - 1];
      // The actions with the most fields first, then those with fewer: a rule that needs less room
      // must not pull a page scrolled to its end up by itself.
      for (const choice of ['obs-source', 'youtube', 'obs-scene', 'hotkey']) {
        await to_the_end();
        await sleep(200);
        const at_the_end = await rules_top();
        await action.selectOption(choice);
        await sleep(300);
        expect_equal(await rules_top(), at_the_end, `the rules after the action "${choice}" was picked`);
      }
      await asset.setViewportSize({ width: 1000, height: 760 });
    });

    await suite.step('the OBS test line of Otomasi keeps its room: the rules and "Tambah aturan" stay put', async () => {
      await to_the_top(asset);
      const parts = async () => [await box(asset, '.rules'), await box(asset, 'button:text-is("Tambah aturan")')];
      const before = await parts();
      // No OBS listens at the default address: the test says it is connecting, then why it failed.
      await asset.click('.obs-settings button:text-is("Tes koneksi")');
      await eventually('the test line', async () => ((await asset.textContent('.obs-test-line')) ?? '').startsWith('Tes koneksi: '));
      const connecting = await parts();
      await eventually('the test failed', async () => (await asset.$('.obs-test-result.obs-failed')) !== null, { timeout: 20_000 });
      const failed = await parts();
      suite.log(`rules moved ${connecting[0].top - before[0].top} px while connecting, ${failed[0].top - before[0].top} px after the failure`);
      expect_equal([connecting, failed], [before, before], 'the rules and "Tambah aturan" while the test connects and after it failed');
      await suite.shoot(asset, '00-otomasi-test-line');
    });

    await suite.step("a save in Otomasi moves none of its buttons and keeps the test's result until the fields change", async () => {
      await to_the_top(asset);
      const parts = async () => ({
        save: await box(asset, '.obs-settings button:text-is("Simpan")'),
        test: await box(asset, '.obs-settings button:text-is("Tes koneksi")'),
        rules: await box(asset, '.rules'),
      });
      // A new password, tried first: no OBS listens at the default address.
      await asset.fill('input[name="obs-password"]', 'rahasia-obs-1');
      await asset.click('.obs-settings button:text-is("Tes koneksi")');
      await eventually('the test of the new password failed', async () => (await asset.$('.obs-test-result.obs-failed')) !== null, { timeout: 20_000 });
      const result = await asset.textContent('.obs-test-line');
      const before = await parts();
      await asset.click('.obs-settings button:text-is("Simpan")');
      await eventually('the password saved', async () => (await asset.$('.obs-password-state:not(.unseen)')) !== null);
      expect_equal(await asset.inputValue('input[name="obs-password"]'), '', 'the password field after the save');
      const saved = await parts();
      suite.log(`after Simpan "Simpan" moved ${saved.save.left - before.save.left} px right and ${saved.save.top - before.save.top} px down`);
      expect_equal(saved, before, 'the buttons and the rules after the save');
      expect_equal(await asset.textContent('.obs-test-line'), result, 'the test line after the save');
      await suite.shoot(asset, '00b-otomasi-after-save');
      // Another address is another connection: the result tells nothing of it and goes.
      await asset.fill('input[name="obs-address"]', 'ws://127.0.0.1:4456');
      await eventually('the test line emptied', async () => (await asset.textContent('.obs-test-line')) === '');
      expect_equal(await parts(), before, 'the buttons and the rules once the test line emptied');
    });

    await suite.step('Overlay Asset opens on the editor used last, after a reload and from the side bar', async () => {
      await asset.reload();
      await eventually('Otomasi after a reload', async () => (await asset.textContent('.asset-item.selected')) === 'Otomasi');
      await asset.click('.sidebar a[href="/tiktok"]');
      await eventually('Konektor', async () => new URL(asset.url()).pathname === '/tiktok');
      await asset.click('.sidebar a[href="/dashboard"]');
      await eventually('Otomasi from the side bar', async () => (await asset.textContent('.asset-item.selected')) === 'Otomasi');
      expect_equal(await asset.$('.editor h2'), null, 'no overlay editor drawn');
      await asset.click('.asset-item:text-is("Alert gift")');
      await eventually('the gift alert editor', async () => (await asset.textContent('.editor h2')) === 'Alert gift');
    });

    await suite.step("the gift battle's control follows the running match, its phase in the chosen language", async () => {
      const battle = await suite.open_page(context, `${origin}/dashboard`, 'battle');
      await battle.click('.asset-item:text-is("Game gift battle")');
      await eventually('the battle editor', async () => (await battle.$('.game-control')) !== null);
      await program.api('POST', '/api/game/control', { sid: DEFAULT_SID, action: 'reset' });
      // A gift of the live (a test event here) pushes the battle; the control shows it without a click of its own.
      await program.api('POST', '/api/game/power', { sid: DEFAULT_SID, side: 'left', amount: 5, label: 'Rose' });
      await eventually('5% and "bertarung" under the control', async () => {
        const text = (await battle.textContent('.game-control-state')) ?? '';
        return text.includes('5%') && text.startsWith('Fase: bertarung');
      });
      await program.api('POST', '/api/game/power', { sid: DEFAULT_SID, side: 'left', amount: 7, label: 'Rose' });
      await eventually('12% under the control', async () => ((await battle.textContent('.game-control-state')) ?? '').includes('12%'));
      await battle.selectOption('.lang select', 'en');
      await eventually('the phase in English', async () => ((await battle.textContent('.game-control-state')) ?? '').startsWith('Phase: battle'));
      await battle.selectOption('.lang select', 'id');
      await eventually('the phase in Indonesian', async () => ((await battle.textContent('.game-control-state')) ?? '').startsWith('Fase: bertarung'));
      // A push by hand: its "✓" comes in the room kept for it, and the battle's line stays put.
      await battle.$eval('.game-control', (node) => node.scrollIntoView({ block: 'center' }));
      const state_before = await box(battle, '.game-control-state');
      await battle.click('.game-control button.game-add[data-side=left]');
      await eventually('"✓" under the control', async () => (await battle.textContent('.game-control-note')) === '✓');
      const state_after = await box(battle, '.game-control-state');
      suite.log(`the battle's line moved ${state_after.top - state_before.top} px with "✓"`);
      expect_equal(state_after, state_before, 'the battle\'s line once "✓" shows');
      await battle.close();
    });

    await suite.step('a refused name stands alone: the failed connect before it is not shown beside it', async () => {
      const konektor = await suite.open_page(context, `${origin}/tiktok`, 'konektor');
      await konektor.fill('#username', 'someone_live');
      await konektor.click('.connect-form button[type=submit]');
      await eventually('the failed connect', async () => (await count(konektor, '.status-grid ~ .banner.error')) === 1, { timeout: 60_000 });
      await konektor.fill('#username', 'bad name!!');
      await konektor.click('.connect-form button[type=submit]');
      await eventually('the refusal', async () => ((await konektor.textContent('.connect-refusal')) ?? '').startsWith('Username TikTok hanya'));
      expect_equal(await count(konektor, '.banner.error'), 0, 'failure banners beside the refusal');
      expect_true((await konektor.textContent('.status-badge'))?.includes('Tidak terhubung'), 'the status beside the refusal');
      await suite.shoot(konektor, '01-konektor-refusal-alone');
      // The side bar loads each page anew: back on Konektor, the refused name shows with its
      // refusal alone, told once in the chosen language, and the failure before it stays gone.
      const refusals = [
        ['id', 'Username TikTok hanya boleh berisi huruf, angka, titik (.) dan garis bawah (_), paling banyak 64 karakter.', 'Tidak terhubung'],
        ['en', 'A TikTok user name holds only letters, digits, "." and "_", at most 64 characters', 'Not connected'],
      ];
      for (const [lang, refusal, not_connected] of refusals) {
        if ((await konektor.inputValue('.lang select')) !== lang) await konektor.selectOption('.lang select', lang);
        await konektor.click('.sidebar a[href="/dashboard"]');
        await eventually('Overlay Asset', async () => (await konektor.$('.asset-list')) !== null);
        await konektor.click('.sidebar a[href="/tiktok"]');
        await eventually(`the refused name back in the field (${lang})`, async () => (await konektor.$('#username')) !== null && (await konektor.inputValue('#username')) === 'bad name!!');
        // The status answered at least once since the page came: what it shows is what stays.
        await eventually(`the status read (${lang})`, async () => ((await konektor.textContent('.status-badge')) ?? '').includes(not_connected));
        await eventually(`the refusal (${lang})`, async () => (await konektor.textContent('.connect-refusal')) === refusal);
        await konektor.waitForResponse((response) => new URL(response.url()).pathname === '/api/tiktok/status');
        expect_equal(
          [await count(konektor, '.banner.error'), await konektor.textContent('.status-badge'), await konektor.textContent('.connect-refusal')],
          [0, not_connected, refusal],
          `Konektor after the side bar (${lang})`,
        );
        await suite.shoot(konektor, `01b-konektor-refusal-after-side-bar-${lang}`);
      }
      await konektor.selectOption('.lang select', 'id');
      await konektor.close();
    });

    await suite.step('with the database held, the Dock and Overlay Asset show their waits and keep their room', async () => {
      const dock = await suite.open_page(context, `${origin}/dock-control`, 'dock');
      await eventually('the Dock tools', async () => (await dock.$('.dock-tools button:text-is("Bersihkan")')) !== null);
      const clears = request_counter(dock, 'POST', '/api/tiktok/clear');
      const tests = request_counter(dock, 'POST', '/api/tiktok/test');
      // Measured once Overlay Asset is back in Indonesian (the step before chose English for a while,
      // and a page in the background hears of the language again only every few seconds: its
      // note's room is that of the chosen language's sentence) and the pages' font is in.
      await eventually('Overlay Asset in Indonesian', async () => (await asset.$('.test-controls button:text-is("Kirim event uji")')) !== null, { timeout: 30_000 });
      await Promise.all([dock.evaluate(() => document.fonts.ready.then(() => true)), asset.evaluate(() => document.fonts.ready.then(() => true))]);
      const counters_before = await box(dock, '.counters');
      // Where the note's room ends, as laid out: a click may scroll the page.
      const controls_bottom = () => asset.$eval('.test-controls', (node) => node.offsetTop + node.offsetHeight);
      const asset_before = await controls_bottom();
      const hold = await hold_database(database);

      // Bersihkan: working at once, not sent again by a second click, then the failure in its room.
      const clear = '.dock-tools button:text-is("Bersihkan")';
      await dock.click(clear);
      await eventually('"Bersihkan" working', async () => (await busy_state(dock, clear)) === 'true|true|true', { timeout: 1_000 });
      expect_equal(await dock.textContent('.dock-busy-note'), 'Membersihkan event…', 'the note while the clear waits');
      await dock.$eval(clear, (button) => button.click());
      expect_equal(await count(dock, '.dock-banner-slot .banner'), 0, 'a banner before the answer');
      await eventually('the failure banner', async () => (await dock.textContent('.dock-banner-slot .banner.error')) === 'Perintah Dock gagal: database sedang dikunci program lain', {
        timeout: 20_000,
      });
      expect_equal(await busy_state(dock, clear), 'false|false|false', '"Bersihkan" after the answer');
      expect_equal(clears.count, 1, 'clears sent');
      expect_equal(await box(dock, '.counters'), counters_before, 'the counters under the banner');
      await suite.shoot(dock, '02-dock-clear-failed');

      // A test button, and "Kirim event uji" in Overlay Asset, together.
      const like = '.dock-tools button:text-is("Like")';
      const send = '.test-controls button:text-is("Kirim event uji")';
      await Promise.all([dock.click(like), asset.click(send)]);
      await eventually('"Like" working', async () => (await busy_state(dock, like)) === 'true|true|true', { timeout: 1_000 });
      await eventually('"Kirim event uji" working', async () => (await busy_state(asset, send)) === 'true|true|true', { timeout: 1_000 });
      expect_equal(await dock.textContent('.dock-busy-note'), 'Mengirim event uji…', 'the Dock\'s note while the test waits');
      expect_equal(await asset.textContent('.test-controls .test-note'), 'Mengirim event uji…', 'the editor\'s note while the test waits');
      expect_true(await dock.$eval('.dock-tools button:text-is("Chat")', (button) => button.disabled), 'another test button while one waits');
      await asset.$eval(send, (button) => button.click());
      const not_stored = 'Event uji sudah dikirim ke overlay, tetapi belum tersimpan di database setelah 5 detik.';
      await eventually('the Dock\'s note', async () => (await dock.textContent('.dock-test-note')) === not_stored, { timeout: 20_000 });
      await eventually('the editor\'s note', async () => (await asset.textContent('.test-controls .test-note')) === not_stored, { timeout: 20_000 });
      // The whole sentence shows, on as many lines as it takes, and no more room than was kept.
      const note_shown = await asset.$eval('.test-controls .test-note', (note) => ({
        cut: note.scrollHeight > note.clientHeight || note.scrollWidth > note.clientWidth,
        text_bottom: Math.round(note.firstElementChild.getBoundingClientRect().bottom),
        note_bottom: Math.round(note.getBoundingClientRect().bottom),
        title: note.getAttribute('title'),
      }));
      expect_equal(note_shown.cut, false, 'the editor\'s note cut');
      expect_true(note_shown.text_bottom <= note_shown.note_bottom, `the note's text ends at ${note_shown.text_bottom}, its room at ${note_shown.note_bottom}`);
      await suite.shoot(asset, '03-editor-note-whole');
      expect_equal(tests.count, 1, 'tests sent from the Dock');
      expect_equal(await box(dock, '.counters'), counters_before, 'the counters');
      expect_equal(await controls_bottom(), asset_before, 'the editor under the test controls');

      // The file let go: the banner goes although the failed clear left nothing waiting.
      await hold.release();
      await eventually('the banner gone', async () => (await count(dock, '.dock-banner-slot .banner')) === 0, { timeout: 20_000 });
      await eventually('the Dock\'s note gone', async () => (await dock.$('.dock-test-note')) === null, { timeout: 20_000 });
      expect_equal(await box(dock, '.counters'), counters_before, 'the counters once the banner went');
    });

    await suite.step('after a restart Konektor holds the name the program took last, and no refusal', async () => {
      // The tab's refusal went with the program; a name it refused was never saved to come back without it.
      await program.stop();
      await program.launch();
      const konektor = await suite.open_page(context, `${origin}/tiktok`, 'konektor-restarted');
      await konektor.waitForResponse((response) => new URL(response.url()).pathname === '/api/tiktok/status');
      await eventually('the saved name in the field', async () => (await konektor.inputValue('#username')) === 'someone_live');
      expect_equal(await count(konektor, '.connect-refusal'), 0, 'refusals under the field');
      await suite.shoot(konektor, '04-konektor-after-restart');
      await konektor.close();
    });
  },
  // A live service that answers nothing, so that a connect fails at once and never leaves the machine.
  { env: { VANTO_LIVE_WEB_ORIGIN: 'http://127.0.0.1:9' } },
);
