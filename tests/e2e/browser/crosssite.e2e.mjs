// Who may have the program reach the network, in headless Chromium against `vanto --headless`:
// a page of another site aims <img>, <audio> and new Audio() at the sound proxy and the update
// check, which a browser sends without an Origin; every one is refused and the loopback upstream
// behind them (the sound server and, through VANTO_CLOUD_BASE_URL, the product cloud) is never
// asked. Nor may it read a stored document, in a frame or a picture, nor have the browser
// prefetch one with its speculation rules. A page of the program's own origin still plays a sound
// through the proxy and reads the document.
import http from 'node:http';
import { Suite, eventually, expect_equal, expect_true, foreign_server, tone_wav } from './harness.mjs';

const SOUND = tone_wav(0.3);

// The upstream: records every request it gets, answers sounds under /sound/ and the cloud's
// latest release.
const upstream_requests = [];
const upstream = http.createServer((request, response) => {
  upstream_requests.push(request.url);
  if (request.url.startsWith('/sound/')) {
    response.writeHead(200, { 'Content-Type': 'audio/wav', 'Content-Length': SOUND.length });
    response.end(SOUND);
    return;
  }
  response.writeHead(200, { 'Content-Type': 'application/json' });
  response.end(JSON.stringify({ updateAvailable: false }));
});
await new Promise((resolve) => upstream.listen(0, '127.0.0.1', resolve));
const upstream_origin = `http://127.0.0.1:${upstream.address().port}`;

/** The addresses a foreign page names, each with a mark of its own that the upstream would see. */
function foreign_targets(program_origin, mark) {
  const sound = (name) => `${program_origin}/api/notif-sound/proxy?url=${encodeURIComponent(`${upstream_origin}/sound/${mark}-${name}.wav`)}`;
  return {
    img: sound('img'),
    audio: sound('audio'),
    script_audio: sound('script-audio'),
    update: `${program_origin}/api/releases/latest?currentVersion=${mark}`,
    document_frame: `${program_origin}/api/state?sid=${mark}-frame`,
    document_picture: `${program_origin}/api/state?sid=${mark}-picture`,
  };
}

const foreign_page = (targets) => `<!doctype html><html><body>
<img src="${targets.img}">
<audio src="${targets.audio}" preload="auto" autoplay></audio>
<img src="${targets.update}">
<iframe src="${targets.document_frame}"></iframe>
<img src="${targets.document_picture}">
<script>new Audio(${JSON.stringify(targets.script_audio)}).play().catch(() => {});</script>
</body></html>`;

