import { describe, expect, it } from 'vitest';
import { LANGS, TEXTS } from '../src/lib/i18n';

describe('i18n table', () => {
  it('has a non-empty text in every language for every key', () => {
    const missing = Object.entries(TEXTS).flatMap(([key, texts]) =>
      LANGS.filter((lang) => typeof (texts as Record<string, unknown>)[lang] !== 'string' || !(texts as Record<string, string>)[lang]?.trim()).map(
        (lang) => `${key}.${lang}`,
      ),
    );
    expect(missing).toEqual([]);
  });

  it('keeps the system texts the native side and streamers know', () => {
    expect(TEXTS.nav_konektor.id).toBe('Konektor');
    expect(TEXTS.nav_overlay_asset.id).toBe('Overlay Asset');
    expect(TEXTS.version.id).toBe('Versi');
    expect(TEXTS.tab_chat.id).toBe('Chat');
    expect(TEXTS.tab_youtube.id).toBe('YouTube');
    expect(TEXTS.tab_request.id).toBe('Request');
  });
});
