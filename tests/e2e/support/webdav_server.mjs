// A real WebDAV server for the end-to-end tests: Debian's Apache httpd with mod_dav and
// mod_dav_fs behind HTTP Basic authentication, in a temporary ServerRoot, listening on
// 127.0.0.1 only. It sends no CORS headers (mod_headers is not even loaded), as most WebDAV
// servers do not.
//
//   const dav = await startDavServer({ user: '张三', password: 'p' });   // folders: dav.dir('mirv')
//   dav.url('/mirv/')  ->  http://127.0.0.1:<port>/mirv/
//   await dav.close();

import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, chownSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitFor } from './harness.mjs';
import { reservePort } from './ports.mjs';
import { stopProcess } from './processes.mjs';

const MODULES = '/usr/lib/apache2/modules';
const APACHE = '/usr/sbin/apache2';

export async function startDavServer({ user, password, folders = ['mirv'] }) {
  const root = mkdtempSync(join(tmpdir(), 'mirv-dav-'));
  const www = join(root, 'www');
  for (const d of ['run', 'lock', 'www', ...folders.map((f) => join('www', f))]) mkdirSync(join(root, d), { recursive: true });
  const made = spawnSync('htpasswd', ['-c', '-b', '-B', join(root, 'htpasswd'), user, password], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`htpasswd: ${made.stderr}`);

  // Apache does not serve as root: its workers then run as www-data, which must reach the tree.
  const asRoot = process.getuid?.() === 0;
  chmodSync(root, 0o755);
  chmodSync(join(root, 'htpasswd'), 0o644);
  if (asRoot) {
    const id = (flag) => Number(spawnSync('id', [flag, 'www-data'], { encoding: 'utf8' }).stdout.trim());
    const [uid, gid] = [id('-u'), id('-g')];
    for (const d of ['lock', 'www', ...folders.map((f) => join('www', f))]) chownSync(join(root, d), uid, gid);
  }

  // Apache takes no port 0: the port is held for it (it binds with SO_REUSEADDR) while it runs.
  const held = await reservePort();
  const port = held.port;
  const conf = join(root, 'httpd.conf');
  writeFileSync(
    conf,
    `ServerRoot "${root}"
ServerName 127.0.0.1
Listen 127.0.0.1:${port}
PidFile "${root}/run/httpd.pid"
DefaultRuntimeDir "${root}/run"
ErrorLog "${root}/error.log"
LogLevel warn
LoadModule mpm_event_module ${MODULES}/mod_mpm_event.so
LoadModule authn_core_module ${MODULES}/mod_authn_core.so
LoadModule authn_file_module ${MODULES}/mod_authn_file.so
LoadModule authz_core_module ${MODULES}/mod_authz_core.so
LoadModule authz_user_module ${MODULES}/mod_authz_user.so
LoadModule auth_basic_module ${MODULES}/mod_auth_basic.so
LoadModule dav_module ${MODULES}/mod_dav.so
LoadModule dav_fs_module ${MODULES}/mod_dav_fs.so
${asRoot ? 'User www-data\nGroup www-data' : ''}
DocumentRoot "${www}"
DAVLockDB "${root}/lock/DAVLock"
<Directory "/">
  Require all denied
</Directory>
<Directory "${www}">
  Dav On
  AuthType Basic
  AuthName "mirv test"
  AuthUserFile "${root}/htpasswd"
  Require valid-user
</Directory>
`,
  );
  const child = spawn(APACHE, ['-f', conf, '-DFOREGROUND'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const base = `http://127.0.0.1:${port}`;
  const log = () => {
    let errors = '';
    try {
      errors = readFileSync(join(root, 'error.log'), 'utf8');
    } catch {
      /* not written yet */
    }
    return output + errors;
  };
  // Up once it answers (an unauthenticated request gets its 401).
  try {
    await waitFor(
      async () => {
        if (child.exitCode !== null) throw new Error(`apache2 exited: ${log()}`);
        return (await fetch(base + '/', { signal: AbortSignal.timeout(2000) })).status === 401;
      },
      { what: 'the WebDAV server' },
    );
  } catch (e) {
    await stopProcess(child, { grace: 5000 });
    await held.release();
    throw e;
  }

  return {
    url: (path = '/') => base + path,
    /** The folder on disk behind a path below the server's root ("mirv"). */
    dir: (folder) => join(www, folder),
    log,
    async close() {
      await stopProcess(child, { grace: 5000 });
      await held.release();
      rmSync(root, { recursive: true, force: true });
    },
  };
}
