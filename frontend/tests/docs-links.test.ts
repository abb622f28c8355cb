// The README and docs/ are read on GitHub and in a clone: every relative link must name a file
// of the repository (and a heading of it, when it names one), and every `make` command they
// give must be a target of the Makefile, so that a renamed file or target breaks this test
// instead of a newcomer's first steps.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { heading_anchor } from '../scripts/help-page';

const root = resolve(__dirname, '..', '..');
const docs_dir = resolve(root, 'docs');
const documents = [
  resolve(root, 'README.md'),
  resolve(root, 'frontend', 'README.md'),
  ...readdirSync(docs_dir)
    .filter((name) => name.endsWith('.md'))
    .map((name) => resolve(docs_dir, name)),
];

/** The text outside fenced blocks and code spans, where a link is a link. */
const prose = (markdown: string): string =>
  markdown
    .replace(/^```[\s\S]*?^```/gm, '')
    .replace(/`[^`\n]*`/g, '');

/** The text inside fenced blocks and code spans, where commands are written. */
const code = (markdown: string): string =>
  [...markdown.matchAll(/^```[^\n]*\n([\s\S]*?)^```/gm)].map((match) => match[1]).join('\n') +
  [...markdown.replace(/^```[\s\S]*?^```/gm, '').matchAll(/`([^`\n]*)`/g)].map((match) => match[1]).join('\n');

const anchors_of = (file: string): Set<string> =>
  new Set(
    [...prose(readFileSync(file, 'utf8')).matchAll(/^#{1,6} +(.*)$/gm)].map((match) => heading_anchor(match[1]!.trim())),
  );

const links_of = (markdown: string): string[] =>
  [...prose(markdown).matchAll(/\]\(([^)\s]+)\)/g)].map((match) => match[1]!).filter((target) => !/^[a-z]+:/.test(target));

describe('the README and docs/', () => {
  it('link every document of docs/ from the README', () => {
    const readme_links = new Set(links_of(readFileSync(resolve(root, 'README.md'), 'utf8')).map((target) => target.split('#')[0]));
    for (const file of documents.filter((file) => dirname(file) === docs_dir)) {
      expect(readme_links, relative(root, file)).toContain(relative(root, file));
    }
  });

  it.each(documents.map((file) => [relative(root, file), file]))('%s links only to files and headings that exist', (_, file) => {
    const links = links_of(readFileSync(file, 'utf8'));
    for (const link of links) {
      const [path, anchor] = link.split('#') as [string, string | undefined];
      const target = path === '' ? file : resolve(dirname(file), path);
      expect(existsSync(target), `${link}: no such file`).toBe(true);
      if (anchor !== undefined && target.endsWith('.md')) expect(anchors_of(target), `${link}: no such heading`).toContain(anchor);
    }
  });

  it('give only make targets the Makefile has', () => {
    const makefile = readFileSync(resolve(root, 'Makefile'), 'utf8');
    const targets = new Set([...makefile.matchAll(/^([a-z][\w-]*):/gm)].map((match) => match[1]!));
    // `make bench-NAME` runs bench/NAME: a program built there or its run.sh.
    const benches = new Set(readdirSync(resolve(root, 'bench'), { withFileTypes: true }).filter((entry) => entry.isDirectory()).map((entry) => entry.name));
    const commands = documents.flatMap((file) =>
      [...code(readFileSync(file, 'utf8')).matchAll(/\bmake ([a-z][\w-]*)/g)].map((match) => [relative(root, file), match[1]!] as const),
    );
    expect(commands.length).toBeGreaterThan(0);
    for (const [file, target] of commands) {
      // `make bench-NAME` names the pattern, not a target.
      if (/[A-Z]/.test(target)) continue;
      if (target.startsWith('bench-')) expect(benches, `${file}: make ${target}`).toContain(target.slice('bench-'.length));
      else expect(targets, `${file}: make ${target}`).toContain(target);
    }
  });
});
