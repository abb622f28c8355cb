// A streamer's own alert sound and picture, and the dashboard's own player, in headless Chromium
// against `vanto --headless`.
//
// Alerts: files lie in the data directory's assets folder as an upload writes them; the alert
// overlays play and show them on a test event (every play() is recorded by a wrapper installed
// before the page's scripts), fall back to the built-in sound and picture when a file is gone or
// an animation does not parse, and the editor says so.
//
// Player: with the choice made in the dashboard's song-request section, a queued track is played
// either by window "main" or by the YouTube overlay, never by both, and a switch while a track
// plays hands it over from where it was without the two sounding together.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { DEFAULT_SID, Suite, eventually, expect_equal, expect_true, record_reports, sleep, tone_wav } from './harness.mjs';

const FAKE_YTDLP = fileURLToPath(new URL('../../fakes/fake_ytdlp.sh', import.meta.url));
const PNG_1X1 = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
// The smallest animation the player accepts: no layers, one second at 30 frames.
const EMPTY_LOTTIE = JSON.stringify({ v: '5.7.4', fr: 30, ip: 0, op: 30, w: 64, h: 64, nm: 'empty', ddd: 0, assets: [], layers: [] });
// An animation whose every frame is a filled square over the whole picture, turning.
const still = (k) => ({ a: 0, k });
const SQUARE_LOTTIE = JSON.stringify({
  v: '5.7.4', fr: 30, ip: 0, op: 30, w: 64, h: 64, nm: 'square', ddd: 0, assets: [],
  layers: [{
    ddd: 0, ind: 1, ty: 4, nm: 'square', sr: 1, ao: 0, ip: 0, op: 30, st: 0, bm: 0,
    ks: { o: still(100), r: { a: 1, k: [{ t: 0, s: [0], i: { x: [0.5], y: [0.5] }, o: { x: [0.5], y: [0.5] } }, { t: 30, s: [90] }] }, p: still([32, 32, 0]), a: still([0, 0, 0]), s: still([100, 100, 100]) },
    shapes: [{ ty: 'gr', nm: 'g', it: [
      { ty: 'rc', d: 1, nm: 'r', s: still([64, 64]), p: still([0, 0]), r: still(0) },
      { ty: 'fl', nm: 'f', c: still([0.9, 0.2, 0.4, 1]), o: still(100), r: 1 },
      { ty: 'tr', nm: 't', p: still([0, 0]), a: still([0, 0]), s: still([100, 100]), r: still(0), o: still(100), sk: still(0), sa: still(0) },
    ] }],
  }],
});

/**
 * Records, the moment each alert card enters the page (before it is painted), whether a canvas in
 * it already shows a visible pixel, and where the card's name sits in the card then and later.
 */
function record_cards() {
  window.__cards = [];
  const drawn = (card) =>
    [...card.querySelectorAll('canvas')].some((canvas) => {
      const pixels = canvas.width && canvas.height ? canvas.getContext('2d')?.getImageData(0, 0, canvas.width, canvas.height).data : null;
      return !!pixels && pixels.some((value, index) => index % 4 === 3 && value !== 0);
    });
  // Layout offsets, which the card's entering transform leaves alone.
  const place = (card) => {
    const name = card.querySelector('.alert-name');
    return name ? [name.offsetLeft - card.offsetLeft, name.offsetTop - card.offsetTop] : null;
  };
  window.__card_now = () => {
    const entry = window.__cards[0];
    return entry && { ...entry, card: undefined, place_now: place(entry.card), drawn_now: drawn(entry.card) };
  };
  new MutationObserver(() => {
    for (const card of document.querySelectorAll('.alert-card')) {
      if (window.__cards.some((entry) => entry.card === card)) continue;
      const box = card.querySelector('.alert-media-box');
      window.__cards.push({ card, drawn_at_entry: drawn(card), place_at_entry: place(card), box: box ? [box.offsetWidth, box.offsetHeight] : null });
    }
  }).observe(document, { childList: true, subtree: true });
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vanto-e2e-media-'));
const metadata_file = path.join(work, 'metadata.json');
const ytdlp = path.join(work, 'yt-dlp');
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));
fs.copyFileSync(FAKE_YTDLP, ytdlp);
fs.chmodSync(ytdlp, 0o755);
fs.writeFileSync(path.join(work, 'tone.wav'), tone_wav(0.6));
const quote = (text) => `'${text.replaceAll("'", "'\\''")}'`;
fs.writeFileSync(`${ytdlp}.conf`, `FAKE_LOG=${quote(path.join(work, 'argv.log'))}\nFAKE_STDOUT=${quote(metadata_file)}\nFAKE_MEDIA=${quote(path.join(work, 'tone.wav'))}\n`);

