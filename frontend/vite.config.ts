import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { PAGES } from './scripts/page-table.mjs';
import { help_page } from './scripts/help-page';
import { streamer_help_file, streamer_help_page } from './scripts/streamer-help';
import { LANGS } from './src/lib/i18n';

const pages_dir = resolve(__dirname, 'pages');

// The product version has one home: project(VERSION) in the top CMakeLists.txt.
function product_version(): string {
  const cmake = readFileSync(resolve(__dirname, '..', 'CMakeLists.txt'), 'utf8');
  const found = /project\(\s*vanto\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)/.exec(cmake);
  if (!found?.[1]) throw new Error('no project(vanto VERSION x.y.z) in CMakeLists.txt');
  return found[1];
}

// The side bar's help link opens the streamers' first steps in the chosen language; /help is
// the README of this same build as a page, for developers.
const help: Plugin = {
  name: 'vanto-help-page',
  apply: 'build',
  generateBundle() {
    const readme = readFileSync(resolve(__dirname, '..', 'README.md'), 'utf8');
    this.emitFile({ type: 'asset', fileName: 'help.html', source: help_page(readme) });
    for (const lang of LANGS) this.emitFile({ type: 'asset', fileName: streamer_help_file(lang), source: streamer_help_page(lang) });
  },
};

export default defineConfig({
  plugins: [help],
  root: pages_dir,
  base: '/',
  define: { __VANTO_VERSION__: JSON.stringify(product_version()) },
  publicDir: resolve(__dirname, 'public'),
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: resolve(__dirname, 'out'),
    emptyOutDir: true,
    target: 'es2020',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: Object.fromEntries(PAGES.map((page) => [page.key.replace(/\.html$/, ''), resolve(pages_dir, page.key)])),
      output: {
        // One shared chunk for the framework keeps every page's first load to a few small files.
        manualChunks: (id) => (id.includes('/node_modules/preact/') ? 'preact' : undefined),
      },
    },
  },
  server: { fs: { allow: [__dirname] } },
  test: {
    root: __dirname,
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    // A test that imports a page's module has its whole module graph transformed first: on a
    // machine that the rest of `make test` keeps busy, that alone once passed the default 5 s.
    testTimeout: 30_000,
  },
});
