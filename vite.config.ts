import { defineConfig } from 'vite';
import { resolve } from 'node:path';
import { versionDefine } from './version.config.ts';

const here = import.meta.dirname;
const root = resolve(here, 'web');

// Three pages, each with its own entry module. The output folder is turned into the
// executable's asset table at native build time, so it must hold only what the pages load.
export default defineConfig({
  root,
  base: '/',
  // The program version from CMakeLists.txt's project line (web/runtime/version.ts).
  define: versionDefine(here),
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