// YouTube's still-image host for the queued tracks.
const stills = http.createServer((request, response) => {
  response.writeHead(200, { 'content-type': 'image/png' });
  response.end(PNG_1X1);
});
await new Promise((resolve) => stills.listen(0, '127.0.0.1', resolve));

/** Records every play() of a media element with its address and how the promise settled. */
function record_plays() {
  window.__plays = [];
  window.__sounding = [];
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    if (!this.__watched) {
      this.__watched = true;
      const log = (state) => window.__sounding.push({ state, at: Date.now(), path: new URL(this.src, location.href).pathname });
      this.addEventListener('playing', () => log('on'));
      this.addEventListener('pause', () => log('off'));
      this.addEventListener('ended', () => log('off'));
    }
    const entry = { src: this.src, settled: null };
    window.__plays.push(entry);
    const result = play.call(this);
    result.then(
      () => (entry.settled = 'played'),
      (error) => (entry.settled = error.name),
    );
    return result;
  };
}

const plays = (page) => page.evaluate(() => window.__plays.map((entry) => ({ path: new URL(entry.src, location.href).pathname, settled: entry.settled })));

try {
  await Suite.run(
    'media',
    async (suite, program, browser) => {
      const origin = program.origin;
      const context = await browser.newContext({ viewport: { width: 540, height: 960 } });
      await context.addInitScript(record_plays);

      // Written where and as upload_asset writes them: assets/<kind>s/<session>/<item>-<ms>-<name>.
      const upload = (folder, name, bytes) => {
        const target = path.join(program.data_dir, 'assets', folder, DEFAULT_SID, name);
        fs.mkdirSync(path.dirname(target), { recursive: true });
        fs.writeFileSync(target, bytes);
        return { url: `/api/uploads/${folder}/${DEFAULT_SID}/${name}`, name };
      };
      const ding = upload('sounds', 'follow-alert-1765000000000-ding.wav', tone_wav(0.2));
      const star = upload('images', 'follow-alert-1765000000001-star.png', PNG_1X1);
      const party = upload('animations', 'like-alert-1765000000002-party.json', EMPTY_LOTTIE);
      const broken = upload('animations', 'like-alert-1765000000003-broken.json', '{"v":"5.7.4","layers":[{"ty":');
      const not_sound = upload('sounds', 'follow-alert-1765000000004-rusak.mp3', 'bukan suara\n');
      const square = upload('animations', 'follow-alert-1765000000005-square.json', SQUARE_LOTTIE);
      // Named by a stored document of another session, so that the program's sweep of uploads no
      // document names keeps them while the steps below name one at a time.
      await program.save_state({ fixtures: [ding, star, party, broken, not_sound, square].map((file) => file.url) }, 'fixtures');
      const gone = (folder, name) => ({ url: `/api/uploads/${folder}/${DEFAULT_SID}/${name}`, name });

      const set_media = async (slot, media) => {
        const state = await program.state();
        await program.save_state({ ...state, [slot]: { ...(state[slot] ?? {}), alertMedia: media } });
      };
      // An alert page whose first poll is done, so that the next test event is news to it.
      const open_alert = async (address, label) => {
        const page = await suite.open_page(context, `${origin}${address}`, label);
        await eventually(`${label} polled`, () => page.evaluate(() => performance.getEntriesByType('resource').some((entry) => entry.name.includes('/api/tiktok/messages'))));
        return page;
      };

      await suite.step('an uploaded sound and picture play and show on a follow', async () => {
        await set_media('followerAlertOverlay', { sound: ding, picture: star });
        const page = await open_alert('/overlay/follow/alert', 'follow');
        await program.test_event('follow-alert');
        await eventually('the own sound played', async () => (await plays(page)).some((entry) => entry.path === ding.url && entry.settled === 'played'));
        await eventually('the own picture shown', () =>
          page.evaluate((url) => {
            const image = document.querySelector('.alert-card img.alert-media-picture');
            return image?.complete && image.naturalWidth === 1 && new URL(image.src).pathname === url;
          }, star.url),
        );
        expect_equal(await page.$$eval('.alert-card .ov-avatar', (nodes) => nodes.length), 0, 'built-in avatars beside the own picture');
        expect_equal((await plays(page)).map((entry) => entry.path), [ding.url], 'sounds played');
        await suite.shoot(page, 'follow-own-media', { backdrop: true });
        await page.close();
      });

      await suite.step('a sound and a picture that are gone fall back to the built-in ones', async () => {
        await set_media('giftAlertOverlay', { sound: gone('sounds', 'gift-alert-1-gone.mp3'), picture: gone('images', 'gift-alert-1-gone.png') });
        const page = await open_alert('/overlay/gift/alert', 'gift');
        await program.test_event('gift-alert', { giftName: 'Rose', giftCount: 1, diamondCount: 1, giftImageUrl: '/gift-icons/rose.png' });
        await eventually('the built-in sound after the missing one', async () => {
          const played = await plays(page);
          return played.some((entry) => entry.path === '/sound/gift_alert.mp3' && entry.settled === 'played') && played[0]?.path.endsWith('gone.mp3');
        });
        await eventually('the built-in gift picture', () => page.evaluate(() => !!document.querySelector('.alert-card img.ov-gift-icon') && !document.querySelector('.alert-media-picture')));
        await page.close();
      });

      await suite.step('an animation plays; one that does not parse shows the built-in picture', async () => {
        const cases = [
          { file: party, loaded: true },
          { file: broken, loaded: false },
        ];
        for (const { file, loaded } of cases) {
          await set_media('likeAlertOverlay', { picture: file });
          const page = await open_alert('/overlay/like/alert', `like-${file.name}`);
          await program.test_event('like-alert');
          await eventually(`${file.name}: ${loaded ? 'the animation on its canvas' : 'the built-in heart'}`, () =>
            page.evaluate(
              (expect_loaded) =>
                expect_loaded
                  ? document.querySelector('.alert-card canvas.alert-media-animation')?.dataset.loaded === 'true'
                  : !!document.querySelector('.alert-card .alert-heart') && !document.querySelector('.alert-media-animation'),
              loaded,
            ),
          );
          await page.close();
        }
      });

      await suite.step('the first alert of an overlay naming an animation shows it with its card, and its text stays put', async () => {
        const requested = (page) => page.evaluate(() => performance.getEntriesByType('resource').map((entry) => new URL(entry.name).pathname));
        const wasm_of = (paths) => paths.filter((entry) => entry.endsWith('.wasm'));

        // An overlay without an animation loads none of the player.
        await set_media('followerAlertOverlay', { picture: star });
        const plain_page = await open_alert('/overlay/follow/alert', 'follow-picture');
        await program.test_event('follow-alert');
        await eventually('the picture alert', () => plain_page.evaluate(() => !!document.querySelector('.alert-card img.alert-media-picture')));
        expect_equal(wasm_of(await requested(plain_page)), [], 'the player fetched by an overlay without an animation');
        await plain_page.close();

        await set_media('followerAlertOverlay', { picture: square });
        const page = await context.newPage();
        await page.addInitScript(record_cards);
        page.on('pageerror', (error) => suite.page_errors.push(`follow-animation: ${error.message}`));
        await page.goto(`${origin}/overlay/follow/alert`, { waitUntil: 'load' });
        // Ready before any alert: the player, its wasm and the animation were loaded as the page loaded.
        await eventually('the animation prepared', () => page.evaluate(() => performance.getEntriesByName('vanto-alert-animation-ready').length === 1));
        await eventually('the overlay polled', () => page.evaluate(() => performance.getEntriesByType('resource').some((entry) => entry.name.includes('/api/tiktok/messages'))));
        const before_alert = await requested(page);
        expect_equal([wasm_of(before_alert).length, before_alert.includes(square.url)], [1, true], 'the wasm and the animation fetched before the first alert');
        expect_equal(await page.evaluate(() => window.__cards.length), 0, 'cards before the alert');

        await program.test_event('follow-alert');
        await eventually('the first alert', () => page.evaluate(() => window.__cards.length === 1));
        const entered = await page.evaluate(() => window.__card_now());
        expect_equal([entered.drawn_at_entry, entered.box], [true, [170, 170]], 'the animation drawn as the card entered, in its room of 170 px');
        // Played on: frames later, the name is where it was when the card entered.
        await sleep(700);
        const later = await page.evaluate(() => window.__card_now());
        expect_true(later.drawn_now, 'the animation still drawn');
        expect_equal(later.place_now, entered.place_at_entry, 'the name in the card once the animation played');
        expect_equal(wasm_of(await requested(page)).length, 1, 'the wasm fetched once');
        await suite.shoot(page, 'follow-first-animation', { backdrop: true });
        await page.close();
      });

      await suite.step('inside a shell window the editor refuses a file and says why, keeps an upload, and names a sound it cannot play', async () => {
        // The shell's bridge, answered by the test: state goes to the server, an upload's last piece
        // answers the path where the file already lies (its start refuses, as the program does for a
        // file too large). With window.__held set, each upload's start waits until the test calls its
        // release there.
        // The desktop program's window at its default size.
        const shell = await browser.newContext({ viewport: { width: 1000, height: 800 } });
        await shell.addInitScript(({ server, sid, written }) => {
          window.__uploads = [];
          window.vanto = {
            async invoke(name, args) {
              if (name === 'get_local_domain_status') return { active: false, origin: '', fallbackOrigin: server };
              if (name === 'get_app_state') return (await fetch(`/api/state?sid=${sid}`)).json();
              if (name === 'patch_app_state') {
                const { page, seq, patch } = args;
                const reply = await fetch(`/api/state?sid=${sid}`, { method: 'PATCH', body: JSON.stringify({ page, seq, patch }) });
                const answer = await reply.json();
                if (!reply.ok) throw answer.error;
                // The document as stored once this patch was taken, for the flags to be checked against.
                window.__stored = await (await fetch(`/api/state?sid=${sid}`)).json();
                return answer;
              }
              if (name === 'get_app_state_kept') return (await fetch(`/api/state/kept?sid=${sid}`)).json();
              if (name === 'begin_asset_upload') {
                const upload_id = String(window.__uploads.push({ session_id: args.sessionId, item_id: args.itemId, kind: args.kind, filename: args.filename, size: args.size, bytes_base64: '', received: 0 }) - 1);
                const held = window.__held;
                if (held) await new Promise((release) => (held[args.filename] = release));
                if (!written[args.filename]) throw 'File lebih besar dari 50 MiB.';
                return upload_id;
              }
              if (name === 'send_asset_piece') {
                const upload = window.__uploads[Number(args.uploadId)];
                if (args.offset !== upload.received) throw 'Upload piece refused';
                upload.bytes_base64 += args.bytesBase64;
                upload.received += atob(args.bytesBase64).length;
                if (upload.received < upload.size) return null;
                return { file_name: written[upload.filename].split('/').pop(), source_path: written[upload.filename] };
              }
              return null;
            },
            on() {
              return () => {};
            },
          };
        }, {
          server: origin,
          sid: DEFAULT_SID,
          written: {
            'Ding.wav': path.join(program.data_dir, 'assets', 'sounds', DEFAULT_SID, ding.name),
            'Rusak.mp3': path.join(program.data_dir, 'assets', 'sounds', DEFAULT_SID, not_sound.name),
            'Party.json': path.join(program.data_dir, 'assets', 'animations', DEFAULT_SID, party.name),
          },
        });
        await set_media('followerAlertOverlay', {});
        const page = await suite.open_page(shell, `${origin}/dashboard`, 'editor-shell');
        await page.click('.asset-item:text-is("Alert follow")');
        const sound_bytes = tone_wav(0.1);
        const ding_file = { name: 'Ding.wav', mimeType: 'audio/wav', buffer: sound_bytes };
        const party_file = { name: 'Party.json', mimeType: 'application/json', buffer: Buffer.from(EMPTY_LOTTIE) };
        const unplayable = 'Suara ini tidak bisa diputar; overlay memutar suara bawaan.';
        const marks = (slot) => page.locator(`.alert-media-${slot} .alert-media-broken`).allTextContents();
        // A file the page cannot decode is kept, and named as such beside its slot until another replaces it.
        const cases = [
          { slot: 'sound', file: { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hi') }, note: 'notes.txt: Jenis file tidak didukung; pilih mp3, wav atau ogg.', uploads: 0 },
          { slot: 'sound', file: { name: 'Big.mp3', mimeType: 'audio/mpeg', buffer: Buffer.from('ID3') }, note: 'Big.mp3: File lebih besar dari 50 MiB.', uploads: 1 },
          { slot: 'sound', file: { name: 'Rusak.mp3', mimeType: 'audio/mpeg', buffer: Buffer.from('bukan suara\n') }, current: 'Rusak.mp3', saved: not_sound.url, marks: [unplayable], uploads: 2 },
          { slot: 'sound', file: ding_file, current: 'Ding.wav', saved: ding.url, marks: [], uploads: 3 },
          { slot: 'picture', file: party_file, current: 'Party.json', saved: party.url, marks: [], uploads: 4 },
        ];
        for (const item of cases) {
          await page.setInputFiles(`.alert-media-${item.slot} input[type="file"]`, item.file);
          await eventually(`${item.file.name}: ${item.note ?? 'kept'}`, async () =>
            item.note
              ? (await page.locator(`.alert-media-${item.slot} .alert-media-note`).textContent().catch(() => null)) === item.note
              : (await page.locator(`.alert-media-${item.slot} .alert-media-current`).textContent()) === item.current &&
                (await program.state()).followerAlertOverlay?.alertMedia?.[item.slot]?.url === item.saved,
          );
          if (item.marks) await eventually(`${item.file.name}: marks ${JSON.stringify(item.marks)}`, async () => JSON.stringify(await marks(item.slot)) === JSON.stringify(item.marks));
          if (item.file.name === 'Rusak.mp3') {
            // "Dengarkan" on it says the same beside the slot.
            await page.click('.alert-media-sound button:text-is("Dengarkan")');
            expect_equal(await marks('sound'), [unplayable], 'the mark after Dengarkan');
            await suite.shoot(page, 'editor-shell-unplayable-sound');
          }
          expect_equal((await page.evaluate(() => window.__uploads)).length, item.uploads, `${item.file.name}: uploads begun`);
        }
        const [big, , wav, json] = await page.evaluate(() => window.__uploads);
        expect_equal([big.kind, wav.kind, json.kind], ['sound', 'sound', 'animation'], 'kinds, which name the folders');
        expect_equal([wav.session_id, wav.item_id, wav.filename, wav.bytes_base64], [DEFAULT_SID, 'follow-alert', 'Ding.wav', sound_bytes.toString('base64')], 'the sound upload');
        await page.click('.alert-media-sound .alert-media-clear');
        await eventually('the sound back to the built-in one', async () => {
          const media = (await program.state()).followerAlertOverlay?.alertMedia;
          // The page removes the slot's file (a merge patch cannot store a null), which reads as the built-in one.
          return (media?.sound ?? null) === null && media?.picture?.url === party.url && (await page.locator('.alert-media-sound .alert-media-current').textContent()) === 'Bawaan';
        });
        await suite.shoot(page, 'editor-shell-alert-media');

        // Two uploads at once, and a field typed while they run: each upload, ending in the
        // opposite order to their start, keeps the other's file and the typed text.
        await set_media('followerAlertOverlay', {});
        const both = await suite.open_page(shell, `${origin}/dashboard`, 'editor-shell-two-uploads');
        await both.click('.asset-item:text-is("Alert follow")');
        await both.evaluate(() => (window.__held = {}));
        await both.setInputFiles('.alert-media-sound input[type="file"]', ding_file);
        await both.setInputFiles('.alert-media-picture input[type="file"]', party_file);
        await eventually('both uploads under way', () => both.evaluate(() => Object.keys(window.__held).length === 2));
        const message = both.locator('.editor-form label:has-text("Teks pesan") input');
        await message.fill('terima kasih sudah follow!');
        const follow = async () => (await program.state()).followerAlertOverlay ?? {};
        await both.evaluate(() => window.__held['Party.json']());
        await eventually('the picture stored', async () => (await follow()).alertMedia?.picture?.url === party.url);
        await both.evaluate(() => window.__held['Ding.wav']());
        await eventually('the sound stored beside it', async () => (await follow()).alertMedia?.sound?.url === ding.url);
        const stored = await follow();
        expect_equal([stored.alertMedia.picture?.url, stored.messageText], [party.url, 'terima kasih sudah follow!'], 'the picture and the typed text after the sound');
        expect_equal(await both.locator('.alert-media-current').allTextContents(), ['Ding.wav', 'Party.json'], 'files in the editor');
        expect_equal(await message.inputValue(), 'terima kasih sudah follow!', 'the typed text in the editor');
        // The box stays in its column, left of the preview, with the names whole and every control in it.
        const layout = await both.evaluate(() => {
          const media = document.querySelector('.alert-media').getBoundingClientRect();
          const preview = document.querySelector('.editor .preview').getBoundingClientRect();
          const outside = [...document.querySelectorAll('.alert-media .alert-media-slot *')]
            .filter((node) => {
              const box = node.getBoundingClientRect();
              return box.width > 0 && (box.left < media.left || box.right > media.right);
            })
            .map((node) => node.className || node.tagName);
          const cut = [...document.querySelectorAll('.alert-media-current')].filter((node) => node.scrollWidth > node.clientWidth).map((node) => node.textContent);
          return { beside: media.right <= preview.left, outside, cut };
        });
        expect_equal(layout, { beside: true, outside: [], cut: [] }, 'the alert-media box at 1000×800');
        await suite.shoot(both, 'editor-shell-two-uploads');

        // Text typed while an upload runs, part of it reaching the page only after the upload
        // ended (as keys do that a busy page takes late): all of it is stored, and the flag says
        // "Tersimpan" only while what the editor shows is what was stored.
        await program.save_state({ ...(await program.state()), followerAlertOverlay: { messageText: 'awal' } });
        const typing = await suite.open_page(shell, `${origin}/dashboard`, 'editor-shell-typing');
        await typing.click('.asset-item:text-is("Alert follow")');
        const typed_message = typing.locator('.editor-form label:has-text("Teks pesan") input');
        await eventually('the stored text in the editor', async () => (await typed_message.inputValue().catch(() => '')) === 'awal');
        await typing.evaluate(() => (window.__held = {}));
        await typed_message.fill('');
        await typing.setInputFiles('.alert-media-sound input[type="file"]', ding_file);
        await eventually('the upload under way', () => typing.evaluate(() => typeof window.__held['Ding.wav'] === 'function'));
        await typing.evaluate(() => {
          // From here on, each "Tersimpan" with what the editor showed and what the last save had stored then.
          window.__saved_flags = [];
          const message = () => [...document.querySelectorAll('.editor-form label')].find((label) => label.textContent.startsWith('Teks pesan')).querySelector('input');
          const note = () => {
            if (document.querySelector('.save-flag')?.textContent !== 'Tersimpan') return;
            const stored = window.__stored?.followerAlertOverlay ?? {};
            window.__saved_flags.push({ shown: message().value, stored: stored.messageText, sound: stored.alertMedia?.sound?.url ?? null });
          };
          new MutationObserver(note).observe(document.querySelector('.page-head'), { childList: true, subtree: true, characterData: true });
          document.addEventListener('input', () => setTimeout(note), true);
        });
        await typed_message.pressSequentially('QA');
        await typing.evaluate(() => window.__held['Ding.wav']());
        await typed_message.pressSequentially('8 teks R5 saat unggah');
        const whole = 'QA8 teks R5 saat unggah';
        await eventually('the whole text stored with the sound, then "Tersimpan"', async () => {
          const stored = await follow();
          return stored.messageText === whole && stored.alertMedia?.sound?.url === ding.url && (await typing.textContent('.save-flag')) === 'Tersimpan';
        });
        const flags = await typing.evaluate(() => window.__saved_flags);
        expect_equal(
          flags.filter((flag) => flag.shown !== flag.stored || flag.sound !== ding.url),
          [],
          `"Tersimpan" beside text that was not stored (${flags.length} times shown)`,
        );
        await typing.close();
        await shell.close();
      });

      await suite.step('the editor names the built-in fallback of a broken animation and keeps uploads to the desktop program', async () => {
        const dashboard = await suite.open_page(context, `${origin}/dashboard`, 'editor');
        await dashboard.click('.asset-item:text-is("Alert like")');
        await eventually('the broken-animation note', async () => (await dashboard.locator('.alert-media-broken').count()) === 1);
        expect_true((await dashboard.locator('.alert-media .banner.warn').first().textContent()).includes('aplikasi desktop'), 'the desktop-only note');
        expect_equal(await dashboard.locator('.alert-media input[type="file"]').count(), 0, 'file inputs in a browser');
        expect_equal(await dashboard.locator('.alert-media-rules').allTextContents(), ['mp3, wav, ogg · maks. 50 MiB', 'png, jpg, jpeg, webp, gif, json, lottie · maks. 50 MiB'], 'accepted files and limit');
        await dashboard.close();
      });

      await suite.step('the chosen player plays each track, the other stays silent, and a switch hands a playing track over', async () => {
        const dashboard = await suite.open_page(context, `${origin}/dashboard`, 'dashboard');
        const dashboard_reports = record_reports(dashboard);
        const leases = [];
        dashboard.on('request', (request) => {
          if (request.url().endsWith('/api/dock/audio-lease')) leases.push(JSON.parse(request.postData() ?? '{}'));
        });
        await dashboard.click('.asset-item:text-is("Playlist Request")');
        const overlay = await suite.open_page(context, `${origin}/overlay/youtube/player`, 'overlay');
        const overlay_reports = record_reports(overlay);
        const pages = { dashboard: { page: dashboard, reports: dashboard_reports }, overlay: { page: overlay, reports: overlay_reports } };
        const rows = [
          { mode: 'main-app-audio', player: 'dashboard', silent: 'overlay', owner: 'main-app', client: 'main-youtube-player', id: 'dashLagu01' },
          { mode: 'overlay-audio', player: 'overlay', silent: 'dashboard', owner: 'overlay', client: /^overlay-player-/, id: 'obsLagu002' },
        ];
        // With nothing to play, window "main" holds no dock audio lease.
        expect_equal(leases, [], 'lease claims before anything plays');
        for (const row of rows) {
          await dashboard.selectOption('.playback-mode select', row.mode);
          await eventually(`${row.mode} stored`, async () => (await program.api('GET', '/api/preferences?namespace=youtube-player&key=playbackMode')).value?.value === row.mode);
          fs.writeFileSync(metadata_file, JSON.stringify({ id: row.id, title: row.id, uploader: 'Band', duration: 1 }));
          const added = await program.api('POST', '/api/youtube/queue', { url: `https://www.youtube.com/watch?v=${row.id}`, requestedBy: 'Host' });
          const audio = new URL(added.track.audioUrl).pathname;
          const { reports } = pages[row.player];
          const claim = await eventually(`${row.player} claims ${row.id}`, async () => reports.find((entry) => entry.body.action === 'claim' && entry.reply?.state?.current?.id === added.track.id), { timeout: 15_000 });
          const state = claim.reply.state;
          expect_true(claim.reply.skipped === undefined, `${row.player}'s claim taken: ${JSON.stringify(claim.reply)}`);
          expect_equal([state.playbackMode, state.playbackOwner, state.isPlaying], [row.mode, row.owner, true], `${row.mode}: state after the claim`);
          expect_true(typeof row.client === 'string' ? state.activeClientId === row.client : row.client.test(state.activeClientId), `${row.mode}: client ${state.activeClientId}`);
          await eventually(`${row.player} reports the end of ${row.id}`, async () => reports.some((entry) => entry.body.action === 'ended' && entry.reply?.ok), { timeout: 15_000 });
          await eventually('the queue empty again', async () => (await program.api('GET', '/api/youtube/queue')).current === null);
          const played = (name) => plays(pages[name].page).then((list) => list.filter((entry) => entry.path === audio));
          expect_true((await played(row.player)).some((entry) => entry.settled === 'played'), `${row.player} played ${row.id}`);
          expect_equal(await played(row.silent), [], `${row.silent}'s plays of ${row.id}`);
          expect_equal(pages[row.silent].reports.filter((entry) => ['claim', 'heartbeat', 'ended'].includes(entry.body.action)).length, 0, `${row.silent}'s reports`);
          pages[row.player].reports.length = 0;
        }
        // A long track changes hands twice while it plays: each player goes on from where the
        // other stopped, and the two never sound at the same time.
        fs.writeFileSync(path.join(work, 'tone.wav'), tone_wav(20));
        fs.writeFileSync(metadata_file, JSON.stringify({ id: 'pindahLagu', title: 'pindahLagu', uploader: 'Band', duration: 20 }));
        const long = (await program.api('POST', '/api/youtube/queue', { url: 'https://www.youtube.com/watch?v=pindahLagu', requestedBy: 'Host' })).track;
        const long_path = new URL(long.audioUrl).pathname;
        const report_on = (reports, client, after) =>
          reports.find((entry, index) => index >= after && entry.body.action === 'claim' && entry.reply?.state?.current?.id === long.id && entry.reply.skipped === undefined && client(entry));
        await eventually('the overlay well into the track', async () => overlay_reports.some((entry) => entry.body.action === 'heartbeat' && entry.body.currentTime > 1.5), { timeout: 15_000 });
        await dashboard.selectOption('.playback-mode select', 'main-app-audio');
        const taken = await eventually('the dashboard takes the track over', async () => report_on(dashboard_reports, () => true, 0), { timeout: 15_000 });
        expect_true(taken.body.currentTime > 1.5, `the dashboard goes on from the overlay's place: ${taken.body.currentTime}`);
        const overlay_claims = overlay_reports.length;
        await eventually('the dashboard well past the overlay', async () => dashboard_reports.some((entry) => entry.body.action === 'heartbeat' && entry.body.currentTime > taken.body.currentTime + 1));
        await dashboard.selectOption('.playback-mode select', 'overlay-audio');
        const back = await eventually('the overlay takes it back', async () => report_on(overlay_reports, () => true, overlay_claims), { timeout: 15_000 });
        expect_true(back.body.currentTime > taken.body.currentTime + 1, `the overlay goes on from the dashboard's place: ${back.body.currentTime}`);
        const until = Date.now();
        await program.api('POST', '/api/youtube/queue/stop', {});
        const spans = async (page) => {
          const changes = (await page.evaluate(() => window.__sounding)).filter((entry) => entry.path === long_path);
          const result = [];
          for (const change of changes) {
            if (change.state === 'on' && (result.length === 0 || result.at(-1).end !== null)) result.push({ start: change.at, end: null });
            if (change.state === 'off' && result.length && result.at(-1).end === null) result.at(-1).end = change.at;
          }
          return result.map((span) => ({ start: span.start, end: span.end ?? until }));
        };
        const [by_dashboard, by_overlay] = [await spans(dashboard), await spans(overlay)];
        expect_equal([by_dashboard.length, by_overlay.length], [1, 2], 'times each player sounded');
        for (const a of by_dashboard) {
          for (const b of by_overlay) expect_true(a.end <= b.start || b.end <= a.start, `no overlap: dashboard ${JSON.stringify(a)}, overlay ${JSON.stringify(b)}`);
        }
        // The dashboard held the dock audio lease as window "main" while it played.
        expect_true(leases.length > 0 && leases.every((body) => body.clientType === 'main'), `the dashboard's lease claims: ${JSON.stringify(leases)}`);
      });
    },
    { env: { VANTO_YTDLP_PATH: ytdlp, VANTO_YOUTUBE_ORIGIN: `http://127.0.0.1:${stills.address().port}`, NO_PROXY: '127.0.0.1' } },
  );
} finally {
  stills.close();
}
