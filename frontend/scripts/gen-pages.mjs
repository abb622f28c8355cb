// Writes one small HTML shell per page under pages/, the root of the multi-page build.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { PAGES } from './page-table.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..');
const pages_dir = join(root, 'pages');

const escape_attr = (text) =>
  String(text).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

function page_html(page) {
  const file = join(pages_dir, page.key);
  const entry = relative(dirname(file), join(root, 'src', 'entries', `${page.entry}.ts`)).split('\\').join('/');
  const data = Object.entries(page.data ?? {})
    .map(([name, value]) => ` data-${name.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase())}="${escape_attr(value)}"`)
    .join('');
  const head = [
    '<meta charset="utf-8">',
    '<meta name="viewport" content="width=device-width, initial-scale=1">',
    `<title>${escape_attr(page.title)}</title>`,
  ];
  if (!page.standalone) {
    head.push('<meta name="description" content="Simple TikTok Live and OBS overlay control center">');
    head.push('<link rel="icon" href="/favicon.ico" sizes="any">');
  }
  if (page.redirect) head.push(`<meta http-equiv="refresh" content="0;url=${escape_attr(page.redirect)}">`);
  return [
    '<!doctype html>',
    '<html lang="id">',
    `<head>${head.join('')}</head>`,
    `<body${data}><div id="app">${page.body ?? ''}</div><script type="module" src="${entry}"></script></body>`,
    '</html>',
    '',
  ].join('\n');
}

rmSync(pages_dir, { recursive: true, force: true });
for (const page of PAGES) {
  const file = join(pages_dir, page.key);
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, page_html(page));
}
console.log(`gen-pages: ${PAGES.length} pages`);
