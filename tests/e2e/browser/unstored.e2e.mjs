// Test events while another process (a database browser, a backup tool) holds the program's
// database file: the Dock's test button and Overlay Asset's "Kirim event uji" show the program's
// answer that the event is not stored beside the button that sent it, and the Dock's counters and
// Konektor's event count go with the feed, which lists the event, before and after it is stored.
// A file held past the program's wait loses no event: each is stored once the file is let go, and
// the answers beside the buttons then say that they are stored. A clear pressed while the Dock's
// answer shows says that it works over that answer, then its failure in the banner.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { Suite, count, counter_map, eventually, expect_equal, expect_true, hold_database, text_of, texts } from './harness.mjs';

// The program's reason, as the pages word it in each language.
const NOT_STORED = 'Event uji sudah dikirim ke overlay, tetapi belum tersimpan di database setelah 5 detik.';
const NOT_STORED_EN = 'The test event reached the overlays but is not stored in the database after 5 seconds.';

/** The rows the file holds, read by a connection of its own. */
function stored_rows(file) {
  return new Promise((resolve, reject) => {
    const child = spawn('sqlite3', [file, 'SELECT COUNT(*) FROM live_events;'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk.toString()));
    child.stderr.on('data', (chunk) => (output += chunk.toString()));
    child.once('exit', (code) => (code === 0 ? resolve(Number(output.trim())) : reject(new Error(output))));
  });
}

Suite.run('unstored', async (suite, program, browser) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const origin = program.origin;
  const database = path.join(program.data_dir, 'vanto.db');
  let dock;
  let konektor;
  let asset;
  const events_stat = () => konektor.$$eval('.stat-value', (nodes) => nodes[2].textContent);

  await suite.step('a stored test event from the Dock is counted', async () => {
    konektor = await suite.open_page(context, `${origin}/tiktok`, 'konektor');
    dock = await suite.open_page(context, `${origin}/dock-control`, 'dock');
    asset = await suite.open_page(context, `${origin}/dashboard`, 'overlay-asset');
    await asset.click('.asset-item:text-is("Alert gift")');
    await eventually('the gift alert editor', async () => (await asset.textContent('.editor h2')) === 'Alert gift');
    await dock.click('.dock-tools button:text-is("Chat")');
    await eventually('ALL 1 and CHAT 1', async () => {
      const counters = await counter_map(dock);
      return counters.ALL === '1' && counters.CHAT === '1';
    });
    await eventually('Konektor counting 1 event', async () => (await events_stat()) === '1');
  });

  let hold;
  await suite.step('with the file held, the Dock and Overlay Asset say beside their buttons that the event is not stored', async () => {
    // Where the notes' room ends, as laid out (a click may scroll the page): nothing under them may move when a note comes.
    const feed_top = () => dock.$eval('.dock-feed', (node) => node.offsetTop);
    const controls_bottom = () => asset.$eval('.test-controls', (node) => node.offsetTop + node.offsetHeight);
    const before = [await feed_top(), await controls_bottom()];
    hold = await hold_database(database);
    // Both wait the program's 5 s for the file together.
    await Promise.all([dock.click('.dock-tools button:text-is("Like")'), asset.click('.test-controls button:text-is("Kirim event uji")')]);
    await eventually('the answer beside the Dock\'s test buttons', async () => (await dock.textContent('.dock-test-note')) === NOT_STORED, { timeout: 15_000 });
    await eventually('the answer beside "Kirim event uji"', async () => (await asset.textContent('.test-controls .test-note')) === NOT_STORED, {
      timeout: 15_000,
    });
    expect_true((await dock.$('.dock-banner-slot .banner')) === null, 'no other failure shown in the Dock');
    expect_equal([await feed_top(), await controls_bottom()], before, 'the Dock\'s feed and the editor under the notes, unmoved');
    await suite.shoot(dock, '01-dock-not-stored');
    await suite.shoot(asset, '02-overlay-asset-not-stored');
  });

  await suite.step('the feed lists the unstored events and the counters count them', async () => {
    await eventually('3 rows in the Dock', async () => (await count(dock, '.dock-feed .feed-row')) === 3);
    await eventually('ALL 3, CHAT 1, LIKE 1, GIFT 1', async () => {
      const counters = await counter_map(dock);
      return counters.ALL === '3' && counters.CHAT === '1' && counters.LIKE === '1' && counters.GIFT === '1';
    });
    await eventually('Konektor counting 3 events', async () => (await events_stat()) === '3');
    expect_equal((await texts(konektor, '.feed .feed-row')).length, 3, 'rows in Konektor');
  });

  await suite.step('the answer follows the chosen language', async () => {
    await dock.selectOption('.dock-lang', 'en');
    await eventually('the answer in English', async () => (await dock.textContent('.dock-test-note')) === NOT_STORED_EN);
    await suite.shoot(dock, '03-dock-not-stored-english');
  });

  await suite.step('a clear pressed while the answer shows says that it works over it, then its failure', async () => {
    const note = () => text_of(dock, '.dock-busy-note, .dock-test-note');
    const banner = () => text_of(dock, '.dock-banner-slot .banner');
    await dock.click('.dock-tools button:text-is("Clear")');
    await eventually('the clear\'s note over the answer', async () => (await note()) === 'Clearing the events…');
    expect_equal(await banner(), null, 'the banner while the clear waits');
    // The clear's answer, whichever it is: one that came too late for the page says so at once.
    const failure = await eventually('the clear\'s failure in the banner', async () => {
      const text = await banner();
      return text?.startsWith('The Dock command failed') ? text : null;
    }, {
      timeout: 30_000,
    });
    expect_equal(failure, 'The Dock command failed: the database is locked by another program', 'the clear\'s failure');
    expect_equal(await note(), NOT_STORED_EN, 'the test\'s answer back under the tools');
    await suite.shoot(dock, '04-dock-clear-failed-over-answer');
  });

  await suite.step('once the file is let go the events are stored and counted once', async () => {
    await hold.release();
    await eventually('3 rows in the file', async () => (await stored_rows(database)) === 3);
    await eventually('the Dock\'s banner gone', async () => (await dock.$('.dock-banner-slot .banner')) === null);
    // The notes that said "not stored" say so no more, with no test sent since.
    await eventually('the Dock\'s answer gone', async () => (await dock.$('.dock-test-note')) === null);
    await eventually('"Kirim event uji" answered stored', async () => (await asset.textContent('.test-controls .test-note')) === '✓');
    const reply = await program.messages();
    expect_equal(reply.eventTotals, { gift: 1, like: 1, message: 1 }, 'the totals the pages read');
    await eventually('ALL 3 in the Dock', async () => (await counter_map(dock)).ALL === '3');
    expect_equal(await events_stat(), '3', 'Konektor\'s event count');
    // A test that is stored clears the answer.
    await dock.click('.dock-tools button:text-is("Share")');
    await eventually('ALL 4 in the Dock', async () => (await counter_map(dock)).ALL === '4');
    expect_true((await dock.$('.dock-test-note')) === null, 'no answer left beside the buttons');
  });
});
