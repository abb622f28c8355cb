// The live-event overlays as broadcasting software loads them, in headless Chromium against
// `vanto --headless`: each overlay at 1080x1920 and at small browser-source sizes, driven by the
// test events of the program, checked for what it shows (text, counts, order, ranking, alerts one
// after another), emptied by clear, bounded under a long run, and showing peer markup as text.
import fs from 'node:fs';
import path from 'node:path';
import { DEFAULT_SID, Suite, eventually, expect_equal, expect_true, scaled, sleep } from './harness.mjs';

const OTHER_SID = 'ses_0123456789abcdef0123';
const MARKUP_TEXT = '<b>bold</b><img src=x onerror="window.__injected=1">';
const MARKUP_NAME = '<i>Peer</i><script>window.__injected=2</script>';
const LONG_RUN_EVENTS = 2000;
const LONG_RUN_TARGETS = ['chat-box', 'like-alert', 'gift-alert', 'join-info', 'absen-heart-me', 'like-scatter', 'follow-alert', 'superfan-overlay', 'viewer-counter'];

// Label, address and the kind class the page's stage carries once rendered.
const OVERLAY_PAGES = [
  ['chat', `/overlay/chat?sid=${DEFAULT_SID}`, 'kind-chat'],
  ['chat-highlight', `/overlay/chat?sid=${DEFAULT_SID}&overlayId=chat-highlight`, 'kind-chat'],
  ['join', '/overlay/join', 'kind-join'],
  ['follow-alert', '/overlay/follow/alert', 'kind-follow'],
  ['gift-alert', `/overlay/gift/alert?sid=${DEFAULT_SID}`, 'kind-gift'],
  ['gift-alert-fast', `/overlay/gift/alert?sid=${DEFAULT_SID}&cfg=fast`, 'kind-gift'],
  ['like-alert', '/overlay/like/alert', 'kind-like-alert'],
  ['like-alert-fast', `/overlay/like/alert?sid=${DEFAULT_SID}&cfg=fast`, 'kind-like-alert'],
  ['gift-leaderboard', '/overlay/gift/leaderboard', 'kind-gift-leaderboard'],
  ['like-leaderboard', '/overlay/like/leaderboard', 'kind-like-leaderboard'],
  ['like-scatter', '/overlay/like/scatter', 'kind-like-scatter'],
  ['viewer-status', '/overlay/viewer/status', 'kind-viewer-status'],
  ['absen-heart', '/overlay/absen/heart', 'kind-absen'],
  ['absen-alert', '/overlay/chat/absen-alert', 'kind-absen'],
  ['superfan', '/overlay/superfan', 'kind-superfan'],
  ['branding', '/overlay/branding/focus?sid=not-a-session', 'kind-branding'],
  ['static', `/overlay/static?sid=${DEFAULT_SID}&itemId=logo-1`, 'kind-static'],
];

const SMALL_SIZES = [
  { width: 360, height: 640 },
  { width: 640, height: 360 },
];

// Records every alert or highlight card that enters, and the most shown at once.
function record_cards() {
  window.__cards = [];
  window.__most_cards = 0;
  const seen = new WeakSet();
  const scan = () => {
    const cards = document.querySelectorAll('.alert-card, .highlight-card');
    window.__most_cards = Math.max(window.__most_cards, cards.length);
    for (const card of cards) {
      if (seen.has(card)) continue;
      seen.add(card);
      window.__cards.push(card.textContent.replace(/\s+/g, ' ').trim());
    }
  };
  new MutationObserver(scan).observe(document, { childList: true, subtree: true });
}

const texts = (page, selector) => page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent.replace(/\s+/g, ' ').trim()));
const count = (page, selector) => page.$$eval(selector, (nodes) => nodes.length);
const cards = (page) => page.evaluate(() => window.__cards.slice());

async function stage_transform(page) {
  return page.$eval('#app', (stage) => {
    const match = /translate\(([-\d.]+)px, ([-\d.]+)px\) scale\(([-\d.]+)\)/.exec(stage.style.transform);
    return match ? match.slice(1).map(Number) : null;
  });
}

