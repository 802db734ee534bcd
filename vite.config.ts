import { defineConfig } from 'vite';
import { resolve } from 'node:path';

const here = import.meta.dirname;
const root = resolve(here, 'web');

// Three pages, each with its own entry module. The output folder is turned into the
// executable's asset table at native build time, so it must hold only what the pages load.
export default defineConfig({
  root,
  base: '/',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir: resolve(here, 'dist'),
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        main: resolve(root, 'index.html'),
        widget: resolve(root, 'widget.html'),
        settings: resolve(root, 'settings.html'),
      },
    },
  },
});
