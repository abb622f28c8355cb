import { describe, expect, it } from 'vitest';
import { browser_source_base, browser_source_base_of_page, choose_api_origin, dock_frame_origin, DEFAULT_OVERLAY_ORIGIN, type PageLocation } from '../src/lib/origin';

const at = (href: string): PageLocation => {
  const url = new URL(href);
  return { protocol: url.protocol, hostname: url.hostname, port: url.port, origin: url.origin };
};

describe('API origin choice', () => {
  it.each([
    ['http://127.0.0.1:18991/overlay/chat', '', 'http://127.0.0.1:18991'],
    ['http://127.0.0.1:40123/overlay/chat', '', 'http://127.0.0.1:40123'],
    ['http://localhost:18991/dock-control', '', 'http://localhost:18991'],
    ['http://vanto.localhost:18991/overlay/join', '', 'http://vanto.localhost:18991'],
    ['vanto://localhost/tiktok', '', DEFAULT_OVERLAY_ORIGIN],
    ['vanto://localhost/tiktok', 'http://127.0.0.1:40123', 'http://127.0.0.1:40123'],
    ['vanto://localhost/tiktok', 'http://evil.example:80', DEFAULT_OVERLAY_ORIGIN],
    ['http://localhost:5173/tiktok', '', DEFAULT_OVERLAY_ORIGIN],
    ['http://example.com:8080/tiktok', '', DEFAULT_OVERLAY_ORIGIN],
    ['file:///tmp/tiktok.html', '', DEFAULT_OVERLAY_ORIGIN],
  ])('%s with reported %j talks to %s', (href, reported, expected) => {
    expect(choose_api_origin(at(href), reported)).toBe(expected);
  });
});

describe('browser-source base', () => {
  it.each([
    [{ active: true, origin: 'http://vanto.localhost:20801', fallbackOrigin: 'http://127.0.0.1:20801' }, 'http://127.0.0.1:20801'],
    [{ active: false, origin: 'http://vanto.localhost:18991', fallbackOrigin: 'http://127.0.0.1:18991' }, 'http://127.0.0.1:18991'],
    [{ active: false, origin: 'x', fallbackOrigin: '' }, DEFAULT_OVERLAY_ORIGIN],
    [{ active: true, origin: '', fallbackOrigin: 'http://127.0.0.1:1234/' }, 'http://127.0.0.1:1234'],
    [{ active: true, origin: 'http://vanto.localhost:18991', fallbackOrigin: 'http://evil.example:18991' }, DEFAULT_OVERLAY_ORIGIN],
    [null, DEFAULT_OVERLAY_ORIGIN],
  ])('%j gives %s', (status, expected) => {
    expect(browser_source_base(status)).toBe(expected);
  });

  // Daftar Overlay in the desktop program (the shell's report of its server) and in a browser tab
  // (the page's own address, under whichever loopback name it was opened) lists one address.
  it.each([18991, 20801])('the desktop program and a browser tab list the same address on port %i', (port) => {
    const desktop = browser_source_base({ active: true, origin: `http://vanto.localhost:${port}`, fallbackOrigin: `http://127.0.0.1:${port}` });
    const tabs = ['127.0.0.1', 'localhost', 'vanto.localhost'].map((host) => browser_source_base_of_page(at(`http://${host}:${port}/overlays`)));
    expect([desktop, ...tabs]).toEqual(Array(4).fill(`http://127.0.0.1:${port}`));
  });

  // A page in a browser tab names the same address as the desktop program, whatever host it was opened under.
  it.each([
    ['http://127.0.0.1:20801/overlays', 'http://127.0.0.1:20801'],
    ['http://localhost:20801/overlays', 'http://127.0.0.1:20801'],
    ['http://vanto.localhost:20801/overlays', 'http://127.0.0.1:20801'],
    ['http://localhost:5173/overlays', DEFAULT_OVERLAY_ORIGIN],
    ['http://example.com:8080/overlays', DEFAULT_OVERLAY_ORIGIN],
  ])('a tab at %s lists %s', (href, expected) => {
    expect(browser_source_base_of_page(at(href))).toBe(expected);
  });
});

describe('dock frame origin', () => {
  it.each([
    ['vanto://localhost/dock-dialog.html', DEFAULT_OVERLAY_ORIGIN],
    ['http://localhost:3000/dock-dialog.html', 'http://localhost:3000'],
    ['http://127.0.0.1:5173/dock-dialog.html', 'http://127.0.0.1:5173'],
    ['http://localhost/dock-dialog.html', DEFAULT_OVERLAY_ORIGIN],
  ])('%s frames %s', (href, expected) => {
    expect(dock_frame_origin(at(href))).toBe(expected);
  });
});
