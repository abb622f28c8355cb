import { describe, expect, it } from 'vitest';
import { ApiError } from '../src/lib/api';
import { dock_banner, dock_banner_text } from '../src/dock/dock-hooks';

// What the Dock's banner says beside the feed's polls. A clear that another program's hold on
// the database made fail, while the polls answer, names the database, never the server; so does
// a poll the server answered with the database's failure.
describe('the Dock banner', () => {
  const locked = new ApiError('database is locked', 500);
  const answering = { reachable: true, failure: null };
  it.each([
    ['the clear failed, the polls answer', 'id', answering, dock_banner(locked), 'Perintah Dock gagal: database sedang dikunci program lain'],
    ['the clear failed, the polls answer', 'en', answering, dock_banner(locked), 'The Dock command failed: the database is locked by another program'],
    ['a poll failed for the database', 'id', { reachable: true, failure: locked }, null, 'Feed Dock gagal dibaca: database sedang dikunci program lain'],
    ['a poll failed for the database', 'en', { reachable: true, failure: locked }, null, 'The Dock could not read the feed: the database is locked by another program'],
    ['the Dock command beside a failed poll', 'en', { reachable: true, failure: locked }, dock_banner(new ApiError('message-not-found', 200)), 'The Dock command failed: message-not-found'],
    ['the polls do not reach the server', 'id', { reachable: false, failure: null }, dock_banner(locked), 'Server overlay tidak terjangkau, mencoba lagi…'],
    ['nothing failed', 'en', answering, null, ''],
  ] as const)('%s (%s)', (_, lang, feed, banner, text) => {
    expect(dock_banner_text(feed, banner, lang)).toBe(text);
  });
});
