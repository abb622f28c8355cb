import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';
import { ApiError } from '../src/lib/api';
import { connect_refusal_text, document_refusal, event_label, failure_text, LANGS, TEXTS } from '../src/lib/i18n';
import { TEST_EVENT_TYPES } from '../src/lib/test-events';
import { banner_after_poll, banner_after_write_check, dock_banner } from '../src/dock/dock-hooks';
import { TestEventNotStored, test_failure_text } from '../src/lib/test-events';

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

// The dashboard's and the Dock's own components: every text they show comes from the table, so
// that a language change reaches all of it. Overlays are left out: what they draw goes out in the
// broadcast, worded for viewers.
const COMPONENT_FOLDERS = ['app', 'dock', 'ui'];

// Texts that read the same in every language: names, the language names themselves, event-type
// badges, key names and examples of what a user types (a URL, a configuration name, a theme id).
const SAME_IN_EVERY_LANGUAGE = new Set([
  'VANTO',
  'Vovodu Zozurez',
  'Bahasa Indonesia',
  'English',
  'ID',
  'EN',
  'YouTube',
  'JOIN',
  'TEST',
  'NOW',
  'CTRL+F1',
  'main',
  'karaoke-queue',
  'vanto-playlist',
  'https://www.youtube.com/watch?v=…',
]);

const SHOWN_ATTRIBUTES = new Set(['placeholder', 'title', 'aria-label', 'alt', 'label']);

