// The YouTube player overlay in headless Chromium against `vanto --headless`: two links are
// queued, the first from the dashboard's song-request section (the fake yt-dlp as
// VANTO_YTDLP_PATH writes a short playable sound, a loopback server plays YouTube's still-image
// host through VANTO_YOUTUBE_ORIGIN); the overlay shows and plays the current track, claims the
// player, reports its end, and the queue moves on to the next track.
//
// Each track's audio request is held by the test until the page has been checked, so the page
// moves from one track to the next only when the test lets the sound through.
//
// A track whose file is not audio is reported and skipped by whichever page plays the audio,
// the overlay or the dashboard: the good track behind it plays, the queue moves on once, and
// the dock names the failure.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Suite, eventually, expect_equal, expect_true, record_reports, text_of, tone_wav } from './harness.mjs';

const FAKE_YTDLP = fileURLToPath(new URL('../../fakes/fake_ytdlp.sh', import.meta.url));
// A 1×1 PNG for the still image.
const STILL_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vanto-e2e-youtube-'));
const metadata_file = path.join(work, 'metadata.json');
const argv_log = path.join(work, 'argv.log');
const ytdlp = path.join(work, 'yt-dlp');
// Suite.run ends the process, so the folder goes on exit.
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));
fs.copyFileSync(FAKE_YTDLP, ytdlp);
fs.chmodSync(ytdlp, 0o755);
fs.writeFileSync(path.join(work, 'tone.wav'), tone_wav(0.4));
fs.writeFileSync(path.join(work, 'long.wav'), tone_wav(20));
fs.writeFileSync(path.join(work, 'not-audio.txt'), 'Ini bukan suara.\n'.repeat(64));
const quote = (text) => `'${text.replaceAll("'", "'\\''")}'`;
/** Points the fake at the file its next download writes. */
const download_writes = (media) =>
  fs.writeFileSync(`${ytdlp}.conf`, `FAKE_LOG=${quote(argv_log)}\nFAKE_STDOUT=${quote(metadata_file)}\nFAKE_MEDIA=${quote(path.join(work, media))}\n`);
download_writes('tone.wav');

/** The argument lists of the fake's runs so far. */
function ytdlp_runs() {
  if (!fs.existsSync(argv_log)) return [];
  const runs = [[]];
  for (const line of fs.readFileSync(argv_log, 'utf8').split('\n').slice(0, -1)) {
    if (line === '--end--') runs.push([]);
    else runs.at(-1).push(line);
  }
  return runs.slice(0, -1);
}

// YouTube's still-image host: every /vi/<id>/hqdefault.jpg is the small PNG.
const still_requests = [];
const stills = http.createServer((request, response) => {
  still_requests.push(request.url);
  if (/^\/vi\/[^/]+\/hqdefault\.jpg$/.test(request.url)) {
    response.writeHead(200, { 'content-type': 'image/png' });
    response.end(STILL_PNG);
  } else {
    response.writeHead(404);
    response.end();
  }
});
await new Promise((resolve) => stills.listen(0, '127.0.0.1', resolve));
const youtube_origin = `http://127.0.0.1:${stills.address().port}`;

const TRACKS = [
  { id: 'gedungTua1', title: 'Gedung Tua', artist: 'Band Kota', requester: 'Host' },
  { id: 'hatiHati2', title: 'Hati-Hati di Jalan', artist: 'Tulus', requester: 'budi' },
];

/** Holds each audio file's requests until the test opens its gate; records what the page fetched. */
class AudioGates {
  constructor() {
    this.gates = new Map();
    this.requested = [];
    this.responses = [];
  }

  gate(file) {
    if (!this.gates.has(file)) {
      let open;
      const opened = new Promise((resolve) => (open = resolve));
      this.gates.set(file, { opened, open });
    }
    return this.gates.get(file);
  }

  async attach(page) {
    await page.route('**/api/youtube/audio/**', async (route) => {
      const file = decodeURIComponent(new URL(route.request().url()).pathname.split('/').pop());
      this.requested.push(file);
      await this.gate(file).opened;
      await route.continue().catch(() => {});
    });
    page.on('response', (response) => {
      if (!response.url().includes('/api/youtube/audio/')) return;
      this.responses.push({ file: response.url().split('/').pop(), status: response.status(), type: response.headers()['content-type'] });
    });
  }

  open(file) {
    this.gate(file).open();
  }
}

const report_of = (reports, action) => reports.find((entry) => entry.body.action === action && entry.reply);

