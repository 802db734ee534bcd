// The web tests' own home and temporary folder: HOME, the XDG folders and TMPDIR point into a
// fresh folder for the whole run (the test workers, started after this, inherit them), and the
// folder goes at the end with whatever a test left in it. A run that was killed cannot remove its
// folder: the next run removes those of runs whose process has ended.
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const VARIABLES = ['HOME', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'TMPDIR'] as const;
const PREFIX = 'mirv-web-';

function running(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return (e as NodeJS.ErrnoException).code === 'EPERM';
  }
}

/** Removes the folders of earlier runs (mirv-web-<pid>-XXXXXX) whose process has ended. */
function sweep(parent: string): void {
  for (const name of readdirSync(parent)) {
    const pid = /^mirv-web-(\d+)-[A-Za-z0-9]{6}$/.exec(name)?.[1];
    if (pid !== undefined && Number(pid) !== process.pid && !running(Number(pid))) {
      rmSync(join(parent, name), { recursive: true, force: true });
    }
  }
}

export default function privateHome(): () => void {
  const saved = new Map(VARIABLES.map((name) => [name, process.env[name]]));
  const parent = tmpdir();
  sweep(parent);
  const dir = mkdtempSync(join(parent, `${PREFIX}${process.pid}-`));
  const home = join(dir, 'home');
  const folders = {
    HOME: home,
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_STATE_HOME: join(home, '.local', 'state'),
    TMPDIR: join(dir, 'tmp'),
  };
  for (const name of VARIABLES) {
    mkdirSync(folders[name], { recursive: true });
    process.env[name] = folders[name];
  }
  return () => {
    for (const [name, value] of saved) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
    rmSync(dir, { recursive: true, force: true });
  };
}
