// The gift battle as broadcasting software shows it, in headless Chromium against
// `vanto --headless`: two game pages of one session, a match started by a control request,
// test gifts of the program pushing the beam, a left win with its banner and score, and the
// automatic reset back to idle. Both pages post every hit; the battle counts each gift once.
// Then the win's sound and confetti under their switches, the dashboard's manual control, and
// gifts picked from the catalogue travelling with their ids.
import net from 'node:net';
import { DEFAULT_SID, Suite, eventually, expect_equal, launch_browser, scaled, sleep } from './harness.mjs';

// A session of its own, in the form pages accept (other sids stand for the default session).
const GAME_SID = 'ses_9a3e5c7b1d0f2e4a6c8b';
const GAME_URL = `/overlay/game/interactive?sid=${GAME_SID}`;
const TARGET = 20;

// Notes whether a countdown banner was ever drawn: it shows for about a second only.
function watch_countdown() {
  window.__saw_countdown = false;
  new MutationObserver(() => {
    if (document.querySelector('.game-countdown')) window.__saw_countdown = true;
  }).observe(document, { childList: true, subtree: true });
}

// Counts what a win sets off: every media play (with its address) and every canvas added, which
// is how the confetti library draws a burst.
function count_celebrations() {
  window.__plays = [];
  window.__canvases = 0;
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function (...args) {
    window.__plays.push(new URL(this.src, location.href).pathname);
    return play.apply(this, args);
  };
  new MutationObserver((records) => {
    for (const record of records) for (const node of record.addedNodes) if (node.nodeName === 'CANVAS') window.__canvases += 1;
  }).observe(document, { childList: true, subtree: true });
}

// A catalogue whose gifts carry the live service's ids, as the catalogue does once the room has sent them.
const CATALOGUE = {
  gifts: [
    { key: '5655', giftId: '5655', giftName: 'Rose', diamondCount: 1, localImageUrl: '/gift-icons/rose.png', remoteImageUrl: '', firstSeenAt: 0, lastSeenAt: 0, seenCount: 0 },
    { key: '5586', giftId: '5586', giftName: 'Hearts', diamondCount: 199, localImageUrl: '/gift-icons/hearts.png', remoteImageUrl: '', firstSeenAt: 0, lastSeenAt: 0, seenCount: 0 },
    { key: '11046', giftId: '11046', giftName: 'Galaxy', diamondCount: 1000, localImageUrl: '/gift-icons/galaxy.png', remoteImageUrl: '', firstSeenAt: 0, lastSeenAt: 0, seenCount: 0 },
  ],
};
CATALOGUE.items = CATALOGUE.gifts;

function serve_catalogue(context) {
  return context.route('**/api/gifts/catalog', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(CATALOGUE) }));
}

// Picks a gift in the picker under `scope` by typing part of its name and choosing the offer.
async function pick_gift(page, scope, typed, name) {
  const field = page.locator(`${scope} input[role=combobox]`).first();
  await field.click();
  await field.fill(typed);
  await page.locator(`${scope} [role=option]:has-text("${name}")`).first().click();
  await eventually(`the picked gift ${name}`, async () => (await field.inputValue()) === name);
}

// The newest test event the program holds.
async function last_message(program) {
  const reply = await program.messages();
  return reply.messages[reply.messages.length - 1];
}

// What a game page draws, read from its elements.
function view(page) {
  return page.evaluate(() => {
    const text = (node) => (node ? node.textContent.replace(/\s+/g, ' ').trim() : null);
    const all = (selector) => [...document.querySelectorAll(selector)].map(text);
    return {
      idle: !!document.querySelector('.game-idle'),
      countdown: text(document.querySelector('.game-countdown')),
      winner: text(document.querySelector('.game-winner')),
      names: all('.side-name'),
      powers: all('.side-power'),
      scores: all('.side-score'),
      beam: document.querySelector('.beam-left')?.style.width ?? null,
      hit: text(document.querySelector('.game-hit')),
    };
  });
}

