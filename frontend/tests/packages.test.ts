import { describe, expect, it } from 'vitest';
import { check_summary } from '../src/app/overlay-list';
import { translate, type TextKey } from '../src/lib/i18n';
import { installed_packages, package_address } from '../src/lib/packages';

const t = (key: TextKey) => translate(key, 'id');

describe('overlay packages in the overlay list', () => {
  it('lists the catalogue records that name a package and a version, named by their display name', () => {
    const reply = {
      last_checked_at: 1,
      catalog_version: 'c1',
      packages: [
        { packageId: 'neon-glow', version: '1.2.0', displayName: 'Neon Glow', description: 'Bright', entry: 'index.html' },
        { packageId: ' bare ', version: '2', displayName: '  ' },
        { packageId: 'no-version' },
        'not a record',
        { packageId: 7, version: '1' },
      ],
    };
    expect(installed_packages(reply)).toEqual([
      { packageId: 'neon-glow', version: '1.2.0', displayName: 'Neon Glow', description: 'Bright' },
      { packageId: 'bare', version: '2', displayName: 'bare', description: '' },
    ]);
    expect(installed_packages({ packages: 'none' })).toEqual([]);
    expect(installed_packages(null)).toEqual([]);
  });

  it.each([
    ['http://127.0.0.1:18991', 'neon-glow', false, 'http://127.0.0.1:18991/overlay/package/neon-glow'],
    ['http://127.0.0.1:40123', 'neon-glow', true, 'http://127.0.0.1:40123/overlay/package/neon-glow?preview=1'],
    ['http://127.0.0.1:18991', 'a b/c?d', false, 'http://127.0.0.1:18991/overlay/package/a%20b%2Fc%3Fd'],
    ['', 'neon-glow', false, ''],
  ])('gives %s and %j (preview %s) the address %s', (base, id, preview, address) => {
    expect(package_address(base, id, preview)).toBe(address);
  });

  it.each([
    [{ source: 'remote', package_count: 2, error_count: 0, skipped_count: 0 }, '', 'Katalog diperiksa · 2 paket'],
    [{ source: 'remote', package_count: 1, error_count: 1, skipped_count: 1 }, '', 'Katalog diperiksa · 1 paket · 2 gagal'],
    [{ source: 'no-package-pubkey', package_count: 0 }, '', 'Public key overlay package belum dikonfigurasi.'],
    [null, 'Overlay package catalog failed: 503 Service Unavailable', 'Pemeriksaan katalog gagal: Overlay package catalog failed: 503 Service Unavailable'],
    [null, '', 'Pemeriksaan katalog gagal'],
  ])('sums up the check %j (failure %j) as %j', (reply, error, text) => {
    expect(check_summary(reply, error, t)).toBe(text);
  });
});
