// The layer rule of `make lint` (.dependency-cruiser.cjs), run on a small tree of its own: every
// import against the arrows pages → exchange → data → runtime is reported, the allowed ones are not.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative, resolve } from 'node:path';

const repo = resolve(__dirname, '..');
const depcruise = join(repo, 'node_modules', '.bin', 'depcruise');

/** Lays out the files (path → imported paths) and runs the checker; answers its exit code and output. */
function cruise(files: Record<string, string[]>): { code: number; out: string } {
  const dir = mkdtempSync(join(tmpdir(), 'mirv-layers-'));
  try {
    copyFileSync(join(repo, '.dependency-cruiser.cjs'), join(dir, '.dependency-cruiser.cjs'));
    writeFileSync(
      join(dir, 'tsconfig.json'),
      JSON.stringify({ compilerOptions: { module: 'ESNext', moduleResolution: 'bundler', jsx: 'react-jsx' } }),
    );
    for (const [file, imports] of Object.entries(files)) {
      const path = join(dir, file);
      mkdirSync(dirname(path), { recursive: true });
      const lines = imports.map((to, i) => {
        const rel = relative(dirname(join('/', file)), join('/', to).replace(/\.tsx?$/, ''));
        return `import { x as x${i} } from '${rel.startsWith('.') ? rel : './' + rel}';`;
      });
      writeFileSync(path, [...lines, 'export const x = 1;', ''].join('\n'));
    }
    try {
      const out = execFileSync(depcruise, ['--config', '.dependency-cruiser.cjs', 'web'], { cwd: dir, encoding: 'utf8', stdio: 'pipe' });
      return { code: 0, out };
    } catch (e) {
      const err = e as { status: number; stdout: string; stderr: string };
      return { code: err.status, out: err.stdout + err.stderr };
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const leaves = {
  'web/runtime/core.ts': [],
  'web/data/db.ts': [],
  'web/exchange/backup.ts': [],
  'web/main/app/App.tsx': [],
  'web/widget/widget.tsx': [],
  'web/ui/theme.ts': [],
};

// Each case starts the checker, which takes seconds on a loaded machine.
describe('the layer rule', () => {
  it('passes the imports that point down', () => {
    const r = cruise({
      ...leaves,
      'web/data/repo.ts': ['web/runtime/core.ts', 'web/data/db.ts'],
      'web/exchange/export.ts': ['web/data/db.ts', 'web/runtime/core.ts'],
      'web/main/start/index.ts': ['web/main/app/App.tsx', 'web/exchange/backup.ts', 'web/data/db.ts', 'web/runtime/core.ts'],
      'web/widget/start.ts': ['web/data/db.ts', 'web/runtime/core.ts', 'web/ui/theme.ts'],
      'web/main/app/Theme.tsx': ['web/ui/theme.ts'],
      'web/ui/storage.ts': ['web/data/db.ts', 'web/runtime/core.ts'],
    });
    expect(r.out).toContain('no dependency violations found');
    expect(r.code).toBe(0);
  });

  const upward: Array<[rule: string, from: string, to: string]> = [
    ['runtime-imports-nothing-above', 'web/runtime/sql.ts', 'web/data/db.ts'],
    ['data-imports-only-runtime', 'web/data/start.ts', 'web/main/app/App.tsx'],
    ['data-imports-only-runtime', 'web/data/backup.ts', 'web/exchange/backup.ts'],
    ['data-imports-only-runtime', 'web/data/refresh.ts', 'web/widget/widget.tsx'],
    ['exchange-imports-data-and-runtime', 'web/exchange/ask.ts', 'web/main/app/App.tsx'],
    ['widget-not-main', 'web/widget/settings.tsx', 'web/main/app/App.tsx'],
    ['main-not-widget', 'web/main/app/Widget.tsx', 'web/widget/widget.tsx'],
    ['ui-below-the-pages', 'web/ui/log.ts', 'web/main/app/App.tsx'],
    ['ui-below-the-pages', 'web/ui/prefs.ts', 'web/widget/widget.tsx'],
    ['data-imports-only-runtime', 'web/data/theme.ts', 'web/ui/theme.ts'],
  ];

  it('fails on every import that points up, naming its rule', () => {
    const r = cruise({ ...leaves, ...Object.fromEntries(upward.map(([, from, to]) => [from, [to]])) });
    expect(r.code).not.toBe(0);
    for (const [rule, from, to] of upward) expect(r.out).toContain(`error ${rule}: ${from} → ${to}`);
    expect(r.out).toContain(`x ${upward.length} dependency violations`);
  });

  it('lets the folders of the main page import one way: start → shell → pages → kits → app and model', () => {
    const r = cruise({
      ...leaves,
      'web/main/app/appContext.ts': ['web/data/db.ts'],
      'web/main/model/timeBlocks.ts': ['web/data/db.ts', 'web/ui/theme.ts'],
      'web/main/cards/TaskCard.tsx': ['web/main/app/appContext.ts', 'web/main/model/timeBlocks.ts'],
      'web/main/backup/BackupCard.tsx': ['web/main/cards/TaskCard.tsx', 'web/main/app/appContext.ts'],
      'web/main/today/Timeline.tsx': ['web/main/model/timeBlocks.ts'],
      'web/main/today/TodayPage.tsx': ['web/main/today/Timeline.tsx', 'web/main/cards/TaskCard.tsx', 'web/main/app/appContext.ts'],
      'web/main/mine/MinePage.tsx': ['web/main/backup/BackupCard.tsx', 'web/main/model/timeBlocks.ts'],
      'web/main/shell/panes.tsx': ['web/main/today/TodayPage.tsx', 'web/main/mine/MinePage.tsx', 'web/main/app/App.tsx'],
      'web/main/start/index.ts': ['web/main/shell/panes.tsx', 'web/main/app/App.tsx'],
      'web/main/main.tsx': ['web/main/start/index.ts'],
    });
    expect(r.out).toContain('no dependency violations found');
    expect(r.code).toBe(0);
  });

  const across: Array<[rule: string, from: string, to: string]> = [
    ['page-not-other-page', 'web/main/stats/StatsPage.tsx', 'web/main/focus/focusDays.ts'],
    // A page folder that is not known yet is a page folder all the same.
    ['page-not-other-page', 'web/main/habit/HabitPage.tsx', 'web/main/today/TodayPage.tsx'],
    ['app-imports-no-page', 'web/main/app/panes.tsx', 'web/main/today/TodayPage.tsx'],
    ['app-imports-no-page', 'web/main/app/Menu.tsx', 'web/main/cards/TaskCard.tsx'],
    ['kits-below-the-pages', 'web/main/cards/TaskCard.tsx', 'web/main/today/TodayPage.tsx'],
    ['kits-below-the-pages', 'web/main/cards/Menu.tsx', 'web/main/backup/BackupCard.tsx'],
    ['model-below-the-pages', 'web/main/model/rules.ts', 'web/main/app/appContext.ts'],
    ['shell-above-the-pages', 'web/main/today/Tab.tsx', 'web/main/shell/panes.tsx'],
    ['start-on-top', 'web/main/shell/index.tsx', 'web/main/start/index.ts'],
  ];

  it('fails on every import across or up the folders of the main page, naming its rule', () => {
    const targets = Object.fromEntries(across.map(([, , to]) => [to, []]));
    const r = cruise({ ...leaves, ...targets, ...Object.fromEntries(across.map(([, from, to]) => [from, [to]])) });
    expect(r.code).not.toBe(0);
    for (const [rule, from, to] of across) expect(r.out).toContain(`error ${rule}: ${from} → ${to}`);
    expect(r.out).toContain(`x ${across.length} dependency violations`);
  });

  it('fails on two folders of the main page that import each other', () => {
    const r = cruise({
      'web/main/list/ListPage.tsx': ['web/main/list/listData.ts'],
      'web/main/list/listData.ts': ['web/main/cards/keys.ts'],
      'web/main/cards/keys.ts': [],
      'web/main/cards/TaskCard.tsx': ['web/main/list/ListPage.tsx'],
    });
    expect(r.code).not.toBe(0);
    expect(r.out).toContain('error no-folder-cycles: web/main/cards');
  });

  it('fails on an import cycle', () => {
    const r = cruise({ 'web/main/a.ts': ['web/main/b.ts'], 'web/main/b.ts': ['web/main/a.ts'] });
    expect(r.code).not.toBe(0);
    expect(r.out).toContain('error no-cycles');
  });
});
