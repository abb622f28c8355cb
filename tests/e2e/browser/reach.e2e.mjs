// Every overlay within reach of the dashboard, in headless Chromium against `vanto --headless`:
// the asset table's fixed files under their own addresses and types, the overlay list naming
// every overlay route, the gift stage tried from the editor, joins in Konektor's feed, the
// language kept as one preference for the dashboard and the dock, and the installation panel.
import { DEFAULT_SID, Suite, eventually, expect_equal, expect_true, text_of, texts } from './harness.mjs';

const GIFT_ICONS_PNG = [
  '10669', '11808', '15385', '5897', '62817', 'a_shard_of_hope', 'alfa_gank', 'bff_necklace', 'blow_a_kiss', 'bouquet', 'bouquet_flower',
  'bubblegum', 'cake_slice', 'cap', 'chicken_and_cola', 'clap_clap', 'coffee', 'community_heart', 'community_style', 'divine_fingers',
  'doughnut', 'dragon_crown', 'dragon_flame', 'fairy_wings', 'finger_heart', 'fireworks', 'freestyle', 'fried', 'future_city', 'galaxy',
  'game_controller', 'gg', 'glow_stick', 'go_hamster', 'goool', 'hammer', 'hand_heart', 'hand_heart_5924', 'hat_and_mustache', 'headphone',
  'heart_me', 'hearts', 'hot_shot_eucup', 'i_love_you', 'ice_cream_cone', 'jollie_s_community', 'leon_s_adventure', 'little_wing',
  'love_you_so_much', 'meteor_shower', 'mishka_bear', 'money_gun', 'mystery_mask', 'orange_juice', 'padang_rice', 'perfume', 'phoenix',
  'pop', 'popular_vote', 'power_hug', 'rhythm_bot', 'rock_star', 'rosa', 'rose', 'rust_reforged', 'shell_energy', 'side_by_side',
  'spinning_soccer', 'spirits_up', 'sunglasses', 'superwoman', 'swan', 'sweet_flutter', 'team_cheers', 'team_power', 'tiktok', 'train',
  'unicorn_fantasy', 'wave_firework', 'whale_diving', 'whistle', 'white_rose', 'wink_wink', 'you_re_awesome',
];
const GIFT_ICONS_WEBP = [
  'cheer_for_you', 'club_power', 'creeper', 'gg_5655', 'heart_me_5655', 'love_you_so_much_5655', 'orange_juice_5655', 'placeholder', 'rose',
  'song_of_harvest', 'you_re_awesome_5655',
];
const STAGE_ART = [
  ['characters/forest-gremlin.png', 1024, 1536], ['characters/forest-gremlin-source.png', 1024, 1536],
  ['characters/pastel-dragon.png', 1024, 1536], ['characters/pastel-dragon-source.png', 1024, 1536],
  ['characters/spark-plush.png', 1024, 1536], ['characters/spark-plush-source.png', 1024, 1536],
  ['chibi/sheet.png', 1254, 1254], ['effects/wings-pastel.png', 1536, 1024], ['stage/dj-neon-facade.png', 1594, 986],
];

// Each fixed file of the asset table (pages, bundle and route payloads aside): its type, and the
// picture's size where the key fixes one.
const PNG = 'image/png';
const ASSET_KEYS = [
  ['/favicon.ico', 'image/vnd.microsoft.icon'],
  ['/img_placeholder.png', PNG],
  ['/vanto-logo.png', PNG],
  ['/branding/vanto-logo.png', PNG],
  ...['file', 'globe', 'next', 'vercel', 'window'].map((name) => [`/${name}.svg`, 'image/svg+xml']),
  ['/overlay-themes/chat/momo/bg.svg', 'image/svg+xml'],
  ['/fonts/Grandstander-ExtraBold.ttf', 'font'],
  ['/sound/follow_alert.mp3', 'audio/mpeg'],
  ['/sound/gift_alert.mp3', 'audio/mpeg'],
  ['/youtube/sealtape.png', PNG, [1366, 768]],
  ['/leaderboard/leaderboard_like.png', PNG, [1536, 1024]],
  ...GIFT_ICONS_PNG.map((name) => [`/gift-icons/${name}.png`, PNG, [168, 168]]),
  ...GIFT_ICONS_WEBP.map((name) => [`/gift-icons/${name}.webp`, 'image/webp']),
  ...['/assets/', '/gift-stage/'].flatMap((folder) => STAGE_ART.map(([file, width, height]) => [folder + file, PNG, [width, height]])),
];

