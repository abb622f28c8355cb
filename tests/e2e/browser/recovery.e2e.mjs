// A dashboard page whose web process ended: the desktop shell reloads it and says so with the
// window event 'vanto-page-recovered'; what the streamer had typed and not saved comes back from
// session storage into the same field, through the page's own input handling. An ordinary load
// leaves the field as the page draws it.
import { Suite, eventually, expect_equal } from './harness.mjs';

const field_value = (page) => page.evaluate(() => document.getElementById('username')?.value ?? null);

Suite.run('recovery', async (suite, program, browser) => {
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
});
