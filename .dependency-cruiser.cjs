// Layers of the web half point one way: pages (main/, widget/) → ui/ and exchange/ → data/ → runtime/.
// ui/ holds what both pages share (theme, motion, storage, platform tests, log lines, the
// widget's visibility and preferences as the main page reaches them).
// `make lint` runs this over web/ (tests included) and fails on any import against the arrows.
/** @type {import('dependency-cruiser').IConfiguration} */
module.exports = {
  forbidden: [
    {
      name: 'runtime-imports-nothing-above',
      comment: 'web/runtime/ is the bottom layer: it imports no other folder of web/.',
      severity: 'error',
      from: { path: '^web/runtime/' },
      to: { path: '^web/(data|exchange|main|widget|ui)/' },
    },
    {
      name: 'data-imports-only-runtime',
      comment: 'web/data/ imports only web/runtime/ (nothing from main/, exchange/ or widget/).',
      severity: 'error',
      from: { path: '^web/data/' },
      to: { path: '^web/(exchange|main|widget|ui)/' },
    },
    {
      name: 'exchange-imports-data-and-runtime',
      comment: 'web/exchange/ imports only web/data/ and web/runtime/.',
      severity: 'error',
      from: { path: '^web/exchange/' },
      to: { path: '^web/(main|widget|ui)/' },
    },
    {
      name: 'ui-below-the-pages',
      comment: 'web/ui/ is shared by both pages: it imports data/ and runtime/, never a page.',
      severity: 'error',
      from: { path: '^web/ui/' },
      to: { path: '^web/(main|widget|exchange)/' },
    },
    {
      name: 'widget-not-main',
      comment: 'The widget pages do not import the main page.',
      severity: 'error',
      from: { path: '^web/widget/' },
      to: { path: '^web/main/' },
    },
    {
      name: 'main-not-widget',
      comment: 'The main page does not import the widget pages.',
      severity: 'error',
      from: { path: '^web/main/' },
      to: { path: '^web/widget/' },
    },
    {
      name: 'no-cycles',
      comment: 'Modules of web/ form no import cycle.',
      severity: 'error',
      from: { path: '^web/' },
      to: { circular: true },
    },
    {
      name: 'not-to-unresolvable',
      comment: 'Every import resolves to a file or a package.',
      severity: 'error',
      from: {},
      to: { couldNotResolve: true },
    },
  ],
  options: {
    doNotFollow: { path: 'node_modules' },
    exclude: { path: '^(node_modules|dist|build)/' },
    tsPreCompilationDeps: true,
    tsConfig: { fileName: 'tsconfig.json' },
    enhancedResolveOptions: {
      exportsFields: ['exports'],
      conditionNames: ['import', 'require', 'node', 'default', 'types'],
      extensions: ['.ts', '.tsx', '.js', '.mjs', '.cjs', '.json', '.d.ts'],
      mainFields: ['module', 'main', 'types', 'typings'],
    },
  },
};