// The overlay routes and whether the overlay list hands out an address for each.
const OVERLAY_ROUTES = [
  ['/overlay/chat', true], ['/overlay/join', true], ['/overlay/chat/absen-alert', true], ['/overlay/superfan', true],
  ['/overlay/branding/focus', true], ['/overlay/follow/alert', true], ['/overlay/gift/alert', true], ['/overlay/gift/leaderboard', true],
  ['/overlay/gift/stage', true], ['/overlay/like/alert', true], ['/overlay/like/leaderboard', true], ['/overlay/like/scatter', true],
  ['/overlay/viewer/status', true], ['/overlay/game/interactive', true], ['/overlay/song-request', true], ['/overlay/youtube/player', true],
  ['/overlay/youtube/playlist', true], ['/overlay/youtube/list', true], ['/overlay/static', true], ['/overlay/dock/chat', true],
  // The attendance overlay's other page: the list hands out /overlay/chat/absen-alert for it.
  ['/overlay/absen/heart', false],
];

const count = (page, selector) => page.$$eval(selector, (nodes) => nodes.length);

Suite.run('reach', async (suite, program, browser) => {
  const origin = program.origin;
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });

  await suite.step('every fixed file of the asset table answers with its own type and size', async () => {
    const wrong = [];
    for (const [key, type, size] of ASSET_KEYS) {
      const response = await fetch(origin + key);
      const bytes = Buffer.from(await response.arrayBuffer());
      const answered = response.headers.get('content-type') ?? '';
      if (response.status !== 200 || !answered.startsWith(type === 'font' ? '' : type) || (type === 'font' && !/font/.test(answered))) {
        wrong.push(`${key}: ${response.status} ${answered}`);
        continue;
      }
      if (size && answered === PNG) {
        const actual = [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
        if (actual.join('x') !== size.join('x')) wrong.push(`${key}: ${actual.join('x')} instead of ${size.join('x')}`);
      }
    }
    expect_equal(wrong, [], `files answered otherwise (of ${ASSET_KEYS.length})`);
    const twin = async (key) => Buffer.from(await (await fetch(origin + key)).arrayBuffer());
    expect_true((await twin('/assets/chibi/sheet.png')).equals(await twin('/gift-stage/chibi/sheet.png')), 'the gift-stage copies equal to /assets/');
  });

  await suite.step('the overlay list names every overlay route, and the Playlist Request panel its address', async () => {
    await program.save_state({ staticOverlay: { id: 'static-overlay', items: [{ id: 'logo-1', name: 'Logo' }] } });
    const list = await suite.open_page(context, `${origin}/overlays`, 'overlay-list');
    const routes = await eventually('the static item among the rows', async () => {
      const found = await list.$$eval('.overlay-row[data-route]', (rows) => rows.map((row) => row.dataset.route));
      return found.includes('/overlay/static') ? found : null;
    });
    const listed = OVERLAY_ROUTES.map(([route]) => [route, routes.includes(route)]);
    expect_equal(listed, OVERLAY_ROUTES, 'routes the list names');
    const addresses = await texts(list, '.overlay-row code.address');
    for (const route of ['/overlay/gift/stage', '/overlay/song-request', '/overlay/youtube/player']) {
      expect_true(addresses.includes(`${origin}${route}?sid=${DEFAULT_SID}`), `the browser-source address of ${route}`);
    }
    expect_true(addresses.includes(`${origin}/overlay/static?sid=${DEFAULT_SID}&itemId=logo-1`), 'the static item address');
    await list.click('.overlay-row[data-route="/overlay/gift/stage"] button.ghost');
    await eventually('the gift stage preview', async () => (await count(list, '.overlay-row iframe')) === 1);
    await suite.shoot(list, '01-overlay-list', { full_page: true });
    await list.close();

    const dashboard = await suite.open_page(context, `${origin}/dashboard`, 'playlist-panel');
    await dashboard.click('.asset-item:text-is("Playlist Request")');
    await eventually('the song-request overlay address', async () =>
      (await dashboard.textContent('.song-request-settings .overlay-address code')) === `${origin}/overlay/song-request?sid=${DEFAULT_SID}`);
    await dashboard.close();
  });

  await suite.step('the gift stage keeps its settings under its id and takes both editor test events', async () => {
    const asset = await suite.open_page(context, `${origin}/dashboard`, 'gift-stage-editor');
    await asset.click('.asset-item:text-is("Gift stage")');
    await eventually('the gift stage editor', async () => (await asset.textContent('.editor h2')) === 'Gift stage');
    await asset.fill('.editor label:has-text("Durasi tampil") input', '2');
    await asset.click('.editor button.primary');
    await eventually('the settings under the overlay id', async () => {
      const stage = ((await program.state()).overlays ?? []).find((item) => item?.id === 'gift-stage-interactive');
      return stage?.displaySeconds === 2 && stage?.showBackdrop === true;
    });
    const stage = asset.frameLocator('.preview iframe').frameLocator('iframe.gift-stage-frame');
    await eventually('the stage drawn with its art', async () =>
      (await stage.locator('.stage-backdrop').evaluate((image) => image.naturalWidth)) === 1594 &&
      (await stage.locator('.character-art').evaluateAll((images) => images.filter((image) => image.naturalWidth === 1024).length)) === 3);
    const frame = asset.frames().find((item) => item.url().includes('/gift-stage-runtime/'));
    expect_true(frame?.url().includes('step=2000'), `the stage paced by the saved setting: ${frame?.url()}`);
    // The stage reads the feed once before it greets anything new.
    await asset.waitForResponse((response) => response.url().includes('/api/tiktok/events'));
    await asset.click('.editor button:text-is("Kirim event uji")');
    await eventually('the test join on the stage', async () => (await stage.locator('.act-join .bubble').textContent())?.includes('bergabung!'));
    await asset.click('.editor button[data-target="gifter-stage-highlight"]');
    await eventually('the test gift on the stage', async () => (await stage.locator('.act-gift .bubble').textContent())?.includes('Rose ×5'), { timeout: 12_000 });
    expect_true((await stage.locator('.act-gift .chibi').count()) === 1, 'a chibi from the sheet in the gift bubble');
    await suite.shoot(asset, '02-gift-stage-editor');
    await asset.close();
  });

  await suite.step('Konektor shows a test join in order with the other events', async () => {
    await program.clear();
    const konektor = await suite.open_page(context, `${origin}/tiktok`, 'konektor');
    await eventually('the empty feed', async () => (await count(konektor, '.feed .feed-row')) === 0);
    await program.test_event('join-info');
    await program.test_event('follow-alert');
    const types = await eventually('three rows', async () => {
      const found = await texts(konektor, '.feed .feed-row .feed-type');
      return found.length === 3 ? found : null;
    });
    // Newest first; the test's join and its chat message share a time and the join came first.
    expect_equal(types, ['FOLLOW', 'CHAT', 'JOIN'], 'feed order');
    expect_equal(await konektor.textContent('.feed-join .feed-text'), 'bergabung ke live', 'the join row');
    await suite.shoot(konektor, '03-konektor-join');
    await konektor.close();

    // Inside the shell a pushed join shows before the next poll, once even when pushed twice.
    await program.clear();
    const shell = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    await shell.addInitScript((server) => {
      window.__handlers = {};
      window.vanto = {
        invoke(name) {
          if (name === 'get_local_domain_status') return Promise.resolve({ active: false, origin: '', fallbackOrigin: server });
          return Promise.reject(`not answered here: ${name}`);
        },
        on(event, handler) {
          (window.__handlers[event] ??= []).push(handler);
          return () => {};
        },
      };
    }, origin);
    const page = await suite.open_page(shell, `${origin}/tiktok`, 'konektor-shell-join');
    await eventually('the join listener', async () => page.evaluate(() => (window.__handlers['vanto:tiktok-join'] ?? []).length > 0));
    const pushed = { id: 'fan-1', seq: 1, username: 'fan', displayName: 'Fan Baru', receivedAt: Date.now(), message: 'bergabung ke live' };
    await page.evaluate((payload) => window.__handlers['vanto:tiktok-join'].forEach((handler) => { handler(payload); handler(payload); }), pushed);
    await eventually('the pushed join', async () => (await texts(page, '.feed-join .feed-name')).join() === 'Fan Baru');
    await shell.close();
  });

  await suite.step('the language chosen in the dock is the dashboard\'s too, through the preferences', async () => {
    const dock = await suite.open_page(context, `${origin}/dock-control`, 'dock');
    // The dock must follow another page's choice by itself: it is neither focused nor shown again.
    await dock.evaluate(() => {
      window.__woken = 0;
      window.addEventListener('focus', () => (window.__woken += 1));
      document.addEventListener('visibilitychange', () => (window.__woken += 1));
    });
    await dock.selectOption('.dock-lang', 'en');
    await eventually('the stored preference', async () => {
      const reply = await program.api('GET', '/api/preferences?namespace=ui&key=language');
      return reply.ok === true && reply.value?.value === 'en';
    });
    // Another context shares no storage with the dock, as the shell's window does not.
    const other = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const konektor = await suite.open_page(other, `${origin}/tiktok`, 'konektor-other');
    await eventually('English Konektor', async () => (await konektor.textContent('h1')) === 'Connect to TikTok LIVE');
    await konektor.selectOption('.lang select', 'id');
    // The choice shows in the dock within about a second; three is the failure limit.
    await eventually('the dock back in Indonesian', async () => (await text_of(dock, '.status-badge'))?.trim() === 'Tidak terhubung' &&
      (await texts(dock, '.dock-tools button')).includes('Absen') && (await dock.inputValue('.dock-lang')) === 'id', { timeout: 3000 });
    expect_equal(await dock.evaluate(() => window.__woken), 0, 'focus and visibility events in the dock');
    await other.close();
    await dock.close();

    // A dock that starts again with an older copy of the choice in its own storage opens whole in
    // the stored language: its first drawing, status and selector included, is all English.
    await program.api('PUT', '/api/preferences', { namespace: 'ui', key: 'language', value: 'en' });
    const restarted = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    await restarted.addInitScript(() => {
      localStorage.setItem('vanto.lang', 'id');
      new MutationObserver((_, observer) => {
        const tools = document.querySelector('.dock-tools');
        if (!tools) return;
        observer.disconnect();
        const all = (selector) => [...document.querySelectorAll(selector)].map((node) => node.textContent.trim());
        window.__first_drawing = {
          status: document.querySelector('.status-badge')?.textContent.trim(),
          tests: tools.querySelector('span')?.textContent.trim(),
          buttons: all('.dock-tools button'),
          empty: document.querySelector('.empty')?.textContent.trim(),
          selector: document.querySelector('.dock-lang')?.value,
          page: document.documentElement.lang,
        };
      }).observe(document, { childList: true, subtree: true });
    });
    const again = await suite.open_page(restarted, `${origin}/dock-control`, 'dock-restarted');
    const english = {
      status: 'Not connected',
      tests: 'Tests:',
      buttons: ['Chat', 'Follow', 'Like', 'Share', 'Attendance', 'Superfan', 'Gift', 'Clear'],
      empty: 'No events yet. Connect an account or send a test event.',
      selector: 'en',
      page: 'en',
    };
    expect_equal(await eventually('the first drawing', () => again.evaluate(() => window.__first_drawing)), english, 'the first drawing of the dock');
    await program.api('PUT', '/api/preferences', { namespace: 'ui', key: 'language', value: 'id' });
    await eventually('the restarted dock following the next choice', async () => (await again.inputValue('.dock-lang')) === 'id' &&
      (await text_of(again, '.status-badge'))?.trim() === 'Tidak terhubung', { timeout: 3000 });
    await restarted.close();

    // Inside the shell the dashboard reads and writes the preference through the commands.
    const shell = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    await shell.addInitScript((server) => {
      window.__calls = [];
      window.vanto = {
        invoke(name, args) {
          window.__calls.push([name, args ?? {}]);
          if (name === 'get_local_domain_status') return Promise.resolve({ active: false, origin: '', fallbackOrigin: server });
          if (name === 'get_preference') return Promise.resolve({ ok: true, namespace: args.namespace, key: args.key, value: { value: 'en', updatedAt: 1 } });
          if (name === 'set_preference') return Promise.resolve({ ok: true, namespace: args.namespace, key: args.key, value: args.value, updatedAt: 2 });
          return Promise.reject(`not answered here: ${name}`);
        },
        on() {
          return () => {};
        },
      };
    }, origin);
    const page = await suite.open_page(shell, `${origin}/tiktok`, 'konektor-shell');
    await eventually('English from the command', async () => (await page.textContent('h1')) === 'Connect to TikTok LIVE');
    await page.selectOption('.lang select', 'id');
    await eventually('the choice written by the command', async () =>
      (await page.evaluate(() => window.__calls)).some(([name, args]) => name === 'set_preference' && args.namespace === 'ui' && args.key === 'language' && args.value === 'id'));
    await shell.close();
  });

  await suite.step('the dashboard shows how the installation keeps its data', async () => {
    const status = await program.api('GET', `/api/settings/status?sid=${DEFAULT_SID}`);
    const konektor = await suite.open_page(context, `${origin}/tiktok`, 'about');
    await konektor.click('.about-button');
    const facts = await eventually('the installation facts', async () => {
      const found = await konektor.$$eval('.about-facts [data-fact]', (rows) => Object.fromEntries(rows.map((row) => [row.dataset.fact, row.querySelector('dd').textContent])));
      return Object.keys(found).length === 5 ? found : null;
    });
    expect_equal(facts, {
      about_storage: 'SQLite terenkripsi (key-value) (sqlite-encrypted-kv)',
      about_client: status.account.clientUuid,
      about_cloud: status.cloud.baseUrl,
      about_saved: 'Ya',
      about_remote: 'belum ada',
    }, 'the panel');
    await suite.shoot(konektor, '04-about-installation');
    await konektor.close();
  });

  await context.close();
});