Suite.run('overlays', async (suite, program, browser) => {
  const origin = program.origin;
  const context = await browser.newContext({ viewport: { width: 1080, height: 1920 } });
  await context.addInitScript(record_cards);
  const pages = new Map();
  const page = (label) => pages.get(label);

  // Saved settings as the Overlay Asset editor writes them, and the fast variants as named configurations.
  await suite.step('the dashboard document, named configurations and a static picture are stored', async () => {
    const static_dir = path.join(program.data_dir, 'static-overlays');
    fs.mkdirSync(static_dir, { recursive: true });
    const picture = path.join(static_dir, 'logo.png');
    fs.copyFileSync(path.join(suite.args.frontend, 'public', 'vanto-logo.png'), picture);
    const document = await program.state();
    await program.save_state({
      ...document,
      joinOverlay: { themeId: 'glass', maxItems: 5, displaySeconds: 3, messageText: 'bergabung ke live' },
      followerAlertOverlay: { themeId: 'minimal-purple', displaySeconds: 5, sound: false },
      giftAlertOverlay: { themeId: 'premium-neon-banner', displaySeconds: 5, sound: false, minDiamonds: 1 },
      likeAlertOverlay: { themeId: 'glow-heart', displaySeconds: 5, sound: false, milestones: [100, 500] },
      brandingFocusOverlay: { themeId: 'glass', texts: ['Follow dulu ya', 'Gift = semangat'], intervalSeconds: 2 },
      viewerStatusOverlay: { themeId: 'glass', label: 'LIVE', showTotal: true },
      overlays: [
        { id: 'chat-main', themeId: 'glass', maxMessages: 6, showAvatar: true },
        { id: 'chat-highlight', displaySeconds: 3 },
        { id: 'absen-heart-me', maxItems: 4 },
        { id: 'superfan-overlay', displaySeconds: 5 },
      ],
      staticOverlay: {
        id: 'static-overlay',
        name: 'Static Overlay',
        items: [{ id: 'logo-1', name: 'Logo', sourcePath: picture, fileName: 'logo.png', x: 40, y: 60, width: 300, opacity: 1 }],
      },
    });
    await program.save_state({ brandingFocusOverlay: { texts: ['Sesi lain'] } }, OTHER_SID);
    for (const overlay_id of ['gift-alert', 'like-alert']) {
      const reply = await program.api('PUT', '/api/overlay/config', {
        sid: DEFAULT_SID,
        overlayId: overlay_id,
        cfg: 'fast',
        config: { displaySeconds: 1, sound: false, milestones: [100, 500] },
      });
      expect_equal(reply.ok, true, `named configuration of ${overlay_id}`);
    }
    await program.api('PUT', '/api/overlay/config', { sid: DEFAULT_SID, overlayId: 'branding-focus', cfg: 'malam', config: { texts: ['Dari cfg'] } });
    await program.api('PUT', '/api/overlay/config', { sid: DEFAULT_SID, overlayId: 'follow-alert', cfg: 'loud', config: { sound: true, volume: 50 } });
  });

  await suite.step('every overlay loads at 1080x1920 on a transparent stage', async () => {
    await Promise.all(
      OVERLAY_PAGES.map(async ([label, address]) => pages.set(label, await suite.open_page(context, origin + address, label))),
    );
    for (const [label, , kind_class] of OVERLAY_PAGES) {
      const current = page(label);
      await eventually(`${label} rendered`, () => current.$eval('#app', (stage, name) => stage.classList.contains(name), kind_class));
      const backgrounds = await current.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundColor]);
      expect_equal(backgrounds, ['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)'], `${label} background`);
      expect_equal(await stage_transform(current), [0, 0, 1], `${label} stage at full size`);
    }
    // Feeds treat their first read as history: wait until every feed has polled once.
    for (const [label] of OVERLAY_PAGES) {
      if (['branding', 'static'].includes(label)) continue;
      await eventually(`${label} polled`, () =>
        page(label).evaluate(() => performance.getEntriesByType('resource').some((entry) => entry.name.includes('/api/tiktok/'))),
      );
    }
    await sleep(800);
  });

  await suite.step('static, branding and viewer status show what they hold before any event', async () => {
    await eventually('the static picture', () =>
      page('static').$eval('img.static-item', (image) => image.complete && image.naturalWidth > 0 && image.getBoundingClientRect().width === 300),
    );
    // "not-a-session" is not a session id: the default session's texts show.
    await eventually('the first branding text', async () => (await texts(page('branding'), '.branding-text')).join() === 'Follow dulu ya');
    await eventually('the branding texts in turn', async () => (await texts(page('branding'), '.branding-text')).join() === 'Gift = semangat', { timeout: 5000 });
    await eventually('viewer status at 0', async () => (await texts(page('viewer-status'), '.viewer-count')).join() === '0');
    expect_equal(await texts(page('gift-leaderboard'), '.board-empty'), ['—'], 'empty gift leaderboard');
    expect_equal(await texts(page('gift-leaderboard'), '.board-title'), ['Top Gifter'], 'gift leaderboard title');
    expect_equal(await texts(page('like-leaderboard'), '.board-title'), ['Top Liker'], 'like leaderboard title');
    await suite.shoot(page('static'), 'static-1080x1920', { backdrop: true });
    await suite.shoot(page('branding'), 'branding-1080x1920', { backdrop: true });
  });

  await suite.step('sid, cfg and theme choose what the branding overlay shows', async () => {
    const other = await suite.open_page(context, `${origin}/overlay/branding/focus?sid=${OTHER_SID}&theme=minimal-purple`, 'branding-other');
    await eventually('the other session\'s text', async () => (await texts(other, '.branding-text')).join() === 'Sesi lain');
    expect_true(await other.$eval('#app', (stage) => stage.classList.contains('theme-minimal-purple')), 'theme from the query');
    await other.goto(`${origin}/overlay/branding/focus?sid=${DEFAULT_SID}&cfg=malam`);
    await eventually('the named configuration\'s text', async () => (await texts(other, '.branding-text')).join() === 'Dari cfg');
    await other.goto(`${origin}/overlay/branding/focus?sid=${DEFAULT_SID}&theme=no-such-theme`);
    await eventually('the saved theme when the query names none it knows', async () => other.$eval('#app', (stage) => stage.classList.contains('theme-glass')));
    await other.close();
  });

  await suite.step('chat shows chat messages', async () => {
    for (let index = 0; index < 3; index += 1) await program.test_event('chat-box');
    await eventually('3 chat bubbles', async () => (await count(page('chat'), '.chat-bubble')) === 3);
    expect_equal(await texts(page('chat'), '.chat-name'), ['VANTO Test', 'VANTO Test', 'VANTO Test'], 'chat names');
    expect_equal(await texts(page('chat'), '.chat-text'), Array(3).fill('Halo dari desktop-native test'), 'chat texts');
    await suite.shoot(page('chat'), 'chat-1080x1920', { backdrop: true });
    // While the server cannot be reached the overlay keeps what it shows and keeps asking.
    await page('chat').route('**/api/**', (route) => route.abort('connectionrefused'));
    await program.test_event('chat-box');
    await sleep(1600);
    expect_equal(await count(page('chat'), '.chat-bubble'), 3, 'chat bubbles while unreachable');
    await page('chat').unroute('**/api/**');
    await eventually('the message sent meanwhile', async () => (await count(page('chat'), '.chat-bubble')) === 4);
  });

  await suite.step('the chat highlight shows highlights one after another, peer markup as text', async () => {
    await program.test_event('chat-highlight');
    const reply = await program.api('POST', '/api/tiktok/highlight', {
      seq: 987654,
      message: { eventType: 'message', message: MARKUP_TEXT, displayName: MARKUP_NAME, username: 'peer', avatar: 'javascript:alert(1)' },
    });
    expect_equal(reply.ok, true, 'highlight of a supplied message');
    const highlight = page('chat-highlight');
    await eventually('the test highlight card', async () => (await texts(highlight, '.highlight-text')).join() === 'Halo dari desktop-native test');
    await sleep(500);
    await suite.shoot(highlight, 'chat-highlight-1080x1920', { backdrop: true });
    await eventually('the supplied message as text', async () => (await texts(highlight, '.highlight-text')).join() === MARKUP_TEXT, { timeout: 6000 });
    expect_equal(await texts(highlight, '.highlight-name'), [MARKUP_NAME], 'peer name as text');
    expect_equal(await count(highlight, '.highlight-card b, .highlight-card img:not(.ov-avatar), .highlight-card i, .highlight-card script'), 0, 'no markup elements');
    expect_equal(await highlight.evaluate(() => window.__injected ?? null), null, 'no script ran');
    expect_true(!(await highlight.$eval('.highlight-card .ov-avatar', (image) => image.getAttribute('src'))).startsWith('javascript:'), 'no script address as a picture');
    await suite.shoot(highlight, 'chat-highlight-markup-1080x1920', { backdrop: true });
    expect_equal(await highlight.evaluate(() => window.__most_cards), 1, 'highlight cards shown at once');
    // The chat list ignores highlights.
    expect_equal(await count(page('chat'), '.chat-bubble'), 4, 'chat bubbles after highlights');
  });

  await suite.step('joins and the viewer status follow the test joins', async () => {
    await program.test_event('join-info');
    await program.test_event('join-info');
    await program.test_event('viewer-counter');
    await eventually('3 join toasts', async () => (await count(page('join'), '.join-toast')) === 3);
    expect_equal(await texts(page('join'), '.join-line'), Array(3).fill('bergabung ke live'), 'join lines');
    await eventually('viewer count 3', async () => (await texts(page('viewer-status'), '.viewer-count')).join() === '3');
    expect_equal(await texts(page('viewer-status'), '.viewer-label'), ['LIVE'], 'viewer label');
    await suite.shoot(page('join'), 'join-1080x1920', { backdrop: true });
    await suite.shoot(page('viewer-status'), 'viewer-status-1080x1920', { backdrop: true });
    await eventually('the join toasts leave after their display time', async () => (await count(page('join'), '.join-toast')) === 0, { timeout: 6000 });
  });

  await suite.step('the follow alert shows the new follower and plays its sound', async () => {
    const loud = await suite.open_page(context, `${origin}/overlay/follow/alert?cfg=loud`, 'follow-alert-sound');
    await eventually('the sound page polled', () =>
      loud.evaluate(() => performance.getEntriesByType('resource').some((entry) => entry.name.includes('/api/tiktok/'))),
    );
    const sound = loud.waitForResponse((response) => response.url().endsWith('/sound/follow_alert.mp3'), { timeout: scaled(10_000) });
    await program.test_event('follow-alert');
    const sound_status = (await sound).status();
    expect_true(sound_status === 200 || sound_status === 206, `the follow sound is served, status ${sound_status}`);
    await loud.close();
    const follow = page('follow-alert');
    await eventually('the follow card', async () => (await texts(follow, '.alert-kicker')).join() === 'NEW FOLLOWER');
    expect_equal(await texts(follow, '.alert-name'), ['VANTO Test'], 'follower name');
    expect_equal(await texts(follow, '.alert-line'), ['mulai mengikuti!'], 'follow line');
    await sleep(600);
    await suite.shoot(follow, 'follow-alert-1080x1920', { backdrop: true });
  });

  await suite.step('gift alerts queue one after another and the gift leaderboard ranks the senders', async () => {
    const gifts = [
      { giftName: 'Rose', giftCount: 1, diamondCount: 1, giftImageUrl: '/gift-icons/rose.png' },
      { giftName: 'Galaxy', giftCount: 2, diamondCount: 1000 },
      { giftName: 'Lion', giftCount: 3, diamondCount: 29999 },
    ];
    for (const gift of gifts) {
      await program.test_event('gift-alert', gift);
      await sleep(5);
    }
    const fast = page('gift-alert-fast');
    await eventually('three gift alerts in turn', async () => (await cards(fast)).length === 3, { timeout: 15_000 });
    const shown = await cards(fast);
    expect_true(shown[0].includes('Rose') && shown[0].includes('×1'), `first alert Rose ×1, got ${shown[0]}`);
    expect_true(shown[1].includes('Galaxy') && shown[1].includes('×2'), `second alert Galaxy ×2, got ${shown[1]}`);
    expect_true(shown[2].includes('Lion') && shown[2].includes('×3'), `third alert Lion ×3, got ${shown[2]}`);
    expect_equal(await fast.evaluate(() => window.__most_cards), 1, 'gift alerts shown at once');
    const slow = page('gift-alert');
    await eventually('the saved-settings page showing the first gift', async () => (await cards(slow))[0]?.includes('Rose'));
    await suite.shoot(slow, 'gift-alert-1080x1920', { backdrop: true });
    await eventually('three ranked gifters', async () => (await count(page('gift-leaderboard'), '.board-row')) === 3, { timeout: 5000 });
    expect_equal(await texts(page('gift-leaderboard'), '.board-score'), ['90.0K', '2.000', '1'], 'gift ranking by diamonds');
    expect_equal(await texts(page('gift-leaderboard'), '.board-place'), ['1', '2', '3'], 'places');
    await suite.shoot(page('gift-leaderboard'), 'gift-leaderboard-1080x1920', { backdrop: true });
  });

  await suite.step('like alerts, the like milestone, the like leaderboard and the scatter', async () => {
    await program.test_event('like-alert', { likeCount: 40 });
    await sleep(5);
    await program.test_event('like-alert', { likeCount: 70 });
    await sleep(5);
    await program.test_event('like-scatter', { likeCount: 120 });
    // Hearts live a few seconds: look at them first.
    const hearts = await eventually('hearts rising', async () => {
      const number = await count(page('like-scatter'), '.scatter-heart');
      return number > 0 ? number : 0;
    });
    expect_true(hearts <= 60, `at most 60 hearts, got ${hearts}`);
    await sleep(500);
    await suite.shoot(page('like-scatter'), 'like-scatter-1080x1920', { backdrop: true });
    const fast = page('like-alert-fast');
    await eventually('two like alerts', async () => (await cards(fast)).length === 2, { timeout: 15_000 });
    const shown = await cards(fast);
    expect_true(shown[0].includes('×40') && !shown[0].includes('likes!'), `first like alert ×40, got ${shown[0]}`);
    expect_true(shown[1].includes('×70') && shown[1].includes('100 likes!'), `second like alert ×70 with the milestone, got ${shown[1]}`);
    await suite.shoot(page('like-alert'), 'like-alert-1080x1920', { backdrop: true });
    await eventually('three ranked likers', async () => (await count(page('like-leaderboard'), '.board-row')) === 3, { timeout: 5000 });
    expect_equal(await texts(page('like-leaderboard'), '.board-score'), ['120', '70', '40'], 'like ranking');
    await suite.shoot(page('like-leaderboard'), 'like-leaderboard-1080x1920', { backdrop: true });

    // A full canvas keeps its rising hearts: likes that come meanwhile add none, and the hearts
    // already up are neither cut short nor pushed past the bound. Hearts age by the page's clock,
    // so this page gets a clock that moves only when the test moves it: on a slow machine the
    // first hearts would otherwise age past their rise while the later likes were on their way,
    // and the check would see a fault that is not there.
    const clock_context = await browser.newContext({ viewport: { width: 1080, height: 1920 } });
    await clock_context.clock.install();
    const is_feed = (request) => request.url().includes('/api/tiktok/messages');
    // The page's own performance entries are the fake clock's: its reads are counted here, from
    // before the page opens, so that a read sent while it loads is seen leaving as well as ending
    // (on a slow machine the first one is still on its way when the load ends).
    let feed_reads = 0;
    const feed_reads_out = new Set();
    clock_context.on('request', (request) => {
      if (!is_feed(request)) return;
      feed_reads += 1;
      feed_reads_out.add(request);
    });
    for (const ended of ['requestfinished', 'requestfailed']) clock_context.on(ended, (request) => feed_reads_out.delete(request));
    const scatter = await suite.open_page(clock_context, `${origin}/overlay/like/scatter`, 'like-scatter-clock');
    await eventually('the clocked scatter read its feed', () => feed_reads > 0 && feed_reads_out.size === 0);
    await clock_context.clock.pauseAt(await scatter.evaluate(() => Date.now() + 1000));
    const page_now = () => scatter.evaluate(() => Date.now());
    const hearts_on = () => Promise.all([count(scatter, '.scatter-heart'), count(scatter, '.scatter-heart[data-early]')]);
    // A read of the feed that leaves after what was sent is stored: one already on its way may
    // have left before. The clock moves in small steps until the next read leaves.
    const read_feed = async () => {
      await eventually('no read of the feed on its way', () => feed_reads_out.size === 0);
      const reads_before = feed_reads;
      // A read that leaves may be heard of only after a later step on a busy machine: what was
      // counted since is looked at too, so that the clock is not moved on past it for long.
      for (let step = 0; step < 40 && feed_reads === reads_before; step += 1) {
        const leaving = scatter.waitForRequest(is_feed, { timeout: scaled(250) }).catch(() => null);
        await clock_context.clock.runFor(100);
        await leaving;
      }
      expect_true(feed_reads > reads_before, 'the scatter to read its feed again');
      await eventually('the read of the feed answered', () => feed_reads_out.size === 0);
    };
    const run_to = async (time) => clock_context.clock.runFor(Math.max(0, time - (await page_now())));
    for (let burst = 0; burst < 6; burst += 1) await program.test_event('like-scatter', { likeCount: 120 });
    await read_feed();
    await eventually('a full canvas of hearts', async () => (await count(scatter, '.scatter-heart')) === 60);
    const first_came = await page_now();
    await scatter.$$eval('.scatter-heart', (hearts) => hearts.forEach((heart) => heart.setAttribute('data-early', '')));
    for (let burst = 0; burst < 3; burst += 1) await program.test_event('like-scatter', { likeCount: 120 });
    await read_feed();
    await sleep(500);
    expect_equal(await hearts_on(), [60, 60], 'hearts on a full canvas after more likes, and of them the ones already rising');
    // A heart rises for 3.2 s; the last of the first ones was born 1 s after the first.
    await run_to(first_came + 3000);
    await sleep(300);
    expect_equal(await hearts_on(), [60, 60], 'the first hearts 3 s after they came');
    // The canvas sweeps each second the hearts 1.2 s past their rise.
    await run_to(first_came + 7000);
    await eventually('the first hearts gone once their rise is over', async () => (await count(scatter, '.scatter-heart')) === 0);
    await program.test_event('like-scatter', { likeCount: 120 });
    await read_feed();
    await eventually('new likes rising on the emptied canvas', async () => (await count(scatter, '.scatter-heart')) === 12);
    await clock_context.close();
  });

  await suite.step('absen and superfan show their events', async () => {
    await program.test_event('absen-heart-me');
    await program.test_event('absen-heart-me', { eventType: 'message' });
    await program.test_event('superfan-overlay');
    for (const label of ['absen-heart', 'absen-alert']) {
      await eventually(`two check-ins on ${label}`, async () => (await count(page(label), '.absen-card')) === 2);
      expect_equal(await texts(page(label), '.absen-line'), ['Hadir di live', 'Hadir di live'], `${label} lines`);
    }
    await eventually('the superfan card', async () => (await texts(page('superfan'), '.alert-kicker')).join() === 'SUPERFAN');
    expect_equal(await texts(page('superfan'), '.alert-line'), ['bergabung sebagai Superfan'], 'superfan line');
    await sleep(600);
    await suite.shoot(page('absen-heart'), 'absen-heart-1080x1920', { backdrop: true });
    await suite.shoot(page('superfan'), 'superfan-1080x1920', { backdrop: true });
  });

  await suite.step('each overlay fits small browser sources', async () => {
    // Fresh alerts, so that the small sources show something to look at.
    for (const target of ['follow-alert', 'gift-alert', 'like-alert', 'superfan-overlay', 'chat-highlight', 'join-info']) await program.test_event(target);
    for (const label of ['follow-alert', 'gift-alert', 'like-alert', 'superfan']) {
      await eventually(`a fresh card on ${label}`, async () => (await count(page(label), '.alert-card')) === 1 && (await cards(page(label))).length >= 2);
    }
    await Promise.all(
      OVERLAY_PAGES.map(async ([label]) => {
        const current = page(label);
        for (const size of SMALL_SIZES) {
          await current.setViewportSize(size);
          const scale = Math.min(size.width / 1080, size.height / 1920);
          const expected = [(size.width - 1080 * scale) / 2, (size.height - 1920 * scale) / 2, scale];
          await eventually(`${label} scaled to ${size.width}x${size.height}`, async () => {
            const actual = await stage_transform(current);
            return actual && actual.every((value, index) => Math.abs(value - expected[index]) < 0.01);
          });
          await suite.shoot(current, `${label}-${size.width}x${size.height}`, { backdrop: true });
        }
        await current.setViewportSize({ width: 1080, height: 1920 });
      }),
    );
  });

  await suite.step('tests meant for one overlay stay out of the others', async () => {
    const shown = async () => [
      (await cards(page('follow-alert'))).length,
      (await cards(page('superfan'))).length,
      (await cards(page('gift-alert-fast'))).length,
      (await cards(page('like-alert-fast'))).length,
      await count(page('chat'), '.chat-bubble'),
    ];
    // Follow and superfan: two tests each; gifts: three and one; likes: two and one (the scatter's
    // test is not an alert); chat: four (the absen test with a message type is not chat). The
    // last alerts may still be on their way; once they are in, nothing more comes.
    const expected = [2, 2, 4, 3, 4];
    await eventually('the alerts of the earlier tests shown', async () => JSON.stringify(await shown()) === JSON.stringify(expected));
    await sleep(1600);
    expect_equal(await shown(), expected, 'follow, superfan, gift and like alerts and chat bubbles');
  });

  await suite.step('every test target of the program answers with its event type and join', async () => {
    const table = [
      ['gift-alert', 'gift', false],
      ['game-interactive', 'gift', false],
      ['gifter-stage-highlight', 'gift', true],
      ['gift-stage-interactive', 'message', true],
      ['like-alert', 'like', false],
      ['like-scatter', 'like', false],
      ['share-test', 'share', false],
      ['follow-alert', 'follow', false],
      ['absen-heart-me', 'absent', false],
      ['superfan-overlay', 'superFan', false],
      ['join-info', 'message', true],
      ['viewer-counter', 'message', true],
      ['chat-highlight', 'message', false],
      ['chat-box', 'message', false],
    ];
    let join_seq = (await program.api('GET', '/api/tiktok/joins?since=0')).latestSeq;
    for (const [target, type, joins] of table) {
      const reply = await program.test_event(target);
      expect_equal([reply.target, reply.eventType, reply.latestJoinSeq], [target, type, join_seq + (joins ? 1 : 0)], `test ${target}`);
      join_seq = reply.latestJoinSeq;
    }
  });

  await suite.step('clear removes what the overlays show', async () => {
    await eventually('something shown before clear', async () => (await count(page('chat'), '.chat-bubble')) > 0);
    await program.clear();
    await eventually('chat empty', async () => (await count(page('chat'), '.chat-bubble')) === 0);
    for (const label of ['absen-heart', 'absen-alert']) await eventually(`${label} empty`, async () => (await count(page(label), '.absen-card')) === 0);
    for (const label of ['gift-leaderboard', 'like-leaderboard']) {
      await eventually(`${label} empty`, async () => (await count(page(label), '.board-row')) === 0 && (await count(page(label), '.board-empty')) === 1, { timeout: 5000 });
    }
    for (const label of ['gift-alert', 'like-alert', 'follow-alert', 'superfan', 'chat-highlight']) {
      await eventually(`${label} without a card`, async () => (await count(page(label), '.alert-card, .highlight-card')) === 0);
    }
    await eventually('the scatter without hearts', async () => (await count(page('like-scatter'), '.scatter-heart')) === 0);
    await eventually('no join toasts', async () => (await count(page('join'), '.join-toast')) === 0);
    // After a clear the numbering starts again; the overlays show the new events.
    await program.test_event('chat-box');
    await eventually('chat after clear', async () => (await count(page('chat'), '.chat-bubble')) === 1);
  });

  await suite.step(`a long run of ${LONG_RUN_EVENTS} events keeps every overlay's DOM bounded`, async () => {
    const before = {};
    for (const [label] of OVERLAY_PAGES) before[label] = await page(label).evaluate(() => document.getElementsByTagName('*').length);
    // Sample each page while the run goes on: elements and shown items at their most.
    for (const [label] of OVERLAY_PAGES) {
      await page(label).evaluate(() => {
        window.__most = { nodes: 0, items: 0 };
        window.__sampler = setInterval(() => {
          window.__most.nodes = Math.max(window.__most.nodes, document.getElementsByTagName('*').length);
          const items = document.querySelectorAll('.chat-bubble, .join-toast, .absen-card, .board-row, .scatter-heart, .alert-card, .highlight-card').length;
          window.__most.items = Math.max(window.__most.items, items);
        }, 50);
      });
    }
    let next = 0;
    const worker = async () => {
      while (next < LONG_RUN_EVENTS) {
        const index = next++;
        const target = LONG_RUN_TARGETS[index % LONG_RUN_TARGETS.length];
        await program.test_event(target, target === 'gift-alert' ? { giftName: 'Rose', giftCount: 1 + (index % 7), diamondCount: 1 } : { likeCount: 1 + (index % 50) });
      }
    };
    const started = Date.now();
    // The program runs 8 test events at once and keeps 8 more waiting; a 17th is answered busy.
    // Sixteen senders filled that room exactly, and on a busy machine a sender's next event
    // could come before the program had let go of its last one's place. Eight go as fast.
    await Promise.all(Array.from({ length: 8 }, worker));
    suite.log(`sent ${LONG_RUN_EVENTS} events in ${Date.now() - started} ms`);
    await eventually('the chat caught up with the run', async () => (await count(page('chat'), '.chat-bubble')) === 6, { timeout: 10_000 });
    await sleep(2000);
    const item_limits = {
      chat: 6, 'chat-highlight': 1, join: 5, 'follow-alert': 1, 'gift-alert': 1, 'gift-alert-fast': 1, 'like-alert': 1, 'like-alert-fast': 1,
      'gift-leaderboard': 5, 'like-leaderboard': 5, 'like-scatter': 60, 'viewer-status': 0, 'absen-heart': 4, 'absen-alert': 4,
      superfan: 1, branding: 0, static: 0,
    };
    for (const [label] of OVERLAY_PAGES) {
      const most = await page(label).evaluate(() => {
        clearInterval(window.__sampler);
        return window.__most;
      });
      suite.log(`  ${label}: ${before[label]} elements before, at most ${most.nodes} elements and ${most.items} items during the run`);
      expect_true(most.items <= item_limits[label], `${label} showed at most ${item_limits[label]} items at once, saw ${most.items}`);
      expect_true(most.nodes <= 400, `${label} held at most 400 elements, saw ${most.nodes}`);
    }
    for (const label of ['chat', 'absen-heart', 'absen-alert', 'gift-leaderboard', 'like-leaderboard']) {
      expect_true((await count(page(label), '.chat-bubble, .absen-card, .board-row')) > 0, `${label} still shows the newest events`);
    }
    await suite.shoot(page('chat'), 'chat-after-long-run-1080x1920', { backdrop: true });
    await suite.shoot(page('gift-leaderboard'), 'gift-leaderboard-after-long-run-1080x1920', { backdrop: true });
    await suite.shoot(page('like-scatter'), 'like-scatter-after-long-run-1080x1920', { backdrop: true });
  });

  await context.close();
});