try {
  await Suite.run(
    'youtube',
    async (suite, program, browser) => {
      const origin = program.origin;
      const entries = [];

      const context = await browser.newContext({ viewport: { width: 640, height: 360 } });

      await suite.step('the dashboard adds a link, which yt-dlp resolves onto the queue', async () => {
        const [track] = TRACKS;
        fs.writeFileSync(metadata_file, JSON.stringify({ id: track.id, title: track.title, uploader: track.artist, duration: 1 }));
        const dashboard_context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
        const dashboard = await suite.open_page(dashboard_context, `${origin}/dashboard`, 'dashboard');
        await dashboard.click('.asset-item:text-is("Playlist Request")');
        const form = dashboard.locator('form.youtube-link');
        // A refused link is told to the streamer and stays in the field.
        await form.locator('input').fill('--version');
        await form.locator('button[type="submit"]').click();
        await eventually('the refusal shown', async () => (await text_of(dashboard, '.song-request-settings .banner.error'))?.startsWith('Perintah YouTube gagal: Load YouTube URL gagal: '));
        expect_equal([await form.locator('input').inputValue(), ytdlp_runs().length], ['--version', 0], 'field and yt-dlp runs after the refusal');
        // Right under the form, where the streamer is looking; not above the section's settings.
        expect_true(await dashboard.$eval('.song-request-settings .banner.error', (banner) => banner.previousElementSibling?.matches('form.youtube-link')), 'the refusal beside its form');
        await form.locator('input').fill(`https://www.youtube.com/watch?v=${track.id}`);
        await form.locator('button[type="submit"]').click();
        await eventually('the added track named', async () => (await text_of(dashboard, '.song-request-settings .banner.ok')) === `Masuk antrean: ${track.title}`, { timeout: 15_000 });
        expect_equal(await form.locator('input').inputValue(), '', 'the link field after adding');
        await suite.shoot(dashboard, '00-dashboard-link-added');
        await dashboard_context.close();
        const state = await program.api('GET', '/api/youtube/queue');
        expect_true(state.current, 'a current track');
        entries.push(state.current);
      });

      await suite.step('a second link waits behind it; both come from the configured origin', async () => {
        const track = TRACKS[1];
        fs.writeFileSync(metadata_file, JSON.stringify({ id: track.id, title: track.title, uploader: track.artist, duration: 1 }));
        const reply = await program.api('POST', '/api/youtube/queue', { url: `https://www.youtube.com/watch?v=${track.id}`, requestedBy: track.requester });
        expect_equal(reply.ok, true, 'queue reply');
        entries.push(reply.track);
        const [first, second] = entries;
        for (const [entry, expected] of [[first, TRACKS[0]], [second, TRACKS[1]]]) {
          expect_equal([entry.title, entry.artist, entry.requestedBy], [expected.title, expected.artist, expected.requester], `entry of ${expected.id}`);
          expect_true(entry.audioFile.startsWith(`${expected.id.toLowerCase()}-`) && entry.audioFile.endsWith('.webm'), `an audio file named after ${expected.id}: ${entry.audioFile}`);
          expect_equal(entry.audioUrl, `${origin}/api/youtube/audio/${entry.audioFile}`, 'audio address on the port in use');
          expect_equal(entry.thumbnail, `${origin}/api/youtube/thumb/${entry.thumbnailFile}`, 'cached still image');
        }
        // The download asks the configured origin's watch page; the still comes from the same origin.
        const downloads = ytdlp_runs().filter((run) => run.includes('-o'));
        expect_equal(downloads.map((run) => run.at(-1)), TRACKS.map((entry) => `${youtube_origin}/watch?v=${entry.id}`), 'download addresses');
        expect_equal(still_requests, TRACKS.map((entry) => `/vi/${entry.id}/hqdefault.jpg`), 'still-image requests');
        const state = await program.api('GET', '/api/youtube/queue');
        expect_equal([state.current?.id, state.queue.map((entry) => entry.id), state.playbackSeq, state.activeClientId], [first.id, [second.id], 1, ''], 'queue before playing');
      });

      const gates = new AudioGates();
      let page;
      let reports;

      await suite.step('the player overlay shows the current track and asks for its audio', async () => {
        page = await context.newPage();
        // The page's first play is cut short, as a load or a pause that comes between cuts it on a
        // busy machine: the player tries again instead of waiting for a click nobody gives in OBS.
        await page.addInitScript(() => {
          const play = HTMLMediaElement.prototype.play;
          let cut = false;
          HTMLMediaElement.prototype.play = function () {
            if (cut) return play.call(this);
            cut = true;
            window.__cut_plays = 1;
            return Promise.reject(new DOMException('The play() request was interrupted by a new load request.', 'AbortError'));
          };
        });
        await gates.attach(page);
        reports = record_reports(page);
        page.on('pageerror', (error) => suite.page_errors.push(`player: ${error.message}`));
        suite.pages.push({ page, label: 'player' });
        const response = await page.goto(`${origin}/overlay/youtube/player`, { waitUntil: 'load' });
        expect_equal(response?.status(), 200, 'player page status');
        await eventually('the first track on the card', async () => (await text_of(page, '.yt-player .yt-title')) === TRACKS[0].title, { timeout: 15_000 });
        expect_equal((await text_of(page, '.yt-player .yt-meta'))?.trim(), `${TRACKS[0].artist} · ${TRACKS[0].requester}`, 'card meta');
        await eventually('the still image loaded', () =>
          page.$eval('.yt-player .yt-thumb', (image, expected) => image.complete && image.naturalWidth === 1 && image.src === expected, entries[0].thumbnail),
        );
        await eventually('the first audio requested', async () => gates.requested.includes(entries[0].audioFile));
        expect_equal(reports.length, 0, 'reports before any sound played');
        await suite.shoot(page, '01-first-track', { backdrop: true });
      });

      let client_id;
      await suite.step('the first track plays, claims the player, ends, and the queue moves on', async () => {
        gates.open(entries[0].audioFile);
        const ended = await eventually('the "ended" report answered', async () => report_of(reports, 'ended'), { timeout: 15_000 });
        const claim = await eventually('the "claim" report answered', async () => report_of(reports, 'claim'));
        client_id = claim.body.clientId;
        expect_true(/^overlay-player-[0-9a-f]{12}$/.test(client_id), `an overlay client id: ${client_id}`);
        const claimed = claim.reply.state;
        expect_equal(
          [claim.reply.ok, claimed.current?.id, claimed.activeClientId, claimed.playbackOwner, claimed.playbackMode, claimed.isPlaying],
          [true, entries[0].id, client_id, 'overlay', 'overlay-audio', true],
          'state after the claim',
        );
        expect_true(typeof claimed.startedAt === 'number', 'a start time after the claim');
        expect_true(reports.indexOf(claim) < reports.indexOf(ended), 'the claim before the end');
        expect_equal([await page.evaluate(() => window.__cut_plays ?? 0), await page.$$eval('.yt-unblock', (buttons) => buttons.length)], [1, 0], 'a play cut short, tried again without asking for a click');
        const served = gates.responses.find((entry) => entry.file === entries[0].audioFile);
        expect_true(served && [200, 206].includes(served.status) && served.type === 'audio/webm', `the audio served: ${JSON.stringify(served)}`);
        const after = ended.reply.state;
        expect_equal(
          [after.current?.id, after.queue.length, after.playbackSeq, after.activeClientId, after.isPlaying],
          [entries[1].id, 0, 2, '', false],
          'state after the end',
        );
      });

      await suite.step('the next track is shown and asked for', async () => {
        await eventually('the second track on the card', async () => (await text_of(page, '.yt-player .yt-title')) === TRACKS[1].title);
        await eventually('the second audio requested', async () => gates.requested.includes(entries[1].audioFile));
        await suite.shoot(page, '02-second-track', { backdrop: true });
      });

      await suite.step('the last track ends and the player empties', async () => {
        gates.open(entries[1].audioFile);
        const ended = await eventually('two "ended" reports answered', async () => {
          const done = reports.filter((entry) => entry.body.action === 'ended' && entry.reply);
          return done.length === 2 ? done[1] : null;
        }, { timeout: 15_000 });
        expect_equal(ended.body.clientId, client_id, 'the same page reports');
        const claims = reports.filter((entry) => entry.body.action === 'claim' && entry.reply);
        expect_equal(claims.map((entry) => entry.reply.state.current?.id), [entries[0].id, entries[1].id], 'claimed tracks');
        expect_equal([ended.reply.state.current, ended.reply.state.queue, ended.reply.state.playbackSeq], [null, [], 3], 'state after the last end');
        await eventually('the card gone', async () => (await page.$('.yt-player')) === null);
        const state = await program.api('GET', '/api/youtube/queue');
        expect_equal([state.current, state.queue, state.seq], [null, [], 4], 'queue at the end');
      });

      await suite.step('a track that cannot play is reported and skipped once by the page that plays the audio', async () => {
        const dashboard = await suite.open_page(context, `${origin}/dashboard`, 'dashboard-player');
        await gates.attach(dashboard);
        await dashboard.click('.asset-item:text-is("Playlist Request")');
        const dock = await suite.open_page(context, `${origin}/dock-control`, 'dock');
        await dock.click('.tabs .tab:text-is("YouTube")');
        // The test comment's field, where the streamer's pointer may be when a failure comes in.
        const field_top = () => dock.$eval('.media-tab form input', (field) => field.getBoundingClientRect().top);
        const field_before = await field_top();
        // The playback choice below the controls, where the pointer may be too.
        const mode_top = () => dock.$eval('.media-tab .playback-mode', (label) => label.getBoundingClientRect().top);
        const mode_before = await mode_top();
        const pages = {
          overlay: { page, reports: record_reports(page), skips: [] },
          dashboard: { page: dashboard, reports: record_reports(dashboard), skips: [] },
        };
        for (const entry of Object.values(pages)) {
          entry.page.on('request', (request) => {
            if (request.method() === 'PATCH' && new URL(request.url()).pathname === '/api/youtube/queue') entry.skips.push(JSON.parse(request.postData() ?? '{}'));
          });
        }
        const queue_track = async (id, title, media) => {
          download_writes(media);
          fs.writeFileSync(metadata_file, JSON.stringify({ id, title, uploader: 'Band', duration: 20 }));
          return (await program.api('POST', '/api/youtube/queue', { url: `https://www.youtube.com/watch?v=${id}`, requestedBy: 'budi' })).track;
        };
        const rows = [
          { mode: 'overlay-audio', player: 'overlay', silent: 'dashboard', ids: ['rusakObs01', 'bagusObs01', 'nantiObs01'] },
          { mode: 'main-app-audio', player: 'dashboard', silent: 'overlay', ids: ['rusakDash1', 'bagusDash1', 'nantiDash1'] },
        ];
        for (const row of rows) {
          await dashboard.selectOption('.playback-mode select', row.mode);
          // No choice stored plays through the overlay.
          await eventually(`${row.mode} stored`, async () => ((await program.api('GET', '/api/preferences?namespace=youtube-player&key=playbackMode')).value?.value ?? 'overlay-audio') === row.mode);
          for (const entry of Object.values(pages)) entry.reports.length = entry.skips.length = 0;
          // The broken track's file is held back until the good one waits behind it.
          const broken = await queue_track(row.ids[0], 'Lagu Rusak', 'not-audio.txt');
          const good = await queue_track(row.ids[1], 'Lagu Bagus', 'long.wav');
          const later = await queue_track(row.ids[2], 'Lagu Nanti', 'long.wav');
          gates.open(good.audioFile);
          const { playbackSeq } = await program.api('GET', '/api/youtube/queue');
          gates.open(broken.audioFile);
          const { reports, skips } = pages[row.player];
          const claim = await eventually(`${row.player} plays the good track`, async () =>
            reports.find((entry) => entry.body.action === 'claim' && entry.reply?.state?.current?.id === good.id && entry.reply.skipped === undefined && entry.reply.state.isPlaying),
          { timeout: 15_000 });
          expect_equal(claim.body.playbackMode, row.mode, `${row.mode}: the claim's mode`);
          // A report refused because a request just put the mode back is sent again: one is heard.
          const errors = reports.filter((entry) => entry.body.action === 'error' && entry.reply && entry.reply.skipped === undefined);
          expect_equal(errors.map((entry) => [entry.body.error, entry.reply?.state?.current?.id, entry.reply?.state?.playerError]), [['Audio tidak bisa diputar', broken.id, 'Audio tidak bisa diputar']], `${row.mode}: error reports heard`);
          expect_true(skips.length >= 1 && skips.every((body) => body.playbackSeq === playbackSeq), `${row.mode}: skips name the broken track: ${JSON.stringify(skips)}`);
          const silent = pages[row.silent];
          expect_equal([silent.reports.filter((entry) => ['claim', 'error', 'ended'].includes(entry.body.action)).length, silent.skips.length], [0, 0], `${row.silent}'s reports and skips`);
          const state = await program.api('GET', '/api/youtube/queue');
          expect_equal(
            [state.current?.id, state.queue.map((entry) => entry.id), state.playbackSeq, state.lastError],
            [good.id, [later.id], playbackSeq + 1, 'Lagu Rusak: Audio tidak bisa diputar'],
            `${row.mode}: the queue moved on once`,
          );
          await eventually(`${row.mode}: the dock names the failure`, async () => (await text_of(dock, '.yt-player-error')) === 'Lagu Rusak: Audio tidak bisa diputar');
          expect_equal(await field_top(), field_before, `${row.mode}: the comment field where it was before the failure`);
          expect_equal(await mode_top(), mode_before, `${row.mode}: "Audio lagu diputar oleh" where it was before the failure`);
          // The players' note in the Dock's language.
          await dock.selectOption('.dock-lang', 'en');
          await eventually(`${row.mode}: the failure in English`, async () => (await text_of(dock, '.yt-player-error')) === 'Lagu Rusak: The audio cannot be played');
          await dock.selectOption('.dock-lang', 'id');
          await suite.shoot(dock, `03-dock-failure-${row.player}`);
          await program.api('POST', '/api/youtube/queue/stop', {});
          await eventually('the dock without the failure after the stop', async () => (await text_of(dock, '.yt-player-error')) === null);
        }
      });
    },
    { env: { VANTO_YTDLP_PATH: ytdlp, VANTO_YOUTUBE_ORIGIN: youtube_origin, NO_PROXY: '127.0.0.1' } },
  );
} finally {
  stills.close();
}
