// The pages as the desktop shell works with them. A dashboard page whose web process ended: the desktop shell reloads it and says so with the
// window event 'vanto-page-recovered'; what the streamer had typed and not saved comes back from
// session storage into the same field, through the page's own input handling. An ordinary load
// leaves the field as the page draws it. The dock's clear buttons ask about what each of them
// clears, in the page's language (the shell shows the question in its own dialog). Every page
// of the dashboard links to the program's help with a "_blank" link that the shell hands to
// the system's browser.
import { Suite, eventually, expect_equal } from './harness.mjs';

const field_value = (page) => page.evaluate(() => document.getElementById('username')?.value ?? null);

Suite.run('shell', async (suite, program, browser) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  let page;

  await suite.step('typed input is kept while the page runs', async () => {
    page = await suite.open_page(context, `${program.origin}/tiktok`, 'konektor');
    await eventually('the name field', async () => (await field_value(page)) === '');
    await page.fill('#username', 'streamer_satu');
    await eventually('the draft in session storage', async () =>
      (await page.evaluate(() => Object.keys(sessionStorage).some((key) => sessionStorage.getItem(key)?.includes('streamer_satu')))),
    );
  });

  await suite.step('after a reload the shell calls a recovery, the field gets it back', async () => {
    await page.reload();
    await eventually('the name field drawn again', async () => (await field_value(page)) !== null);
    expect_equal(await field_value(page), '', 'the field before the shell says the page was recovered');
    await page.evaluate(() => {
      window.__vantoRecovered = true;
      window.dispatchEvent(new CustomEvent('vanto-page-recovered'));
    });
    await eventually('the typed name back in its field', async () => (await field_value(page)) === 'streamer_satu');
  });

  await suite.step('an ordinary load offers the drafts no more', async () => {
    await page.reload();
    await eventually('the name field drawn again', async () => (await field_value(page)) !== null);
    await eventually('no draft left in storage', async () =>
      (await page.evaluate(() => Object.keys(sessionStorage).filter((key) => key.startsWith('vanto.unsaved:')).length)) === 0,
    );
    expect_equal(await field_value(page), '', 'the field after an ordinary load');
  });

  await suite.step('a recovered Overlay Asset opens the editor it had open, with what was typed there', async () => {
    // Saves of the document never end here, so that only the drafts can bring the text back.
    await context.route('**/api/state?*', (route) => (['PUT', 'PATCH'].includes(route.request().method()) ? undefined : route.fallback()));
    const asset = await suite.open_page(context, `${program.origin}/dashboard`, 'recovered-editor');
    const editor = async () => asset.evaluate(() => {
      const type = document.querySelector('.test-event-type');
      return {
        title: document.querySelector('.editor h2')?.textContent ?? null,
        message: [...document.querySelectorAll('.editor-form label')].find((label) => label.textContent.startsWith('Teks pesan'))?.querySelector('input')?.value ?? null,
        test_type: type ? { value: type.value, shown: type.selectedIndex >= 0, options: type.options.length } : null,
        like_count: document.querySelector('.test-like-count')?.value ?? null,
      };
    });
    await asset.click('.asset-item:text-is("Alert follow")');
    await eventually('the follow alert editor', async () => (await editor()).title === 'Alert follow');
    await asset.locator('.editor-form label:has-text("Teks pesan") input').fill('QA8 teks R5 saat unggah');
    await asset.selectOption('.test-event-type', 'like');
    await asset.fill('.test-like-count', '77');
    const typed = await editor();
    expect_equal([typed.message, typed.like_count], ['QA8 teks R5 saat unggah', '77'], 'the typed input');

    await asset.reload();
    await eventually('the first editor after the reload', async () => (await editor()).title !== null);
    await asset.evaluate(() => {
      window.__vantoRecovered = true;
      window.dispatchEvent(new CustomEvent('vanto-page-recovered'));
    });
    await eventually('the follow alert editor with its input', async () => JSON.stringify(await editor()) === JSON.stringify(typed));
    expect_equal((await editor()).test_type, { value: 'like', shown: true, options: 8 }, 'the test event types');
    await suite.shoot(asset, 'recovered-editor');
    await asset.close();
    await context.unroute('**/api/state?*');
  });

  await suite.step('each clear button of the dock asks about what it clears', async () => {
    const dock = await suite.open_page(context, `${program.origin}/dock-control`, 'dock');
    const question_of = async (click) => {
      const asked = dock.waitForEvent('dialog');
      await click();
      return (await asked).message();
    };
    const clear_chat = () => dock.locator('.dock-tools .danger.push-right').first().click();
    await eventually('the chat tools', async () => (await dock.locator('.dock-tools .danger.push-right').count()) === 1);
    expect_equal(await question_of(clear_chat), 'Bersihkan semua event?', 'the Chat tab\'s question');
    await dock.getByRole('tab', { name: 'Request' }).click();
    await eventually('the request tools', async () => (await dock.locator('.media-tab .dock-tools .danger').count()) === 1);
    expect_equal(await question_of(() => dock.locator('.media-tab .dock-tools .danger').click()), 'Bersihkan semua song request?', 'the Request tab\'s question');
    await dock.selectOption('.dock-lang', 'en');
    expect_equal(await question_of(() => dock.locator('.media-tab .dock-tools .danger').click()), 'Clear all song requests?', 'the question in English');
  });

  await suite.step('the Dock window\'s page opens the Dock by itself in a shown window, past a frame that never loads', async () => {
    // The window's page as the desktop shell has it, with the shell's bridge; the shell's ask to
    // open the Dock never comes, as when it went to the page before the page ran.
    const dock_context = await browser.newContext({ viewport: { width: 660, height: 760 } });
    await dock_context.addInitScript(() => {
      if (!location.pathname.startsWith('/dock-dialog')) return;
      Object.defineProperty(window, 'vanto', { value: Object.freeze({ invoke: () => new Promise(() => {}) }) });
      // The window's check that the server answers passes: with routes in the context Chromium
      // fails a fetch of the site's icon, and the frame's load alone is on trial here.
      const fetch_ = window.fetch.bind(window);
      window.fetch = (address, init) => (String(address).endsWith('/favicon.ico') ? Promise.resolve(new Response(null)) : fetch_(address, init));
    });
    // The frame's first load is never answered: it fires neither "load" nor "error".
    let frame_loads = 0;
    await dock_context.route('**/dock-control?dock=dialog*', (route) => {
      frame_loads += 1;
      return frame_loads === 1 ? undefined : route.fallback();
    });
    // The page's own load waits for its frame's.
    const window_page = await suite.open_page(dock_context, `${program.origin}/dock-dialog`, 'dock-window', { wait_until: 'domcontentloaded' });
    await eventually('the Dock running in the window', async () =>
      window_page.evaluate(() => document.body.dataset.loaded === '1'), { timeout: 30000 });
    expect_equal(frame_loads, 2, 'the frame\'s loads: the one never answered, then the one that ran');
    await dock_context.close();
  });

  await suite.step('every page of the dashboard links to the program\'s help in a new browser tab and stays', async () => {
    // The shell opens a "_blank" link in the system's browser only for an address it accepts.
    const OPENABLE = /^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+/;
    // The help opens in the pages' language, which the Dock's step above left English.
    const chooser = await suite.open_page(context, `${program.origin}/tiktok`, 'help-language');
    await chooser.selectOption('.sidebar .lang select', 'id');
    await eventually('Indonesian stored', async () => (await program.api('GET', '/api/preferences?namespace=ui&key=language')).value?.value === 'id');
    await chooser.close();
    for (const route of ['/tiktok', '/dashboard', '/dashboard/studio', '/overlays']) {
      const dashboard = await suite.open_page(context, `${program.origin}${route}`, `help-${route}`);
      const link = dashboard.locator('.sidebar .help-link');
      await eventually(`the help link of ${route}`, async () => (await link.count()) === 1);
      expect_equal(await link.getAttribute('target'), '_blank', `target of the help link of ${route}`);
      const address = await link.getAttribute('href');
      expect_equal(address, `${program.origin}/help/id`, `address of the help link of ${route}`);
      expect_equal(OPENABLE.test(address), true, `${address} is an address the shell opens`);
      if (route !== '/tiktok') {
        await dashboard.close();
        continue;
      }
      const opened = context.waitForEvent('page');
      await link.click();
      const help = await opened;
      await help.waitForLoadState('load');
      expect_equal(await help.locator('h1').textContent(), 'Langkah pertama', 'the streamers\' help in Indonesian');
      expect_equal(new URL(dashboard.url()).pathname, route, 'the dashboard page after the click');
      await suite.shoot(help, 'help-page');
      await help.close();
      // In English the link opens the English help, which names the labels as the pages show them then.
      await dashboard.selectOption('.sidebar .lang select', 'en');
      await eventually('the English help link', async () => (await link.getAttribute('href')) === `${program.origin}/help/en`);
      const opened_en = context.waitForEvent('page');
      await link.click();
      const help_en = await opened_en;
      await help_en.waitForLoadState('load');
      expect_equal(await help_en.locator('h1').textContent(), 'First steps', 'the streamers\' help in English');
      expect_equal(await help_en.locator('strong', { hasText: 'Overlay list' }).count() > 0, true, 'the side bar\'s English label in the help');
      await help_en.close();
      await dashboard.selectOption('.sidebar .lang select', 'id');
      await dashboard.close();
    }
  });
});
