import { describe, expect, it } from 'vitest';
import { actions_for, form_from_view, settings_body } from '../src/lib/song-requests';

describe('song-request actions in the dock', () => {
  it('offers confirm and reject only for candidates and moves only for waiting items', () => {
    expect(actions_for('candidate')).toEqual(['confirm', 'reject']);
    expect(actions_for('waiting')).toContain('moveUp');
    expect(actions_for('active')).not.toContain('moveUp');
    expect(actions_for('completed')).toEqual(['remove']);
    expect(actions_for(undefined)).toEqual(['remove']);
  });
});

describe('song-request settings body', () => {
  const form = form_from_view({ enabled: true, prefixes: ['Minta', 7, 'req'], theme: 'vanto-playlist', overlayTitle: '', visibleCount: 3 });

  it('reads the view loosely', () => {
    expect(form).toEqual({ enabled: true, prefixes: 'Minta, req', smartAiEnabled: false, theme: 'vanto-playlist', overlayTitle: '', visibleCount: 3 });
    expect(form_from_view(null).prefixes).toBe('request, req');
  });

  it('sends the key only when one was typed', () => {
    expect(settings_body(form, '   ', false)).not.toHaveProperty('groqApiKey');
    expect(settings_body(form, ' gsk_1 ', true)).toMatchObject({ groqApiKey: 'gsk_1', testConnection: true, prefixes: ['Minta', 'req'] });
  });
});