/** Every text a component writes straight into what it draws, with where it stands. */
function written_texts(file: string): string[] {
  const source = ts.createSourceFile(file, readFileSync(file, 'utf8'), ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX);
  const found: string[] = [];
  const note = (node: ts.Node, text: string) => {
    const trimmed = text.trim();
    if (/\p{L}{2,}/u.test(trimmed) && !SAME_IN_EVERY_LANGUAGE.has(trimmed)) {
      found.push(`${relative(SRC, file)}:${source.getLineAndCharacterOfPosition(node.getStart()).line + 1} ${JSON.stringify(trimmed)}`);
    }
  };
  const visit = (node: ts.Node) => {
    if (ts.isJsxText(node)) note(node, node.text);
    if (ts.isJsxAttribute(node) && SHOWN_ATTRIBUTES.has(node.name.getText()) && node.initializer && ts.isStringLiteral(node.initializer)) note(node, node.initializer.text);
    if (ts.isJsxExpression(node) && node.expression && (ts.isStringLiteral(node.expression) || ts.isNoSubstitutionTemplateLiteral(node.expression))) note(node, node.expression.text);
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

const SRC = resolve(__dirname, '..', 'src');

function component_files(): string[] {
  return COMPONENT_FOLDERS.flatMap((folder) =>
    readdirSync(join(SRC, folder), { recursive: true, encoding: 'utf8' })
      .filter((name) => name.endsWith('.tsx'))
      .map((name) => join(SRC, folder, name)),
  );
}

// Words that only Indonesian has. An English text holding one was left untranslated, unless its
// key is one of those that read the same in both languages on purpose.
const INDONESIAN_WORDS = ['versi', 'judul', 'lagu', 'tidak', 'belum', 'gagal', 'simpan', 'absen', 'hapus', 'antrian', 'klik', 'tambah', 'segera', 'untuk', 'dengan'];
const SAME_ON_PURPOSE = new Set(['placeholder_line', 'yt_queue_empty', 'yt_click_to_play']);

describe('one language on a page', () => {
  it('draws no text of a dashboard or Dock component outside the table', () => {
    const files = component_files();
    expect(files.length).toBeGreaterThan(0);
    expect(files.flatMap(written_texts)).toEqual([]);
  });

  it('has no Indonesian word in an English text', () => {
    const untranslated = Object.entries(TEXTS)
      .filter(([key]) => !SAME_ON_PURPOSE.has(key))
      .filter(([, texts]) => INDONESIAN_WORDS.some((word) => new RegExp(`(^|[^\\p{L}])${word}([^\\p{L}]|$)`, 'iu').test(texts.en)))
      .map(([key, texts]) => `${key}: ${texts.en}`);
    expect(untranslated).toEqual([]);
  });
});

describe('a failure as the pages show it', () => {
  it.each([
    ['failed_upload', new Error('Unsupported file type'), 'id', 'Gagal mengunggah file: Unsupported file type'],
    ['failed_upload', new Error('Unsupported file type'), 'en', 'Uploading the file failed: Unsupported file type'],
    // SQLite's English reasons read in the program's words, in either language.
    ['save_failed', 'database is locked', 'en', 'Saving failed: the database is locked by another program'],
    ['save_failed', new Error('database is locked'), 'id', 'Gagal menyimpan: database sedang dikunci program lain'],
    ['failed_dock', new Error('database table is locked'), 'id', 'Perintah Dock gagal: database sedang dikunci program lain'],
    ['save_failed', new Error('database or disk is full'), 'en', 'Saving failed: the disk is full'],
    ['save_failed', new Error('disk I/O error'), 'id', 'Gagal menyimpan: disk tidak bisa dibaca atau ditulis'],
    ['failed_dock', new Error('attempt to write a readonly database'), 'en', 'The Dock command failed: the database file cannot be written'],
    ['save_failed', new Error('database disk image is malformed'), 'id', 'Gagal menyimpan: file database rusak'],
    ['failed_tiktok', new Error('  Could not resolve host: example.invalid '), 'id', 'Gagal menghubungkan ke TikTok: Could not resolve host: example.invalid'],
    // Nothing raw to add: the sentence stands alone.
    ['failed_dock', new Error(''), 'id', 'Perintah Dock gagal.'],
    ['failed_dock', { reason: 'not a text' }, 'en', 'The Dock command failed.'],
    // A refusal the page worded itself already says what failed.
    ['failed_upload', new Error(TEXTS.am_refused_size.en), 'en', TEXTS.am_refused_size.en],
    // The program words its refusals in Indonesian; the page shows them in the chosen language.
    ['failed_upload', new Error(TEXTS.am_refused_size.id), 'en', TEXTS.am_refused_size.en],
    // The program's codes for a dashboard document it will not make larger or cannot read.
    ['save_failed', new ApiError('document-too-large', 413), 'id', 'Gagal menyimpan: perubahan ditolak karena dokumen akan terlalu besar'],
    ['save_failed', new ApiError('document-too-large', 413), 'en', 'Saving failed: the change was refused because the document would be too large'],
    ['failed_load', new ApiError('stored-document-unreadable', 500), 'id', 'Gagal memuat: dokumen yang tersimpan tidak bisa dibaca'],
    ['failed_load', 'stored-document-unreadable', 'en', 'Loading failed: the stored document cannot be read'],
    // A connect the live service did not answer in time, said in the streamer's words.
    ['failed_tiktok', 'tiktok-timeout', 'id', 'Gagal menghubungkan ke TikTok: TikTok tidak menjawab. Periksa koneksi internet, lalu coba lagi'],
    ['failed_tiktok', 'tiktok-timeout', 'en', 'Connecting to TikTok failed: TikTok did not answer. Check the internet connection, then try again'],
    // Only the whole code is the program's: a text that merely holds it stays as it came.
    ['save_failed', new Error('not document-too-large'), 'en', 'Saving failed: not document-too-large'],
  ] as const)('%s with %j in %s reads %j', (what, error, lang, expected) => {
    expect(failure_text(what, error, lang)).toBe(expected);
  });
});

describe("the program's refusals of the dashboard document", () => {
  it.each([
    [new ApiError('document-too-large', 413), true],
    [new ApiError('stored-document-unreadable', 500), true],
    [new ApiError('timeout'), false],
    [new Error('database is locked'), false],
  ] as const)('%j is one: %s', (error, expected) => {
    expect(document_refusal(error)).toBe(expected);
  });
});

describe('a refused connect as Konektor shows it', () => {
  // The program's texts for nothing typed and for a name that cannot be one.
  const REQUIRED = 'TikTok username wajib diisi.';
  const INVALID = 'Username TikTok hanya boleh berisi huruf, angka, titik (.) dan garis bawah (_), paling banyak 64 karakter.';
  it.each([
    [REQUIRED, 'id', REQUIRED],
    [REQUIRED, 'en', 'Type a TikTok user name or profile link first'],
    [INVALID, 'id', INVALID],
    [INVALID, 'en', 'A TikTok user name holds only letters, digits, "." and "_", at most 64 characters'],
    // A refusal of another kind reads as a failed connect.
    ['TikTok state lock failed.', 'en', 'Connecting to TikTok failed: TikTok state lock failed.'],
  ] as const)('%j in %s reads %j', (error, lang, expected) => {
    expect(connect_refusal_text(error, lang)).toBe(expected);
  });
});

describe('a failed test event as the test buttons show it', () => {
  // The program's own messages, in Indonesian and naming a test event "Event tes": the page shows its own sentence for each code instead.
  const TIMEOUT = 'Event tes sudah dikirim ke overlay, tetapi belum tersimpan di database setelah 5 detik.';
  const REFUSED = 'Event tes sudah dikirim ke overlay, tetapi tidak tersimpan di database.';
  const MOVED = 'Event tes sudah dikirim ke overlay, tetapi tidak tersimpan: file database /data/vanto.db dihapus atau diganti saat aplikasi berjalan. Mulai ulang aplikasi agar event tersimpan lagi.';
  it.each([
    [new TestEventNotStored(TIMEOUT, 'test-event-store-timeout'), 'id', 'Event uji sudah dikirim ke overlay, tetapi belum tersimpan di database setelah 5 detik.'],
    [new TestEventNotStored(TIMEOUT, 'test-event-store-timeout'), 'en', 'The test event reached the overlays but is not stored in the database after 5 seconds.'],
    [new TestEventNotStored(REFUSED, 'test-event-not-stored'), 'id', 'Event uji sudah dikirim ke overlay, tetapi tidak tersimpan di database.'],
    [new TestEventNotStored(REFUSED, 'test-event-not-stored'), 'en', 'The test event reached the overlays but is not stored in the database.'],
    [
      new TestEventNotStored(MOVED, 'database-file-moved'),
      'en',
      'The test event reached the overlays but is not stored: the database file was removed or replaced while the app ran. Restart the app to store events again.',
    ],
    // A code the page does not know: its message after the page's own words.
    [new TestEventNotStored('database is locked', 'some-later-code'), 'en', 'The test event is not stored: the database is locked by another program'],
    [new TestEventNotStored('Sesuatu yang baru.', 'some-later-code'), 'id', 'Event uji tidak tersimpan: Sesuatu yang baru.'],
    // Refused before it was sent, as too many were waiting.
    [new ApiError('busy', 503), 'en', 'Too many test events at once; try again shortly.'],
    // No answer at all: the event may not have been sent.
    [new Error('timeout'), 'en', 'Sending the test event failed: timeout'],
  ] as const)('%s in %s reads %j', (error, lang, expected) => {
    expect(test_failure_text(error, lang)).toBe(expected);
  });

  it.each(LANGS)('names a test event with one word in %s', (lang) => {
    const word = lang === 'id' ? /Event uji/ : /test event/;
    for (const code of ['test-event-not-stored', 'test-event-store-timeout', 'database-file-moved']) {
      const text = test_failure_text(new TestEventNotStored('Event tes …', code), lang);
      expect(text).toMatch(word);
      expect(text).not.toMatch(/Event tes\b/);
    }
  });
});

describe('the live events as the lists name them', () => {
  const TRIGGERS = ['gift', 'like', 'message', 'follow', 'share', 'join'];
  it.each(LANGS)('every test-event type and trigger has a label of its own in %s', (lang) => {
    const types = [...new Set([...TEST_EVENT_TYPES, ...TRIGGERS])];
    const labels = types.map((type) => event_label(type, lang));
    for (const [index, label] of labels.entries()) expect(label, types[index]).not.toBe(types[index]);
    expect(new Set(labels).size).toBe(types.length);
  });

  it.each([
    ['superFan', 'id', 'Bergabung sebagai Superfan'],
    ['message', 'en', 'Chat message'],
    ['join', 'id', 'Bergabung ke live'],
    // A type the page does not know shows as it is.
    ['room', 'en', 'room'],
  ] as const)('%s in %s reads %j', (type, lang, label) => {
    expect(event_label(type, lang)).toBe(label);
  });
});

describe("the Dock's banner", () => {
  const locked = new Error('database is locked');
  // Each: the failure, then the unstored counts the feed's polls read after it, and whether the banner stays.
  it.each([
    ['a database failure, once the events that waited are stored', locked, [0, 2, 2, 0], false],
    ['a database failure while events wait', locked, [3, 3], true],
    ['a database failure, with nothing seen waiting since', locked, [0, 0], true],
    ['a database failure, from a program that does not count', locked, [null, null], true],
    ['another failure', new Error('message-not-found'), [2, 0], true],
  ] as const)('%s', (_, error, polls, stays) => {
    let banner = dock_banner(error) as ReturnType<typeof banner_after_poll>;
    for (const unstored of polls) banner = banner_after_poll(banner, unstored);
    expect(banner !== null).toBe(stays);
  });

  // Each: the failure, then whether the Dock's check writes were stored, and whether the banner stays.
  it.each([
    ['a failed clear, once the database takes a write', locked, [false, false, true], false],
    ['a failed clear while the database is held', locked, [false, false], true],
    ['another failure, whatever the database does', new Error('message-not-found'), [true], true],
  ] as const)('%s', (_, error, checks, stays) => {
    let banner = dock_banner(error) as ReturnType<typeof banner_after_write_check>;
    for (const written of checks) banner = banner_after_write_check(banner, written);
    expect(banner !== null).toBe(stays);
  });
});