try {
  await Suite.run(
    'crosssite',
    async (suite, program, browser) => {
      const port = new URL(program.origin).port;

      // The foreign page is on localhost: the program on 127.0.0.1 is another site to it, and
      // the program on localhost (another port) the same site; a browser says so in
      // Sec-Fetch-Site and sends no Origin with either.
      const cases = [
        { name: 'cross-site', program_origin: `http://127.0.0.1:${port}`, mark: 'crosssite' },
        { name: 'same-site', program_origin: `http://localhost:${port}`, mark: 'samesite' },
      ];
      for (const { name, program_origin, mark } of cases) {
        await suite.step(`a ${name} page's <img> and <audio> reach neither the sound nor the cloud`, async () => {
          const targets = foreign_targets(program_origin, mark);
          const server = await foreign_server(foreign_page(targets));
          const context = await browser.newContext();
          // How each request ended: the refusal's status, or the error of a reply that Chromium
          // blocked before the page (a JSON body for an <img> or <audio>), which only a reply
          // that is not a sound gets.
          const outcomes = new Map();
          context.on('response', (response) => {
            if (Object.values(targets).includes(response.url())) outcomes.set(response.url(), response.status());
          });
          context.on('requestfailed', (request) => {
            if (Object.values(targets).includes(request.url())) outcomes.set(request.url(), request.failure()?.errorText);
          });
          try {
            await suite.open_page(context, `http://localhost:${server.address().port}/`, `foreign-${name}`);
            await eventually(`an end to each of the page's ${Object.keys(targets).length} requests`, async () => outcomes.size === Object.keys(targets).length);
            for (const [url, outcome] of outcomes) {
              expect_true(outcome === 403 || outcome === 'net::ERR_BLOCKED_BY_ORB', `a refusal for ${url}, got ${outcome}`);
            }
            // A frame's page is never blocked on its way: the refusal is the program's own.
            expect_equal(outcomes.get(targets.document_frame), 403, 'the stored document in a frame');
            // The proxy and the update check answer only once the upstream has answered them.
            expect_equal(upstream_requests.filter((url) => url.includes(mark)), [], 'upstream requests made for the foreign page');
          } finally {
            await context.close();
            server.close();
          }
        });
      }

      // A page's speculation rules have the browser prefetch an address as a navigation to a
      // document, with no one following a link; Chromium marks it Sec-Purpose: prefetch and sends
      // it as if the address had been typed in. The program refuses it, and the browser keeps
      // nothing to show.
      for (const { name, program_origin, mark } of cases) {
        await suite.step(`a ${name} page's speculation rules prefetch no stored document`, async () => {
          const server = await foreign_server('<!doctype html><html><body>speculation</body></html>');
          const context = await browser.newContext();
          try {
            const page = await suite.open_page(context, `http://localhost:${server.address().port}/`, `prefetch-${name}`);
            const target = `${program_origin}/api/state?sid=${mark}-prefetch`;
            const statuses = [];
            const session = await context.newCDPSession(page);
            session.on('Preload.prefetchStatusUpdated', (event) => {
              if (event.prefetchUrl === target) statuses.push(event);
            });
            await session.send('Preload.enable');
            await page.evaluate((url) => {
              const rules = document.createElement('script');
              rules.type = 'speculationrules';
              rules.textContent = JSON.stringify({ prefetch: [{ source: 'list', urls: [url], eagerness: 'immediate' }] });
              document.body.append(rules);
            }, target);
            const ended = () => statuses.find((event) => event.status === 'Ready' || event.status === 'Failure' || event.status === 'NotSupported');
            await eventually('an end to the prefetch', async () => ended() !== undefined);
            const end = ended();
            expect_equal(`${end.status} ${end.prefetchStatus}`, 'Failure PrefetchFailedNon2XX', `the prefetch of ${target}`);
          } finally {
            await context.close();
            server.close();
          }
        });
      }

      await suite.step('a page of the program plays a sound through the proxy', async () => {
        const context = await browser.newContext();
        try {
          const page = await suite.open_page(context, `${program.origin}/overlay/chat`, 'own-page');
          const sound_url = `${upstream_origin}/sound/own-page.wav`;
          const played = await page.evaluate(
            (source) =>
              new Promise((resolve) => {
                const audio = new Audio(source);
                audio.addEventListener('ended', () => resolve({ ended: true, duration: audio.duration }));
                audio.addEventListener('error', () => resolve({ error: audio.error?.code ?? 'unknown' }));
                audio.play().catch((error) => resolve({ error: String(error) }));
              }),
            `/api/notif-sound/proxy?url=${encodeURIComponent(sound_url)}`,
          );
          expect_true(played.ended && Math.abs(played.duration - 0.3) < 0.05, `the sound played to its end: ${JSON.stringify(played)}`);
          expect_true(upstream_requests.includes('/sound/own-page.wav'), `the upstream asked for the sound: ${JSON.stringify(upstream_requests)}`);
          const read = await page.evaluate(() => fetch('/api/state?sid=own-page').then((reply) => reply.status));
          expect_equal(read, 200, 'the stored document read by a page of the program');
        } finally {
          await context.close();
        }
      });
    },
    { env: { VANTO_CLOUD_BASE_URL: upstream_origin, NO_PROXY: '127.0.0.1,localhost' } },
  );
} finally {
  upstream.close();
}
