import { defineConfig } from 'vitest/config';
import { resolve } from 'node:path';
import { PAGES } from './scripts/page-table.mjs';

const pages_dir = resolve(__dirname, 'pages');

export default defineConfig({
  root: pages_dir,
  base: '/',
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
  },
});
