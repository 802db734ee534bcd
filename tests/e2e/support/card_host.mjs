// Builds the WebDAV card host (dav_host/host.tsx) into one script and one style sheet, with the
// runtime's door replaced by the automation interface of the page (dav_host/core_shim.ts), and
// mounts it in a page of the running program.
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { ROOT } from './harness.mjs';

const HOST = join(import.meta.dirname, 'dav_host');

export async function buildDavCardHost() {
  const { build } = await import('vite');
  const version = /^\s*project\s*\(\s*mirv\s+VERSION\s+(\d+\.\d+\.\d+)/m.exec(readFileSync(join(ROOT, 'CMakeLists.txt'), 'utf8'))[1];
  const runtimeDir = resolve(ROOT, 'web', 'runtime');
  const out = await build({
    configFile: false,
    root: ROOT,
    logLevel: 'warn',
    define: { __MIRV_VERSION__: JSON.stringify(version) },
    oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
    plugins: [
      {
        name: 'runtime-door-is-the-test-interface',
        enforce: 'pre',
        resolveId(source, importer) {
          if (!importer || importer.startsWith(HOST) || !/(^|\/)core(\.ts)?$/.test(source)) return null;
          const target = resolve(dirname(importer), source).replace(/\.ts$/, '');
          return target === join(runtimeDir, 'core') ? join(HOST, 'core_shim.ts') : null;
        },
      },
    ],
    build: {
      write: false,
      minify: false,
      cssCodeSplit: false,
      target: 'es2022',
      lib: { entry: join(HOST, 'host.tsx'), formats: ['iife'], name: 'MirvDavHost', fileName: () => 'dav-host.js' },
    },
  });
  const outputs = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output);
  const js = outputs.find((o) => o.type === 'chunk').code;
  const css = outputs.filter((o) => o.type === 'asset' && o.fileName.endsWith('.css')).map((o) => String(o.source)).join('\n');
  return { js, css };
}

/** Mounts the card host in the current page of a session (replacing an earlier mount). */
export async function mountDavCardHost(session, host) {
  await session.exec(
    `if (!window.__MIRV_DAV_HOST__) {
       const style = document.createElement('style'); style.textContent = arguments[1]; document.head.appendChild(style);
       (0, eval)(arguments[0]);
     }
     return true;`,
    [host.js, host.css],
  );
  const r = await session.run('await window.__MIRV_DAV_HOST__.mount(); return true;');
  if (r.err) throw new Error('card host: ' + r.err);
  return r.ok;
}
