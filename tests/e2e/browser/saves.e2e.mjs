// What Overlay Asset stores once typing pauses is stored when the page goes before the pause
// ends: through a side-bar link or a closed tab, 0, 150 and 400 ms after the last key, in an
// overlay's editor and in the automation rules. While another connection holds the database,
// a change made behind one on its way is sent when the tab closes, and the later text is the one
// stored; a change the program keeps for the held database says so in the flag, shows after a
// reload, and turns "Tersimpan" once the database is free.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { Suite, eventually, expect_equal, text_of } from './harness.mjs';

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

  await suite.step('a change made behind one waiting for the held database is sent when the tab closes, and its text is stored', async () => {
    const page = await open_editor('queued', 'Alert follow');
    const sent = [];
    page.on('request', (request) => {
      if (request.method() === 'PATCH' && new URL(request.url()).pathname === '/api/state') sent.push(JSON.parse(request.postData() ?? '{}').patch?.followerAlertOverlay?.messageText);
    });
    const hold = await hold_database(path.join(program.data_dir, 'vanto.db'));
    try {
      await page.locator(message_field).fill('satu');
      // Its pause ends and its patch goes, to meet the held database.
      await eventually('the first patch on its way', async () => sent.length === 1);
      await page.locator(message_field).fill('dua');
      await page.close({ runBeforeUnload: true });
    } finally {
      await hold.release();
    }
    await eventually('"dua" in /api/state', async () => (await program.state()).followerAlertOverlay?.messageText === 'dua', { timeout: 15_000 });
    // The first patch, taken meanwhile or refused as older, has not replaced it.
    await new Promise((resolve) => setTimeout(resolve, 1_000));
    expect_equal((await program.state()).followerAlertOverlay?.messageText, 'dua', 'the stored text a second later');
  });

  // A key typed into a text field changes only the editor's settings, and the editor draws again
  // with the save: whatever draws it before then (a box ticked, another field's number, Simpan)
  // keeps the typed text in its field and stores it with the other change.
  const redraws = [
    ['a box ticked', (page) => page.locator('.editor-form label.check:has-text("Putar suara") input').click(), (state) => state.followerAlertOverlay?.sound === false],
    ['a number typed', (page) => page.locator('.editor-form label:has-text("Volume") input').fill('35'), (state) => state.followerAlertOverlay?.volume === 35],
    ['Simpan', (page) => page.click('.editor-form .row button.primary'), () => true],
  ];
  for (const [what, redraw, stored] of redraws) {
    await suite.step(`text typed, then ${what} before the pause: the field keeps the text and both are stored`, async () => {
      const page = await open_editor(`typed-then-${what.replace(/\W+/g, '-')}`, 'Alert follow');
      const field = page.locator(message_field);
      await field.click();
      await page.keyboard.press('Control+A');
      const typed = `ketik lalu ${what}`;
      await page.keyboard.type(typed);
      await redraw(page);
      expect_equal(await field.inputValue(), typed, 'the field right after the editor drew again');
      await eventually(`"${typed}" and ${what} in /api/state`, async () => {
        const state = await program.state();
        return state.followerAlertOverlay?.messageText === typed && stored(state);
      });
      await eventually('"Tersimpan"', async () => (await text_of(page, '.save-flag')) === 'Tersimpan');
      expect_equal(await field.inputValue(), typed, 'the field once stored');
      await page.close();
    });
  }

  await suite.step('a change made while the database is held is kept, says so, shows after a reload, and turns "Tersimpan" once the database is free', async () => {
    const page = await open_editor('held', 'Alert follow');
    const typed = 'teks saat basis data ditahan';
    const hold = await hold_database(path.join(program.data_dir, 'vanto.db'));
    try {
      await page.locator(message_field).fill(typed);
      await eventually('the kept flag', async () => (await text_of(page, '.save-flag.save-kept')) === 'Tersimpan sementara, menunggu database…', { timeout: 15_000 });
      await suite.shoot(page, 'save-kept');
      await page.reload();
      await page.click('.asset-item:text-is("Alert follow")');
      await eventually('the kept text after a reload', async () => (await page.locator(message_field).inputValue().catch(() => '')) === typed);
      await page.locator(message_field).fill(`${typed} lagi`);
      await eventually('the kept flag for the later change', async () => (await text_of(page, '.save-flag.save-kept')) !== null, { timeout: 15_000 });
    } finally {
      await hold.release();
    }
    await eventually('"Tersimpan" once the database is free', async () => (await text_of(page, '.save-flag')) === 'Tersimpan', { timeout: 15_000 });
    expect_equal((await program.state()).followerAlertOverlay?.messageText, `${typed} lagi`, 'the stored text');
    await page.close();
  });
});
