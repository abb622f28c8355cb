// The application's own pages in frames of another origin: a page served from a second loopback
// server frames the dashboard, the dock pages and the overlay list under every spelling of their
// paths; each frame stays blank and nothing of the program runs in it, while an overlay page in
// the same kind of frame loads and polls as broadcasting software expects.
import { Suite, eventually, expect_equal, expect_true, foreign_server, sleep } from './harness.mjs';

const APPLICATION_PAGE_SPELLINGS = [
  '/tiktok',
  '/.%2ftiktok',
  '/%2e%2ftiktok',
  '/.%2f.%2ftiktok',
  '/.%2fdock-dialog',
  // The dock control center admits the desktop shell's own pages as framers beside itself, and
  // still no other site; the second address is the one the Dock window frames.
  '/dock-control',
  '/dock-control?dock=dialog&_=x1',
  '/.%2fdock-control',
  '/.%2foverlays',
  '/.%2fdashboard%2fstudio',
];

const frames_page = (origin, paths) =>
  `<!doctype html><html><body>${paths
    .map((path, index) => `<iframe id="f${index}" width="400" height="300" src="${origin}${path}"></iframe>`)
    .join('')}</body></html>`;

/** Every request the browser sends to the program, with its kind and the frame's URL at the time. */
function watch_requests(context, origin) {
  const seen = [];
  context.on('request', (request) => {
    if (request.url().startsWith(`${origin}/`)) seen.push({ url: request.url().slice(origin.length), type: request.resourceType() });
  });
  return seen;
}

Suite.run('framing', async (suite, program, browser) => {
  const origin = program.origin;

  await suite.step('application pages framed by another origin stay blank and call nothing', async () => {
    const server = await foreign_server(frames_page(origin, APPLICATION_PAGE_SPELLINGS));
    const foreign = `http://127.0.0.1:${server.address().port}`;
    const context = await browser.newContext();
    const seen = watch_requests(context, origin);
    try {
      const page = await suite.open_page(context, `${foreign}/`, 'foreign-app-pages');
      // Every frame's document was asked for and answered.
      await eventually('every framed document requested', async () => seen.filter((r) => r.type === 'document').length >= APPLICATION_PAGE_SPELLINGS.length);
      // Time for any script that did load to start its polling.
      await sleep(3000);
      await suite.shoot(page, '01-foreign-app-pages');
      const children = page.mainFrame().childFrames();
      expect_equal(children.length, APPLICATION_PAGE_SPELLINGS.length, 'frames on the foreign page');
      for (const frame of children) {
        expect_true(!frame.url().startsWith(origin), `a blank frame instead of ${frame.url()}`);
      }
      const beyond_documents = seen.filter((r) => r.type !== 'document');
      expect_equal(beyond_documents, [], 'requests to the program other than the framed documents');
      expect_true(!seen.some((r) => r.url.startsWith('/api/')), 'no API call from a framed application page');
    } finally {
      await context.close();
      server.close();
    }
  });

  await suite.step('an overlay page in a foreign frame loads and polls', async () => {
    const server = await foreign_server(frames_page(origin, ['/overlay/chat']));
    const foreign = `http://127.0.0.1:${server.address().port}`;
    const context = await browser.newContext();
    const seen = watch_requests(context, origin);
    try {
      const page = await suite.open_page(context, `${foreign}/`, 'foreign-overlay');
      await eventually('an API call from the framed overlay', async () => seen.some((r) => r.url.startsWith('/api/')), { timeout: 15000 });
      const overlay = page.mainFrame().childFrames()[0];
      expect_true(overlay?.url().startsWith(`${origin}/overlay/chat`), `the overlay frame at its own page, got ${overlay?.url()}`);
    } finally {
      await context.close();
      server.close();
    }
  });
});
