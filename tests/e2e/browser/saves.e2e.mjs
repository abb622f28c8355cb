// What Overlay Asset stores once typing pauses is stored when the page goes before the pause
// ends: through a side-bar link or a closed tab, 0, 150 and 400 ms after the last key, in an
// overlay's editor and in the automation rules. While another connection holds the database,
// a save queued behind one on its way is sent when the tab closes, and the later text is the one
// stored; a save that fails says why, is tried again past its second try, and stores itself once
// the database is free.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { Suite, eventually, expect_equal, expect_true, text_of } from './harness.mjs';

/** A second connection that holds the database file's write lock until `release`. */
async function hold_database(file) {
  const shell = spawn('sqlite3', [file], { stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  shell.stdout.on('data', (chunk) => (output += chunk.toString()));
  shell.stderr.on('data', (chunk) => (output += chunk.toString()));
  const ended = new Promise((resolve) => shell.once('exit', resolve));
  shell.stdin.write('.timeout 5000\nBEGIN IMMEDIATE;\nSELECT \'held\';\n');
  await eventually('the write lock held by sqlite3', async () => output.includes('held'));
  return {
    release: async () => {
      shell.stdin.end('ROLLBACK;\n.quit\n');
      await ended;
    },
  };
}

const message_field = '.editor-form label:has-text("Teks pesan") input';
const hotkey_field = '.rule label:text-is("Hotkey") input';

Suite.run('saves', async (suite, program, browser) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });

  const open_editor = async (label, name) => {
    const page = await suite.open_page(context, `${program.origin}/dashboard`, label);
    await page.click(`.asset-item:text-is("${name}")`);
    return page;
  };

  // Each way of leaving, for each editor that stores after a pause; the text is stored all the same.
  const leave_by = {
    link: (page) => page.click('.nav-item:text-is("Konektor")'),
    close: (page) => page.close({ runBeforeUnload: true }),
  };
  const editors = {
    overlay: {
      open: (label) => open_editor(label, 'Alert follow'),
      field: message_field,
      stored: (state) => state.followerAlertOverlay?.messageText,
    },
    rules: {
      open: async (label) => {
        const page = await open_editor(label, 'Otomasi');
        await page.click('button:text-is("Tambah aturan")');
        return page;
      },
      field: hotkey_field,
      stored: (state) => state.automation?.rules?.at(-1)?.hotkey,
    },
  };
  const table = [
    ['overlay', 0, 'link'],
    ['overlay', 150, 'link'],
    ['overlay', 400, 'link'],
    ['overlay', 0, 'close'],
    ['rules', 0, 'link'],
    ['rules', 400, 'close'],
  ];
  for (const [editor_name, delay, way] of table) {
    await suite.step(`the ${editor_name} editor left by ${way} ${delay} ms after typing stores the text`, async () => {
      const editor = editors[editor_name];
      const page = await editor.open(`${editor_name}-${way}-${delay}`);
      const typed = `teks ${editor_name} ${way} ${delay}`;
      await page.locator(editor.field).last().fill(typed);
      await page.waitForTimeout(delay);
      await leave_by[way](page);
      if (way === 'link') await eventually('the Konektor page', async () => new URL(page.url()).pathname === '/tiktok');
      await eventually(`"${typed}" in /api/state`, async () => editor.stored(await program.state()) === typed);
      if (!page.isClosed()) await page.close();
    });
  }

  await suite.step('a save queued behind one waiting for the held database is sent when the tab closes, and its text is stored', async () => {
    const page = await open_editor('queued', 'Alert follow');
    const sent = [];
    page.on('request', (request) => {
      if (request.method() === 'PUT' && new URL(request.url()).pathname === '/api/state') sent.push(JSON.parse(request.postData() ?? '{}').followerAlertOverlay?.messageText);
    });
    const hold = await hold_database(path.join(program.data_dir, 'vanto.db'));
    try {
      await page.locator(message_field).fill('satu');
      // Its pause ends and its save goes, to wait for the database.
      await eventually('the first save on its way', async () => sent.length === 1);
      await page.waitForTimeout(300);
      await page.locator(message_field).fill('dua');
      await page.waitForTimeout(900);
      expect_equal(sent, ['satu'], 'the later save waits behind the first');
      await page.close({ runBeforeUnload: true });
    } finally {
      await hold.release();
    }
    await eventually('"dua" in /api/state', async () => (await program.state()).followerAlertOverlay?.messageText === 'dua', { timeout: 15_000 });
    // The first save, answered meanwhile or refused as older, has not replaced it.
    await new Promise((resolve) => setTimeout(resolve, 1_000));
    expect_equal((await program.state()).followerAlertOverlay?.messageText, 'dua', 'the stored text a second later');
  });

  await suite.step('a save refused while the database is held says why, is tried again past its second try, and stores once it is free', async () => {
    // The page's clock skips the pauses between tries; the program's wait for the lock is real.
    const clock_context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    await clock_context.clock.install();
    const page = await suite.open_page(clock_context, `${program.origin}/dashboard`, 'held');
    await page.click('.asset-item:text-is("Alert follow")');
    let failed = 0;
    page.on('response', (response) => {
      if (response.request().method() === 'PUT' && new URL(response.url()).pathname === '/api/state' && response.status() !== 200) failed += 1;
    });
    const hold = await hold_database(path.join(program.data_dir, 'vanto.db'));
    let released = false;
    try {
      await page.locator(message_field).fill('teks saat basis data ditahan');
      // The program waits for the lock for 5 s before it answers with the failure.
      const flag = await eventually('the failed flag', async () => text_of(page, '.save-flag.save-failed'), { timeout: 15_000 });
      expect_true(flag.startsWith('Gagal menyimpan: ') && flag.length > 'Gagal menyimpan: '.length, `the reason in the flag, got "${flag}"`);
      await suite.shoot(page, 'save-failed');
      await eventually('the first try failed', async () => failed === 1);
      // Its second try, 3 s later, fails as well.
      await page.clock.fastForward(3_000);
      await eventually('the second try failed', async () => failed === 2, { timeout: 15_000 });
      await hold.release();
      released = true;
    } finally {
      if (!released) await hold.release();
    }
    await page.waitForTimeout(500);
    expect_true((await text_of(page, '.save-flag')).startsWith('Gagal menyimpan: '), 'the flag until a try stores');
    // Nothing typed since: the next try, 10 s later, stores the text and the flag clears.
    await page.clock.fastForward(10_000);
    await eventually('"Tersimpan" after the third try', async () => (await text_of(page, '.save-flag')) === 'Tersimpan', { timeout: 15_000 });
    expect_equal((await program.state()).followerAlertOverlay?.messageText, 'teks saat basis data ditahan', 'the stored text');
    await clock_context.close();
  });
});
