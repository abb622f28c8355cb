import { describe, expect, it } from 'vitest';
import { interleave } from '../src/app/konektor-hooks';
import { installation_facts } from '../src/app/about-installation';
import { stage_address } from '../src/overlays/gift-stage';
import { stored_value } from '../src/lib/preferences';
import type { JoinEvent, LiveEvent } from '../src/lib/types';

const message = (seq: number, receivedAt: number): LiveEvent => ({ id: `m${seq}`, seq, receivedAt, eventType: 'message', actions: {} as LiveEvent['actions'] });
const join = (seq: number, receivedAt: number): JoinEvent => ({ id: `j${seq}`, seq, receivedAt });

describe('Konektor feed', () => {
  it('puts joins and messages in the order they arrived, a join first within the same millisecond, and keeps the newest within the cap', () => {
    const order = (items: ReturnType<typeof interleave>) => items.map((item) => `${item.kind[0]}${item.event.seq}`);
    expect(order(interleave([message(1, 100), message(2, 300)], [join(1, 200), join(2, 300)], 10))).toEqual(['m1', 'j1', 'j2', 'm2']);
    expect(order(interleave([message(1, 100), message(2, 300)], [join(1, 200), join(2, 300)], 2))).toEqual(['j2', 'm2']);
    expect(order(interleave([message(2, 50), message(1, 50)], [], 10))).toEqual(['m1', 'm2']);
  });
});

describe('preferences', () => {
  it('reads the stored value of a read reply and nothing from a missing or odd one', () => {
    expect(stored_value({ ok: true, namespace: 'ui', key: 'language', value: { value: 'en', updatedAt: 5 } })).toBe('en');
    for (const reply of [{ ok: false, value: null }, { ok: true, value: 'en' }, null, 'en', { value: { value: 'en' } }]) {
      expect(stored_value(reply)).toBeUndefined();
    }
  });
});

describe('gift stage', () => {
  it('hands its settings to the stage page in the query', () => {
    expect(stage_address({})).toBe('/gift-stage-runtime/index.html?mode=live&step=1400');
    expect(stage_address({ showBackdrop: false, displaySeconds: 3 })).toBe('/gift-stage-runtime/index.html?mode=live&backdrop=0&step=3000');
    expect(stage_address({ displaySeconds: 600 })).toContain('step=10000');
  });
});

describe('installation panel', () => {
  it('reads the settings status and shows a missing member as absent', () => {
    const status = {
      ok: true,
      sessionId: 'ses_x',
      database: 'sqlite-encrypted-kv',
      appState: { exists: true },
      account: { clientUuid: 'abc' },
      cloud: { baseUrl: 'https://cloud.example' },
      remoteConfig: { configVersion: 7, themeManifestVersion: '', lastCheckedAt: 1000, appliedAt: 0, checksum: '' },
    };
    expect(installation_facts(status)).toEqual({
      database: 'sqlite-encrypted-kv',
      client_id: 'abc',
      cloud: 'https://cloud.example',
      saved: true,
      remote_version: '7',
      theme_version: '',
      remote_checked_at: 1000,
    });
    expect(installation_facts({ ok: true })).toEqual({ database: '', client_id: '', cloud: '', saved: null, remote_version: '', theme_version: '', remote_checked_at: 0 });
  });
});
