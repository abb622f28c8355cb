// The streamer's dashboard pages and the dock control center in headless Chromium, opened from
// the overlay server of `vanto --headless`: Konektor's status, refused names and the feed, the
// dock's feed, counters, test buttons, highlight, clear and language, Overlay Asset writing the
// dashboard document, the overlay list, and the "server not reachable" state while the program
// is down.
import { DEFAULT_SID, Suite, count, counter_map, eventually, expect_equal, expect_true, sleep, texts } from './harness.mjs';

const MARKUP_TEXT = '<b>bold</b><img src=x onerror="window.__injected=1">';
const MARKUP_NAME = '<i>Peer</i><script>window.__injected=2</script>';

Suite.run('dashboard', async (suite, program, browser) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const origin = program.origin;
  let konektor;
  let dock;

  await suite.step('Konektor opens from the overlay server with its frame and empty state', async () => {
    konektor = await suite.open_page(context, `${origin}/tiktok`, 'konektor');
    await eventually('the side bar', async () => (await texts(konektor, '.nav-item')).join('|') === 'Konektor|Overlay Asset|Daftar Overlay');
    expect_equal(await konektor.textContent('.version'), 'Versi 0.1.15', 'version text');
    await eventually('the "not connected" badge', async () => (await konektor.textContent('.status-badge'))?.includes('Tidak terhubung'));
    await eventually('the empty feed text', async () => (await konektor.textContent('.empty'))?.startsWith('Belum ada event'));
    await suite.shoot(konektor, '01-konektor-empty');
  });

  await suite.step('every test target is accepted with its event type', async () => {
    const table = [
      ['chat-box', 'message'],
      ['follow-alert', 'follow'],
      ['like-alert', 'like'],
      ['share-test', 'share'],
      ['gift-alert', 'gift'],
      ['absen-heart-me', 'absent'],
      ['superfan-overlay', 'superFan'],
    ];
    for (const [target, type] of table) {
      const reply = await program.test_event(target, target === 'gift-alert' ? { giftName: 'Rose', giftCount: 3, diamondCount: 1 } : {});
      expect_equal(reply.eventType, type, `event type of test ${target}`);
    }
  });

  await suite.step('Konektor shows the test events in its feed and counts them', async () => {
    await eventually('7 feed rows in Konektor', async () => (await count(konektor, '.feed-row')) === 7);
    const rows = await texts(konektor, '.feed-row .feed-text');
    // Newest first.
    expect_true(rows[0].includes('bergabung sebagai Superfan'), `superfan first in the feed, got ${rows[0]}`);
    expect_true(rows[2].includes('mengirim Rose') && rows[2].includes('×3'), `gift row with its count, got ${rows[2]}`);
    expect_true(rows[6].includes('Halo dari desktop-native test'), `chat last in the feed, got ${rows[6]}`);
    const stats = await konektor.$$eval('.stat', (nodes) => nodes.map((node) => node.textContent));
    await eventually('the events stat at 7', async () => (await konektor.$$eval('.stat-value', (n) => n[2].textContent)) === '7');
    expect_true(stats.length === 4, 'four stats');
    await suite.shoot(konektor, '02-konektor-feed', { full_page: true });
  });

  await suite.step('the dock control center shows the feed and the counters', async () => {
    dock = await suite.open_page(context, `${origin}/dock-control`, 'dock');
    await eventually('7 rows in the dock', async () => (await count(dock, '.dock-feed .feed-row')) === 7);
    expect_equal(await texts(dock, '.tabs .tab'), ['Chat', 'YouTube', 'Request'], 'dock tabs');
    await eventually('the dock counters', async () => {
      const counters = await counter_map(dock);
      return counters.ALL === '7' && counters.CHAT === '1' && counters.FOLLOW === '1' && counters.SHARE === '1' && counters.GIFT === '1' && counters.LIKE === '1';
    });
    await suite.shoot(dock, '03-dock-feed');
  });

  await suite.step('the dock test buttons send events that raise the counters', async () => {
    const buttons = await texts(dock, '.dock-tools button');
    expect_equal(buttons.slice(0, 7), ['Chat', 'Follow', 'Like', 'Share', 'Absen', 'Superfan', 'Gift'], 'test buttons');
    await dock.click('.dock-tools button:text-is("Chat")');
    await dock.click('.dock-tools button:text-is("Gift")');
    await dock.click('.dock-tools button:text-is("Like")');
    await eventually('CHAT 2, GIFT 2, LIKE 2, ALL 10', async () => {
      const counters = await counter_map(dock);
      return counters.CHAT === '2' && counters.GIFT === '2' && counters.LIKE === '2' && counters.ALL === '10';
    });
    await eventually('10 rows in the dock', async () => (await count(dock, '.dock-feed .feed-row')) === 10);
  });

  await suite.step('the dock\'s YouTube and Request tabs open and lead back to the chat', async () => {
    for (const tab of ['YouTube', 'Request']) {
      await dock.click(`.tabs .tab:text-is("${tab}")`);
      await eventually(`the ${tab} tab selected`, async () => (await dock.getAttribute(`.tabs .tab:text-is("${tab}")`, 'aria-selected')) === 'true');
      await eventually(`the ${tab} tab without the chat feed`, async () => (await count(dock, '.counters')) === 0);
      await suite.shoot(dock, `03-dock-tab-${tab.toLowerCase()}`);
    }
    await dock.click('.tabs .tab:text-is("Chat")');
    await eventually('the chat feed again', async () => (await count(dock, '.dock-feed .feed-row')) === 10);
  });

  await suite.step('a counter filters the dock feed to its type', async () => {
    await dock.click('.counter:has(.counter-label:text-is("GIFT"))');
    await eventually('only gift rows', async () => {
      const types = await texts(dock, '.dock-feed .feed-type');
      return types.length === 2 && types.every((type) => type === 'GIFT');
    });
    await suite.shoot(dock, '04-dock-filter-gift');
    await dock.click('.counter:has(.counter-label:text-is("ALL"))');
    await eventually('all rows again', async () => (await count(dock, '.dock-feed .feed-row')) === 10);
  });

  await suite.step('highlighting a chat message adds a highlighted copy', async () => {
    const before = await program.messages();
    const chat_row = dock.locator('.dock-feed .feed-row.feed-message').last();
    await chat_row.locator('.feed-actions button').click();
    await eventually('the highlighted row in the dock', async () => (await count(dock, '.dock-feed .feed-highlight')) === 1);
    await eventually('the button marked as highlighted', async () => (await chat_row.locator('.feed-actions button').textContent()) === 'Disorot');
    const after = await program.messages(before.latestSeq);
    const highlights = after.messages.filter((event) => event.manualHighlight === true && event.testTarget === 'chat-highlight');
    expect_equal(highlights.length, 1, 'highlight entries answered by the API');
    expect_equal(highlights[0].message, 'Halo dari desktop-native test', 'highlighted text');
    // Highlights are not counted.
    expect_equal((await counter_map(dock)).ALL, '10', 'ALL after the highlight');
    await suite.shoot(dock, '05-dock-highlight');
  });

  await suite.step('peer text with HTML markup is shown as text in Konektor and the dock', async () => {
    const reply = await program.api('POST', '/api/tiktok/highlight', {
      seq: 987654,
      message: { eventType: 'message', message: MARKUP_TEXT, displayName: MARKUP_NAME, username: 'peer', avatar: 'javascript:alert(1)' },
    });
    expect_equal(reply.ok, true, 'highlight of a supplied message');
    for (const [page, label] of [[dock, 'dock'], [konektor, 'Konektor']]) {
      await eventually(`the markup as text in ${label}`, async () => (await texts(page, '.feed-text')).some((text) => text.includes(MARKUP_TEXT)));
      expect_true((await texts(page, '.feed-name')).includes(MARKUP_NAME), `the name as text in ${label}`);
      expect_equal(await page.evaluate(() => window.__injected ?? null), null, `no script ran in ${label}`);
      expect_equal(await count(page, '.feed-text b:text-is("bold"), .feed-text img, .feed-name i'), 0, `no markup elements in ${label}`);
      const avatar = await page.$$eval('.feed-avatar', (images) => images.map((image) => image.getAttribute('src')));
      expect_true(!avatar.some((src) => src.startsWith('javascript:')), `no script address as a picture in ${label}`);
    }
    await suite.shoot(dock, '06-dock-markup-as-text');
  });

  await suite.step('clear empties the feeds and the counters', async () => {
    // Konektor's events stat is read whenever its feed changes: it may never count events that its feed no longer shows.
    await konektor.evaluate(() => {
      const seen = (window.__feed_and_count = []);
      const look = () => seen.push([document.querySelectorAll('.feed-row').length, document.querySelectorAll('.stat-value')[2]?.textContent ?? '']);
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
      look();
    });
    expect_true((await konektor.evaluate(() => window.__feed_and_count[0]))[0] > 0, 'a Konektor feed to clear');
    // The counters follow the feed's own replies: a status poll that is late or fails holds them back no longer than the feed.
    await konektor.route('**/api/tiktok/status', (route) => route.abort('connectionrefused'));
    await dock.click('.dock-tools button.danger');
    await eventually('an empty dock feed', async () => (await count(dock, '.dock-feed .feed-row')) === 0);
    await eventually('the dock counters at zero', async () => Object.values(await counter_map(dock)).every((value) => value === '0'));
    await eventually('an empty Konektor feed', async () => (await count(konektor, '.feed-row')) === 0);
    await eventually('the events stat at zero', async () => (await konektor.$$eval('.stat-value', (n) => n[2].textContent)) === '0');
    const emptied = await konektor.evaluate(() => window.__feed_and_count);
    expect_equal(emptied.filter(([rows, stat]) => rows === 0 && stat !== '0'), [], 'an empty Konektor feed beside a count of events');
    await konektor.unroute('**/api/tiktok/status');
    const after = await program.messages();
    expect_equal([after.messages.length, after.eventTotals], [0, {}], 'messages and totals after clear');
    await program.test_event('chat-box');
    await eventually('the feed fills again after clear', async () => (await count(dock, '.dock-feed .feed-row')) === 1);
    // The new message reuses a seq that was highlighted before the clear; it can be highlighted anew.
    const button = dock.locator('.dock-feed .feed-row .feed-actions button');
    expect_equal([await button.textContent(), await button.isEnabled()], ['Sorot', true], 'highlight button of the new message');
    await suite.shoot(dock, '07-dock-after-clear');
    // A filter that leaves none of the listed events says so, rather than that there are no events.
    await dock.click('.counter:has(.counter-label:text-is("GIFT"))');
    await eventually('the filter\'s empty text', async () => (await dock.textContent('.empty')) === 'Tidak ada event yang cocok dengan filter ini.');
    await dock.click('.counter:has(.counter-label:text-is("ALL"))');
    await eventually('the chat row again', async () => (await count(dock, '.dock-feed .feed-row')) === 1);
  });

  await suite.step('the dock and Konektor switch to English', async () => {
    await dock.selectOption('.dock-lang', 'en');
    await eventually('English dock texts', async () => (await texts(dock, '.dock-tools button')).includes('Attendance'));
    await konektor.reload();
    // The language choice is kept for the next visit.
    await eventually('English Konektor', async () => (await konektor.textContent('h1')) === 'Connect to TikTok LIVE');
    await eventually('the English status', async () => (await konektor.textContent('.status-badge'))?.includes('Not connected'));
    await suite.shoot(konektor, '08-konektor-english');
    await konektor.click('.nav-item:text-is("Overlay Asset")');
    await eventually('English Overlay Asset', async () => (await texts(konektor, '.asset-item')).includes('Gift alert'));
    await eventually('the English editor', async () => (await konektor.textContent('.editor button.primary')) === 'Save');
    // The note comes with the settings' status, which the page asks for apart from the editor.
    await eventually('the note before the first save', async () => (await konektor.textContent('.save-flag')) === 'Default settings (not saved yet)');
    await suite.shoot(konektor, '08b-overlay-asset-english');
    await konektor.click('.nav-item:text-is("Konektor")');
    await eventually('Konektor again', async () => (await konektor.textContent('h1')) === 'Connect to TikTok LIVE');
    // A page still starting under load may not have taken the choice yet; choosing again is what a user would do.
    await eventually('Indonesian Konektor again', async () => {
      if ((await konektor.inputValue('.lang select')) !== 'id') await konektor.selectOption('.lang select', 'id');
      return (await konektor.textContent('h1')) === 'Hubungkan ke TikTok LIVE';
    });
  });

  await suite.step('Overlay Asset saves an overlay\'s settings into the dashboard document', async () => {
    const asset = await suite.open_page(context, `${origin}/dashboard`, 'overlay-asset');
    await eventually('the overlay editors list', async () => (await count(asset, '.asset-item')) >= 14);
    await asset.click('.asset-item:text-is("Alert gift")');
    await eventually('the gift alert editor', async () => (await asset.textContent('.editor h2')) === 'Alert gift');
    const address = await asset.textContent('.editor code.address');
    expect_equal(address, `${origin}/overlay/gift/alert?sid=${DEFAULT_SID}`, 'browser-source address');
    await asset.fill('.editor label:has-text("Durasi tampil") input', '9');
    await asset.fill('.editor label:has-text("Teks pesan") input', 'kirim hadiah');
    await asset.selectOption('.editor label:has-text("Tema") select', 'glass');
    await asset.click('.editor button.primary');
    await eventually('"Tersimpan"', async () => (await asset.textContent('.save-flag.save-saved')) === 'Tersimpan');
    const state = await program.state();
    expect_equal(
      [state.giftAlertOverlay?.displaySeconds, state.giftAlertOverlay?.messageText, state.giftAlertOverlay?.themeId],
      [9, 'kirim hadiah', 'glass'],
      'giftAlertOverlay in /api/state',
    );

    // An overlay kept in the "overlays" list by its id.
    await asset.click('.asset-item:text-is("Chat")');
    await eventually('the chat editor', async () => (await asset.textContent('.editor h2')) === 'Chat');
    await asset.fill('.editor label:has-text("Jumlah maksimum") input', '4');
    await asset.click('.editor label:has-text("Tampilkan avatar") input');
    await asset.click('.editor button.primary');
    await eventually('the chat settings in /api/state', async () => {
      const doc = await program.state();
      const chat = (doc.overlays ?? []).find((item) => item?.id === 'chat-main');
      return chat?.maxMessages === 4 && chat?.showAvatar === false && doc.giftAlertOverlay?.displaySeconds === 9;
    });
    await eventually('the live preview of the chat overlay', async () => {
      const src = await asset.getAttribute('.preview iframe', 'src');
      return src?.startsWith(`${origin}/overlay/chat?sid=${DEFAULT_SID}`);
    });
    const frame = asset.frameLocator('.preview iframe');
    await eventually('the preview shows the chat event', async () => (await frame.locator('.chat-bubble').count()) === 1);
    await suite.shoot(asset, '09-overlay-asset');
    await asset.close();
  });

  await suite.step('Overlay Asset keeps a named configuration', async () => {
    const asset = await suite.open_page(context, `${origin}/dashboard/studio`, 'studio');
    await asset.click('.asset-item:text-is("Branding fokus")');
    await asset.fill('.editor textarea', 'Halo semua\nJangan lupa follow');
    await asset.click('.named-config summary');
    await asset.fill('.named-config input', 'malam');
    await asset.click('.named-config button.secondary');
    await eventually('the configuration address', async () => (await asset.textContent('.named-config code'))?.endsWith('&cfg=malam'));
    const reply = await program.api('GET', `/api/overlay/config?sid=${DEFAULT_SID}&overlayId=branding-focus&cfg=malam`);
    expect_equal([reply.ok, reply.config?.texts], [true, ['Halo semua', 'Jangan lupa follow']], 'named configuration');
    await asset.close();
  });

  await suite.step('a refused name is told as nothing typed or as no user name, in the chosen language, and stays in the field', async () => {
    const required = 'TikTok username wajib diisi.';
    const invalid = 'Username TikTok hanya boleh berisi huruf, angka, titik (.) dan garis bawah (_), paling banyak 64 karakter.';
    const table = [
      ['@@@', 'id', required],
      ['bad name!!', 'id', invalid],
      ['@@@', 'en', 'Type a TikTok user name or profile link first'],
      ['bad name!!', 'en', 'A TikTok user name holds only letters, digits, "." and "_", at most 64 characters'],
    ];
    for (const [typed, lang, text] of table) {
      await eventually(`Konektor in ${lang}`, async () => {
        if ((await konektor.inputValue('.lang select')) !== lang) await konektor.selectOption('.lang select', lang);
        return (await konektor.inputValue('.lang select')) === lang;
      });
      await konektor.fill('#username', typed);
      await konektor.click('.connect-form button[type=submit]');
      await eventually(`the refusal of "${typed}" in ${lang}`, async () => (await konektor.textContent('.connect-form .connect-refusal')) === text);
      expect_equal(await konektor.inputValue('#username'), typed, 'the typed name');
      expect_true((await konektor.$('.konektor > .banner.error')) === null, 'no banner beside the refusal under the field');
      expect_true((await konektor.textContent('.status-badge'))?.includes(lang === 'id' ? 'Tidak terhubung' : 'Not connected'), 'the status the refusal answered');
      if (typed === 'bad name!!') await suite.shoot(konektor, `09c-konektor-refused-name-${lang}`);
      // The next name starts on a fresh page, so that the last refusal cannot stand for its own.
      await konektor.reload();
      await eventually('Konektor again', async () => (await konektor.$('#username')) !== null);
    }
    await konektor.selectOption('.lang select', 'id');
    await eventually('Indonesian Konektor again', async () => (await konektor.textContent('h1')) === 'Hubungkan ke TikTok LIVE');
  });

  await suite.step('Otomasi says that no OBS is set up yet and tries none', async () => {
    const asset = await suite.open_page(context, `${origin}/dashboard`, 'otomasi-no-obs');
    const sockets = [];
    asset.on('websocket', (socket) => sockets.push(socket.url()));
    await asset.click('.asset-item:text-is("Otomasi")');
    const not_set_up = 'OBS belum diatur: isi alamat dan password-nya, lalu Tes koneksi dan Simpan.';
    await eventually('the status without an OBS', async () => (await asset.textContent('.obs-link-status')) === not_set_up);
    // Past the next frame the effects of that drawing have run: a link that tried would say "connecting" by now.
    await asset.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
    expect_equal(await asset.textContent('.obs-link-status'), not_set_up, 'the status after the drawing settled');
    expect_equal([sockets, await asset.getAttribute('.obs-link-status', 'class')], [[], 'obs-link-status obs-idle'], 'sockets and the status class');
    await suite.shoot(asset, '09d-otomasi-no-obs');
    await asset.close();
  });

  await suite.step('the overlay list gives each overlay its browser-source address', async () => {
    const list = await suite.open_page(context, `${origin}/overlays`, 'overlay-list');
    await eventually('the overlay rows', async () => (await count(list, '.overlay-row')) >= 14);
    const addresses = await texts(list, '.overlay-row code.address');
    for (const route of ['/overlay/chat?', '/overlay/join?', '/overlay/gift/leaderboard?', '/overlay/viewer/status?', '/overlay/superfan?']) {
      expect_true(addresses.some((address) => address.startsWith(`${origin}${route}`)), `an address for ${route}`);
    }
    expect_true(addresses.includes(`${origin}/overlay/chat?sid=${DEFAULT_SID}&overlayId=chat-highlight`), 'the chat highlight address');
    await list.click('.overlay-row:has-text("Status penonton") button.ghost');
    await eventually('the preview frame', async () => (await count(list, '.overlay-row iframe')) === 1);
    // The preview stays empty until an event comes: it says how to see the overlay, in the page's language.
    const how_to = {
      id: 'Overlay ini tampil saat ada event. Untuk melihatnya di sini, kirim event uji dari Overlay Asset atau Dock Control.',
      en: 'This overlay shows when an event comes. To see it here, send a test event from Overlay Asset or Dock Control.',
    };
    for (const lang of ['en', 'id']) {
      await eventually(`the overlay list in ${lang}`, async () => {
        if ((await list.inputValue('.lang select')) !== lang) await list.selectOption('.lang select', lang);
        return (await list.inputValue('.lang select')) === lang;
      });
      await eventually(`the preview's note in ${lang}`, async () => (await texts(list, '.overlay-row .preview-hint')).join('|') === how_to[lang]);
    }
    await suite.shoot(list, '10-overlay-list', { full_page: true });
    await list.close();
  });

  await suite.step('Konektor opens the dock control center in the browser', async () => {
    const opened = context.waitForEvent('page');
    await konektor.click('.page-head button');
    const popup = await opened;
    await popup.waitForLoadState('load');
    expect_equal(popup.url(), `${origin}/dock-control`, 'dock address');
    await eventually('the dock in the new tab', async () => (await count(popup, '.counters .counter')) === 6);
    // Opened is a success: told beside the button, and nothing in the failure banner.
    await eventually('the note in Konektor', async () => (await konektor.textContent('.banner.ok')) === 'Dock Control dibuka di browser.');
    expect_equal(await count(konektor, '.banner.error'), 0, 'failure banners after the Dock opened');
    await popup.close();
  });

  await suite.step('the dock claims the audio lease as "url" and as "dialog" in the dock window', async () => {
    const lease_type = async (address) => {
      const probe = await context.newPage();
      const request = probe.waitForRequest((item) => item.url().endsWith('/api/dock/audio-lease') && item.method() === 'POST');
      await probe.goto(address);
      const body = JSON.parse((await request).postData() ?? '{}');
      await probe.close();
      return body.clientType;
    };
    expect_equal(await lease_type(`${origin}/dock-control`), 'url', 'dock in a browser');
    expect_equal(await lease_type(`${origin}/dock-control?dock=dialog&_=x1`), 'dialog', 'dock in its window');
    expect_equal(await lease_type(`${origin}/overlay/dock/chat`), 'url', 'dock under its overlay address');
    // Window "main" claims it as "main" only while its own player plays (the media suite).
  });

  await suite.step('inside a shell window the frame reports ready and Konektor shows both dock failure texts', async () => {
    const shell = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    await shell.addInitScript((server) => {
      window.__calls = [];
      window.__dock_error = 'window missing';
      window.vanto = {
        invoke(name, args) {
          window.__calls.push(name);
          if (name === 'get_local_domain_status') return Promise.resolve({ active: false, origin: '', fallbackOrigin: server });
          if (name === 'notify_dashboard_ready' || name === 'notify_dashboard_heartbeat') return Promise.resolve(null);
          if (name === 'open_dock_control') return Promise.reject(window.__dock_error);
          return Promise.reject(`not answered here: ${name} ${JSON.stringify(args ?? {})}`);
        },
        on() {
          return () => {};
        },
      };
    }, origin);
    const page = await suite.open_page(shell, `${origin}/tiktok`, 'konektor-shell');
    await eventually('the ready notice', async () => (await page.evaluate(() => window.__calls)).includes('notify_dashboard_ready'));
    await page.click('.page-head button');
    await eventually('the failure text with its cause', async () =>
      (await page.textContent('.banner.error')) === 'Dock Control belum bisa dibuka: window missing');
    await page.evaluate(() => (window.__dock_error = ''));
    await page.click('.page-head button');
    await eventually('the failure text without a cause', async () => (await page.textContent('.banner.error')) === 'Dock Control belum bisa dibuka.');
    const calls = await page.evaluate(() => window.__calls);
    expect_equal(calls.filter((name) => name === 'notify_dashboard_ready').length, 1, 'ready notices');
    // The live routes still go over HTTP to the overlay server inside the shell.
    await eventually('the feed over HTTP', async () => (await count(page, '.feed-row')) >= 1);
    await suite.shoot(page, '12-konektor-shell-dock-failure');
    await shell.close();
  });

  await suite.step('inside a shell window the automation rules press hotkeys for pushed events', async () => {
    const shell = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    await shell.addInitScript((server) => {
      window.__pressed = [];
      window.__handlers = {};
      const document_value = {
        automation: {
          rules: [
            { id: 'rose', enabled: true, trigger: 'gift', match: 'rose', threshold: 5, action: 'hotkey', hotkey: 'CTRL+F2', toggle: true, duration_ms: 300 },
            { id: 'halo', enabled: true, trigger: 'message', match: 'halo', threshold: 1, action: 'hotkey', hotkey: 'F5', toggle: false },
            { id: 'off', enabled: false, trigger: 'message', match: '', threshold: 1, action: 'hotkey', hotkey: 'F9', toggle: false },
          ],
        },
      };
      window.vanto = {
        invoke(name, args) {
          if (name === 'get_local_domain_status') return Promise.resolve({ active: false, origin: '', fallbackOrigin: server });
          if (name === 'get_app_state') return Promise.resolve(document_value);
          if (name === 'simulate_tiktok_hotkey') {
            window.__pressed.push({ hotkey: args.hotkey, at: performance.now() });
            return Promise.resolve({ ok: true });
          }
          return Promise.resolve(null);
        },
        on(event, handler) {
          (window.__handlers[event] ??= []).push(handler);
          return () => {};
        },
      };
      window.__emit = (event, payload) => (window.__handlers[event] ?? []).forEach((handler) => handler(payload));
    }, origin);
    const page = await suite.open_page(shell, `${origin}/dashboard`, 'overlay-asset-shell');
    await eventually('listeners for both pushed events', async () =>
      page.evaluate(() => (window.__handlers['vanto:tiktok-message'] ?? []).length > 0 && (window.__handlers['vanto:tiktok-join'] ?? []).length > 0));
    const gift = (count) => ({ eventType: 'gift', username: 'fan', message: 'mengirim Rose', actions: { giftName: 'Rose', giftCount: count } });
    await page.evaluate((payload) => window.__emit('vanto:tiktok-message', payload), gift(3));
    await sleep(200);
    expect_equal(await page.evaluate(() => window.__pressed.length), 0, 'hotkeys before the gift threshold');
    await page.evaluate((payload) => window.__emit('vanto:tiktok-message', payload), gift(2));
    await eventually('the toggle press and its second press', async () => (await page.evaluate(() => window.__pressed.length)) === 2);
    const presses = await page.evaluate(() => window.__pressed);
    expect_equal(presses.map((press) => press.hotkey), ['CTRL+F2', 'CTRL+F2'], 'toggle presses');
    expect_true(presses[1].at - presses[0].at >= 290, `the second press after the rule's duration, got ${presses[1].at - presses[0].at} ms`);
    const chat = { eventType: 'message', username: 'fan', message: 'Halo semua', actions: {} };
    await page.evaluate((payload) => window.__emit('vanto:tiktok-message', payload), { ...chat, manualHighlight: true });
    await page.evaluate((payload) => window.__emit('vanto:tiktok-message', payload), { ...chat, testTarget: 'chat-highlight' });
    await page.evaluate((payload) => window.__emit('vanto:tiktok-join', payload), { username: 'fan' });
    await sleep(200);
    expect_equal(await page.evaluate(() => window.__pressed.length), 2, 'no press for highlights, joins or disabled rules');
    await page.evaluate((payload) => window.__emit('vanto:tiktok-message', payload), chat);
    await eventually('the chat rule press', async () => (await page.evaluate(() => window.__pressed.map((press) => press.hotkey))).join() === 'CTRL+F2,CTRL+F2,F5');
    await page.click('.asset-item:text-is("Otomasi")');
    await suite.shoot(page, '13-automation-shell', { full_page: true });
    await shell.close();
  });

  await suite.step('the dock says when the server is not reachable and keeps polling until it is back', async () => {
    // Requests fail as they do while the program is down; the page must keep its feed and retry.
    const rows = await count(dock, '.dock-feed .feed-row');
    await context.route('**/api/**', (route) => route.abort('connectionrefused'));
    // In Indonesian: the dock followed Konektor's last choice.
    await eventually('the unreachable banner', async () => (await texts(dock, '.banner.warn')).join() === 'Server overlay tidak terjangkau, mencoba lagi…', { timeout: 10_000 });
    expect_equal(await count(dock, '.dock-feed .feed-row'), rows, 'rows kept while unreachable');
    await suite.shoot(dock, '11-dock-unreachable');
    await context.unroute('**/api/**');
    await program.test_event('follow-alert');
    await eventually('the banner gone', async () => (await count(dock, '.banner.warn')) === 0, { timeout: 10_000 });
    await eventually('the event sent meanwhile in the feed', async () => (await count(dock, '.dock-feed .feed-row')) === rows + 1);
  });

  await suite.step('after a restart Konektor counts the stored events that its feed lists', async () => {
    await program.stop();
    await program.launch();
    const stored = (await program.messages()).messages.length;
    expect_true(stored > 0, 'stored events to list');
    const page = await suite.open_page(context, `${origin}/tiktok`, 'konektor-restarted');
    await eventually('the stored events in the feed', async () => (await count(page, '.feed-row')) === stored);
    await eventually('the events stat', async () => (await page.$$eval('.stat-value', (n) => n[2].textContent)) === String(stored));
    await suite.shoot(page, '12-konektor-after-restart');
    await page.close();
  });

  await suite.step('the help page names the address of the program that serves it', async () => {
    const help = await suite.open_page(context, `${origin}/help`, 'help');
    await eventually('the help page', async () => (await help.textContent('h1')) === 'VANTO Vovodu Zozurez');
    const body = await help.textContent('main');
    expect_true(body.includes(`open ${origin}/ in a`), 'the running address in the first steps');
    expect_true(!body.includes('127.0.0.1:18991'), 'no other port named as the address');
    await help.close();
    // The streamers' help names where the overlays' addresses begin: this program, on its port.
    for (const lang of ['id', 'en']) {
      const steps = await suite.open_page(context, `${origin}/help/${lang}`, `help-${lang}`);
      await eventually(`the ${lang} help`, async () => (await count(steps, 'main ol li')) >= 7);
      const text = await steps.textContent('main');
      expect_true(text.includes(`${origin}/`), `the running address in the ${lang} help`);
      expect_true(!text.includes('127.0.0.1:18991'), `no other port in the ${lang} help`);
      await steps.close();
    }
  });

  await context.close();
});
