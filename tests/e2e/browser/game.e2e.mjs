// The gift battle as broadcasting software shows it, in headless Chromium against
// `vanto --headless`: two game pages of one session, a match started by a control request,
// test gifts of the program pushing the beam, a left win with its banner and score, and the
// automatic reset back to idle. Both pages post every hit; the battle counts each gift once.
import { DEFAULT_SID, Suite, eventually, expect_equal, sleep } from './harness.mjs';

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
    await pages[0].waitForResponse((response) => response.url().includes('/api/game/state?') && response.request().method() === 'GET', { timeout: 5000 });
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

  await suite.step('a left win shows the winner banner and the score', async () => {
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
    await suite.shoot(game, '6-started-from-overlay-asset', { backdrop: true });
    const started = await program.api('GET', `/api/game/state?sid=${DEFAULT_SID}`);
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
});
