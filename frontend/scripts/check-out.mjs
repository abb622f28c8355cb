// Fails the build when out/ lacks a page or fixed file that the program serves, or when a page,
// script or style names an absolute asset path that out/ does not hold (the server's fallback
// would otherwise answer such a path with the index page and status 200).
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { PAGES, REQUIRED_FILES } from './page-table.mjs';

const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'out');
const problems = [];

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

for (const key of [...PAGES.map((page) => page.key), ...REQUIRED_FILES]) {
  if (!existsSync(join(out, key))) problems.push(`missing ${key}`);
}

const ASSET_PATH = /["'`(=](\/[A-Za-z0-9_\-./]+\.(?:png|svg|ico|mp3|js|css|webp|woff2|ttf|jpe?g|gif|html))(?=["'`)?#\s])/g;
const files = walk(out);
for (const file of files.filter((path) => /\.(html|js|css)$/.test(path))) {
  const text = readFileSync(file, 'utf8');
  for (const match of text.matchAll(ASSET_PATH)) {
    const path = match[1];
    if (path.startsWith('//')) continue;
    if (!existsSync(join(out, path))) problems.push(`${relative(out, file)} names ${path}, which is not built`);
  }
}

if (problems.length) {
  console.error(`check-out: ${problems.length} problem(s)\n  ${[...new Set(problems)].join('\n  ')}`);
  process.exit(1);
}
console.log(`check-out: ${files.length} files, every page and named asset present`);
