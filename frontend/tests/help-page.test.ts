import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { heading_anchor, help_page, markdown_to_html, README_ORIGIN } from '../scripts/help-page';
import { streamer_help_page } from '../scripts/streamer-help';
import { LANGS, TEXTS, type Lang } from '../src/lib/i18n';

describe('the help page made from the README', () => {
  it.each([
    ['## First steps for streamers', '<h2 id="first-steps-for-streamers">First steps for streamers</h2>'],
    ["## Where this build departs from the program's first rules", `<h2 id="where-this-build-departs-from-the-programs-first-rules">Where this build departs from the program's first rules</h2>`],
    ['one line\nand the next', '<p>one line and the next</p>'],
    ['1. first\n   goes on\n2. second', '<ol><li>first goes on</li><li>second</li></ol>'],
    ['- a `<b>` tag\n- **Hubungkan**, *Browser*', '<ul><li>a <code>&lt;b&gt;</code> tag</li><li><strong>Hubungkan</strong>, <em>Browser</em></li></ul>'],
    ['```sh\nmake run <x>\n```', '<pre><code>make run &lt;x&gt;</code></pre>'],
    ['| a | b |\n|---|---|\n| `x` | 1 |', '<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td><code>x</code></td><td>1</td></tr></tbody></table>'],
    ['see [Installing](#installing)', '<p>see <a href="#installing">Installing</a></p>'],
    ['[site](https://example.org/a)', '<p><a href="https://example.org/a" target="_blank" rel="noopener noreferrer">site</a></p>'],
    ['see [docs/testing.md](docs/testing.md)', '<p>see <code>docs/testing.md</code></p>'],
    ['[the tests](docs/testing.md#running-one-test)', '<p>the tests (<code>docs/testing.md#running-one-test</code>)</p>'],
    ['code keeps `**stars**` and `[x](y)`', '<p>code keeps <code>**stars**</code> and <code>[x](y)</code></p>'],
  ])('%j', (markdown, html) => {
    expect(markdown_to_html(markdown)).toBe(html);
  });

  it('gives every link of the README to one of its own sections a heading to land on', () => {
    const readme = readFileSync(resolve(__dirname, '..', '..', 'README.md'), 'utf8');
    const page = help_page(readme);
    const anchors = new Set([...page.matchAll(/<h\d id="([^"]+)"/g)].map((match) => match[1]));
    const targets = [...readme.matchAll(/\]\(#([^)]+)\)/g)].map((match) => match[1]);
    expect(targets.length).toBeGreaterThan(0);
    for (const target of targets) expect(anchors, target).toContain(target);
    expect(page).toContain(`<h2 id="${heading_anchor('First steps for streamers')}">`);
    // The one script names the running program's address; nothing is loaded from elsewhere.
    expect([...page.matchAll(/<script\b[^>]*>/gi)].map((match) => match[0])).toEqual(['<script>']);
    expect(readme).toContain(README_ORIGIN);
  });
});

// The side bar's help: the first steps for streamers, in the language the pages show.
describe("the streamers' help", () => {
  const labels_of = (page: string) => [...page.matchAll(/<strong>([^<]*)<\/strong>/g)].map((match) => match[1]!);
  const other: Record<Lang, Lang> = { id: 'en', en: 'id' };

  it.each(LANGS)('names in %s only the labels that language shows', (lang) => {
    const page = streamer_help_page(lang);
    expect(page).toContain(`<html lang="${lang}">`);
    const labels = labels_of(page);
    expect(labels.length).toBeGreaterThan(10);
    const shown = new Set<string>(Object.values(TEXTS).map((text) => text[lang]));
    // A label the other language writes differently would be one the streamer never sees here.
    const foreign = new Set<string>(Object.values(TEXTS).filter((text) => text.id !== text.en).map((text) => text[other[lang]]));
    for (const label of labels) {
      expect(shown, label).toContain(label);
      expect(foreign.has(label), label).toBe(false);
    }
    // Nothing a developer runs: no build commands, no repository.
    expect(page).not.toMatch(/\bmake\b|`vanto|README/);
  });
});