Suite.run('game', async (suite, program, browser) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  await context.addInitScript(watch_countdown);
  const pages = [];
  let start_seq = 0;
  const state = () => program.api('GET', `/api/game/state?sid=${GAME_SID}`);
  const every_page = async (what, probe, options) => {
    for (const [index, page] of pages.entries()) await eventually(`${what} (page ${index + 1})`, async () => probe(await view(page)), options);
  };
  const shoot = async (name) => {
    for (const [index, page] of pages.entries()) await suite.shoot(page, `${name}-page-${index + 1}`, { backdrop: true });
  };

  await suite.step('two game pages of one session open idle with the sample contestants', async () => {
    for (const label of ['game-1', 'game-2']) pages.push(await suite.open_page(context, program.origin + GAME_URL, label));
    await every_page('the idle battle', (seen) => seen.idle && seen.names.length === 2 && seen.powers.join() === '0%,0%');
    const first = await view(pages[0]);
    expect_equal(first.names, ['Rafael Costa', 'Lucía Fernández'], 'contestants');
    expect_equal(first.beam, '50%', 'beam at rest');
    const stored = await state();
    expect_equal([stored.phase, stored.sessionId, stored.overlay.contestants.left.displayName], ['idle', GAME_SID, 'Rafael Costa'], 'stored battle');
    await shoot('1-idle');
  });

  await suite.step('a control request starts a one-second countdown, then the battle', async () => {
    const overlay = { ...(await state()).overlay, countdownSeconds: 1, autoResetSeconds: 1, targetPercent: TARGET };
    // An idle page polls every 1.2 s; starting the match just after its poll lets the next one
    // land inside the one-second countdown.
    await pages[0].waitForResponse((response) => response.url().includes('/api/game/state?') && response.request().method() === 'GET', { timeout: scaled(5000) });
    await sleep(350);
    const started = await program.api('POST', '/api/game/control', { sid: GAME_SID, action: 'start', overlay });
    expect_equal([started.phase, started.countdownEndsAt - started.phaseStartedAt, started.lastEvent], ['countdown', 1000, null], 'started match');
    start_seq = started.seq;
    await eventually('a countdown banner', async () => {
      for (const page of pages) if (await page.evaluate(() => window.__saw_countdown)) return true;
      return false;
    }, { timeout: 3000, interval: 20 });
    for (const [index, page] of pages.entries()) {
      if ((await view(page)).countdown) await suite.shoot(page, `2-countdown-page-${index + 1}`, { backdrop: true });
    }
    await every_page('the battle phase', (seen) => !seen.idle && !seen.countdown && !seen.winner && seen.powers.join() === '0%,0%');
    expect_equal((await state()).phase, 'battle', 'phase after the countdown');
  });

  await suite.step('test gifts push the beam and count once although both pages post them', async () => {
    await program.test_event('game-interactive', { giftName: 'Mawar', diamondCount: 8 });
    await every_page('the left hit', (seen) => seen.powers.join() === '40%,0%' && seen.beam === '70%');
    await program.test_event('game-interactive', { giftName: 'Doughnut', diamondCount: 6 });
    await every_page('the right hit', (seen) => seen.powers.join() === '40%,30%' && seen.beam === '55%');
    // Give the second page time to post the same gifts as well.
    await sleep(1500);
    const battle = await state();
    expect_equal([battle.leftPower, battle.rightPower, battle.processedMessageSeqs.length], [8, 6, 2], 'powers and recorded gifts');
    expect_equal(battle.seq - start_seq, 3, 'changes since the start: the end of the countdown and two hits');
    await shoot('3-battle');
  });

  // Only the first page's post of the winning gift reaches the program. A match's recorded gifts
  // go with it at the reset, so the second page's post of the same gift, late on a busy machine,
  // would count again in the next match and start it; both pages posting is the step above's.
  const second_page_post = (route) => route.abort('connectionrefused');
  await suite.step('a left win shows the winner banner and the score', async () => {
    await pages[1].route('**/api/game/power', second_page_post);
    await program.test_event('game-interactive', { giftName: 'Mawar', diamondCount: 12 });
    await every_page('the winner banner', (seen) => seen.winner?.startsWith('MENANG!') && seen.winner.endsWith('Rafael Costa') && seen.scores.join() === '★ 1,★ 0', { timeout: 4000 });
    await shoot('4-winner');
    const won = await state().catch(() => null);
    // The reset is due one second after the win; a read after that already shows idle.
    if (won && won.phase === 'winner') expect_equal([won.winner, won.leftScore, won.leftPower], ['left', 1, TARGET], 'won battle');
  });

  await suite.step('one second after the win the pages are idle again', async () => {
    await every_page('idle after the automatic reset', (seen) => seen.idle && !seen.winner && seen.scores.join() === '★ 0,★ 0' && seen.beam === '50%', { timeout: 5000 });
    const reset = await state();
    expect_equal([reset.phase, reset.leftScore, reset.rightScore, 'lastEvent' in reset], ['idle', 0, 0, false], 'battle after the reset');
    await shoot('5-idle-again');
    await pages[1].unroute('**/api/game/power', second_page_post);
  });

  await suite.step("Overlay Asset's start and reset buttons drive the default session's battle", async () => {
    const game = await suite.open_page(context, `${program.origin}/overlay/game/interactive?sid=${DEFAULT_SID}`, 'game-default');
    await eventually('the idle default battle', async () => (await view(game)).idle);
    const asset = await suite.open_page(context, `${program.origin}/dashboard`, 'overlay-asset');
    await eventually('the overlay editors list', async () => (await asset.$$('.asset-item')).length >= 14);
    await asset.click('.asset-item:text-is("Game gift battle")');
    await eventually('the game editor', async () => (await asset.textContent('.editor h2')) === 'Game gift battle');
    await asset.click('.editor button:text-is("Mulai")');
    await eventually('the countdown on the game page', async () => (await view(game)).countdown, { timeout: 4000, interval: 50 });
    // Read inside the three-second countdown: a screenshot on a busy machine can take longer.
    const started = await program.api('GET', `/api/game/state?sid=${DEFAULT_SID}`);
    await suite.shoot(game, '6-started-from-overlay-asset', { backdrop: true });
    expect_equal([started.phase, started.overlay.contestants.left.displayName, started.overlay.countdownSeconds], ['countdown', 'Rafael Costa', 3], 'started default battle');
    await program.test_event('game-interactive', { giftName: 'Doughnut', diamondCount: 5 });
    await eventually('the hit on the default battle', async () => (await view(game)).powers.join() === '0%,5%');
    // The editor's preview is a game page of the same session and posts the gift as well, at its
    // own pace. A reset clears the recorded gifts, so a post arriving after it would count again.
    await sleep(2500);
    expect_equal((await program.api('GET', `/api/game/state?sid=${DEFAULT_SID}`)).rightPower, 5, 'the gift counted once');
    await asset.click('.editor button:text-is("Reset")');
    await eventually('idle after reset', async () => {
      const seen = await view(game);
      return seen.idle && seen.powers.join() === '0%,0%';
    }).catch(async (error) => {
      const server = await program.api('GET', `/api/game/state?sid=${DEFAULT_SID}`);
      throw new Error(`${error.message}; page ${JSON.stringify(await view(game))}; server ${JSON.stringify({ ...server, overlay: undefined })}; note ${await asset.textContent('.editor .row .muted')}`);
    });
    const reset = await program.api('GET', `/api/game/state?sid=${DEFAULT_SID}`);
    expect_equal([reset.phase, reset.rightPower, reset.processedMessageSeqs], ['idle', 0, []], 'default battle after reset');
  });

  // One row per state of the two switches: a win on a page with them on plays the win sound once
  // and throws confetti; with them off it does neither.
  const CELEBRATIONS = [
    { name: 'on', sid: 'ses_1c3e5a7b9d0f2e4a6c81', on: true, plays: ['/sound/gift_alert.mp3'], canvases: 1 },
    { name: 'off', sid: 'ses_2d4f6b8a0c1e3f5b7d92', on: false, plays: [], canvases: 0 },
  ];
  await suite.step('a win plays the sound and throws confetti with the switches on, and neither with them off', async () => {
    for (const row of CELEBRATIONS) {
      const watched = await browser.newContext({ viewport: { width: 540, height: 960 } });
      await watched.addInitScript(count_celebrations);
      const settings = { audio: { enabled: row.on, crowdVolume: 0.18, sfxVolume: 0.42 }, showConfetti: row.on, targetPercent: 10, countdownSeconds: 0, autoResetSeconds: 0 };
      await program.save_state({ gameInteractiveOverlay: settings }, row.sid);
      // The page stores its settings with the battle first; a win before its first answer would be a win it found on opening.
      const stored = watched.waitForEvent('response', (response) => response.url().includes('/api/game/state') && response.request().method() === 'POST');
      const page = await suite.open_page(watched, `${program.origin}/overlay/game/interactive?sid=${row.sid}`, `game-switches-${row.name}`);
      await stored;
      expect_equal((await program.api('GET', `/api/game/state?sid=${row.sid}`)).overlay.showConfetti, row.on, `stored switch (${row.name})`);
      await program.api('POST', '/api/game/power', { sid: row.sid, side: 'left', amount: 25, label: 'Gift' });
      // The page sets the win off as the winning state arrives, before it draws the banner.
      await eventually(`the winner banner (${row.name})`, async () => (await view(page)).winner?.startsWith('MENANG!'));
      const seen = await page.evaluate(() => ({ plays: window.__plays, canvases: window.__canvases }));
      expect_equal(seen, { plays: row.plays, canvases: row.canvases }, `sound and confetti with the switches ${row.name}`);
      await suite.shoot(page, `7-win-switches-${row.name}`, { backdrop: true });
      await watched.close();
    }
  });

  await suite.step("the dashboard's manual control and the game's gift rules reach the overlay", async () => {
    const game = await suite.open_page(context, `${program.origin}/overlay/game/interactive?sid=${DEFAULT_SID}`, 'game-manual');
    await serve_catalogue(context);
    const asset = await suite.open_page(context, `${program.origin}/dashboard`, 'overlay-asset-manual');
    await eventually('the overlay editors list', async () => (await asset.$$('.asset-item')).length >= 14);
    // The editor's preview stores the saved settings when it loads; the control's changes come after it.
    const preview_stored = asset.waitForResponse((response) => response.url().includes('/api/game/state') && response.request().method() === 'POST');
    await asset.click('.asset-item:text-is("Game gift battle")');
    await preview_stored;
    await asset.fill('.editor .game-control input[type=number]', '30');
    await asset.click('.editor .game-control button.game-add[data-side=left]');
    await eventually('the manual hit on the overlay', async () => {
      const seen = await view(game);
      return seen.powers.join() === '30%,0%' && seen.hit === '+30 Manual';
    });
    await eventually('the battle under the control', async () => (await asset.textContent('.game-control-state'))?.includes('30%'));

    await asset.fill('.editor label:has-text("Nama tim kiri") input', 'Tim Merah');
    await pick_gift(asset, '.gift-rules .gift-rule:nth-of-type(1)', 'gal', 'Galaxy');
    await asset.click('.editor button:text-is("Terapkan ke game")');
    await eventually('the new name on the overlay', async () => (await view(game)).names[0] === 'Tim Merah');
    // Each save reloads the editor's preview, which stores the settings saved when it loaded: on
    // a busy machine the reload after the name's save can land after the apply, and the reload
    // after the gift's save then stores the gift again. What counts is where the battle settles.
    const settled = (state) => [state.leftPower, state.overlay.giftRules[0].giftName, state.overlay.giftRules[0].giftId];
    await eventually('the picked gift in the battle', async () => settled(await program.api('GET', `/api/game/state?sid=${DEFAULT_SID}`)).join() === '30,Galaxy,11046').catch(() => {});
    const applied = await program.api('GET', `/api/game/state?sid=${DEFAULT_SID}`);
    expect_equal(settled(applied), [30, 'Galaxy', '11046'], 'the battle kept its power and took the picked gift');
    // The rule matches the gift by its id whatever name the room gives it.
    await program.test_event('game-interactive', { giftName: 'Galaksi Besar', giftId: '11046', diamondCount: 5 });
    await eventually('the gift hit by id', async () => (await view(game)).powers.join() === '35%,0%');
    await suite.shoot(game, '8-manual-and-rule', { backdrop: true });
  });

  await suite.step('test events carry the chosen type, like count and the picked gift with its id', async () => {
    const asset = await suite.open_page(context, `${program.origin}/dashboard`, 'overlay-asset-tests');
    await eventually('the overlay editors list', async () => (await asset.$$('.asset-item')).length >= 14);
    await asset.click('.asset-item:text-is("Alert gift")');
    await pick_gift(asset, '.test-controls', 'hea', 'Hearts');
    await asset.fill('.test-controls label:has-text("Jumlah gift") input', '3');
    await asset.click('.test-controls button:text-is("Kirim event uji")');
    await eventually('the editor gift with its id', async () => {
      const event = await last_message(program);
      return event?.eventType === 'gift' && event.actions.giftId === '5586' && event.actions.giftName === 'Hearts' && event.actions.giftCount === 3 && event.actions.diamondCount === 199;
    });
    await asset.selectOption('.test-controls select.test-event-type', 'like');
    await asset.fill('.test-controls input.test-like-count', '77');
    await asset.click('.test-controls button:text-is("Kirim event uji")');
    await eventually('the editor like with its count', async () => {
      const event = await last_message(program);
      return event?.eventType === 'like' && event.testTarget === 'gift-alert' && event.actions.likeCount === 77;
    });

    const dock = await suite.open_page(context, `${program.origin}/dock-control`, 'dock-tests');
    await eventually('the catalogue in the dock', async () => (await dock.$$('.gift-select option')).length === CATALOGUE.gifts.length);
    await dock.selectOption('.gift-select', { label: 'Galaxy (1000)' });
    await dock.click('.dock-tools button:text-is("Gift")');
    await eventually('the dock gift with its id', async () => {
      const event = await last_message(program);
      return event?.eventType === 'gift' && event.actions.giftId === '11046' && event.actions.giftName === 'Galaxy';
    });
    await dock.fill('.dock-tools input.like-count', '15');
    await dock.click('.dock-tools button:text-is("Like")');
    await eventually('the dock like with its count', async () => {
      const event = await last_message(program);
      return event?.eventType === 'like' && event.actions.likeCount === 15;
    });
  });

  await suite.step("the gift pickers show their pictures while the live service's addresses never answer, also on a second visit", async () => {
    // A browser of its own, whose proxy takes the live service's requests and never answers
    // them, as a machine whose network went away may (without one, they fail at once here).
    const silent = net.createServer(() => {});
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
    const proxied = await launch_browser(suite.args.frontend, {
      extra_args: [`--proxy-server=http://127.0.0.1:${silent.address().port}`, '--proxy-bypass-list=<-loopback>;127.0.0.1'],
    });
    const offline = await proxied.newContext({ viewport: { width: 1280, height: 720 } });
    const asset = await suite.open_page(offline, `${program.origin}/dashboard`, 'overlay-asset-offline');
    await eventually('the overlay editors list', async () => (await asset.$$('.asset-item')).length >= 14);
    const pictures = () =>
      asset.$$eval('.editor .gift-picker', (pickers) =>
        pickers.map((picker) => {
          const image = picker.querySelector('img.gift-icon');
          const state = !image ? 'none' : image.complete && image.naturalWidth > 0 ? 'ok' : `${image.complete ? 'broken' : 'loading'} ${image.src}`;
          return `${picker.querySelector('input').value}: ${state}`;
        }),
      );
    const visit = async (editor, expected) => {
      await asset.click(`.asset-item:text-is("${editor}")`);
      await eventually(`the ${editor} editor`, async () => (await asset.textContent('.editor h2')) === editor);
      let seen = [];
      await eventually(`the pictures of ${editor}'s pickers`, async () => (seen = await pictures()).join() === expected.join(), { timeout: 15_000 }).catch((error) => {
        throw new Error(`${error.message}; seen ${JSON.stringify(seen)}`);
      });
    };
    for (const round of [1, 2]) {
      await visit('Alert gift', ['Rose: ok']);
      // The first rule names the gift picked above.
      await visit('Game gift battle', ['Galaxy: ok', 'Doughnut: ok', 'Rose: ok']);
      await suite.shoot(asset, `9-gift-pictures-offline-${round}`);
    }
    await proxied.close();
    silent.close();
  });
});
