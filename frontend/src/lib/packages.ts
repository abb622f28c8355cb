// Installed overlay packages as the dashboard lists them: the stored catalogue, a forced sync
// ("check now") and the browser-source addresses of a package's page.
import { request_json } from './api';
import { in_shell, invoke } from './bridge';
import { IGNORED, PACKAGE_SYNC_REPLY } from './replies';
import type { PackageSyncReply } from './types';

export interface InstalledPackage {
  packageId: string;
  version: string;
  displayName: string;
  description: string;
}

export type { PackageSyncReply };

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

/** The records of a catalogue reply that name a package and a version; anything else is left out. */
export function installed_packages(reply: unknown): InstalledPackage[] {
  const packages = reply && typeof reply === 'object' ? (reply as { packages?: unknown }).packages : undefined;
  if (!Array.isArray(packages)) return [];
  return packages.flatMap((record) => {
    if (!record || typeof record !== 'object') return [];
    const item = record as Record<string, unknown>;
    const id = text(item.packageId).trim();
    const version = text(item.version).trim();
    if (!id || !version) return [];
    return [{ packageId: id, version, displayName: text(item.displayName).trim() || id, description: text(item.description).trim() }];
  });
}

/** The package's page for broadcasting software, or its preview with demo events. */
export function package_address(base: string, package_id: string, preview = false): string {
  if (!base) return '';
  return `${base}/overlay/package/${encodeURIComponent(package_id)}${preview ? '?preview=1' : ''}`;
}

export async function package_catalog(): Promise<InstalledPackage[]> {
  const reply = in_shell()
    ? await invoke('get_overlay_package_catalog', IGNORED)
    : await request_json('/api/overlay-packages/catalog', IGNORED);
  return installed_packages(reply);
}

/** Runs a sync past the half-hour throttle; downloads can take a while. */
export function check_packages_now(): Promise<PackageSyncReply> {
  if (in_shell()) return invoke('sync_overlay_packages', PACKAGE_SYNC_REPLY, { force: true });
  return request_json('/api/overlay-packages/sync', PACKAGE_SYNC_REPLY, { method: 'POST', body: { force: true }, timeout_ms: 120_000 });
}
