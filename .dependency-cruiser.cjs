// Layers of the web half point one way: pages (main/, widget/) → ui/ and exchange/ → data/ → runtime/.
// ui/ holds what both pages share (theme, motion, storage, platform tests, log lines, the
// widget's visibility and preferences as the main page reaches them).
// Inside main/ the folders point one way too: start/ → shell/ (which page fills which pane) →
// the page folders → the kits cards/ and backup/ → app/ (root component, context, hooks, ports)
// and model/ (rules several pages share); no page folder imports another.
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
      name: 'page-not-other-page',
      comment:
        'Every folder of web/main/ but app/, model/, the kits cards/ and backup/, shell/, start/ and styles/ ' +
        'is a page folder; it imports no other page folder. What pages share lives in data/, main/model/ ' +
        '(rules), main/app/ (context, hooks, ports, frame pieces) or a kit.',
      severity: 'error',
      from: { path: '^web/main/(?!(?:app|model|cards|backup|shell|start|styles)/)([^/]+)/' },
      to: { path: '^web/main/(?!(?:app|model|cards|backup|shell|start|styles)/)[^/]+/', pathNot: '^web/main/$1/' },
    },
    {
      name: 'kits-below-the-pages',
      comment: 'The kits (cards/, the shared card kit; backup/, the data cards) import no page, and cards/ not backup/.',
      severity: 'error',
      from: { path: '^web/main/(cards|backup)/' },
      to: { path: '^web/main/(?!(?:app|model|cards|shell|start|styles)/)[^/]+/', pathNot: '^web/main/$1/' },
    },
    {
      name: 'app-imports-no-page',
      comment:
        'web/main/app/ holds what the pages use (root component, contexts, hooks, ports, frame pieces); ' +
        'it imports no page and no kit: which page fills which pane is chosen in main/shell/.',
      severity: 'error',
      from: { path: '^web/main/app/' },
      to: { path: '^web/main/(?!(?:app|styles)/)[^/]+/' },
    },
    {
      name: 'model-below-the-pages',
      comment: 'web/main/model/ holds rules that several pages share; it imports nothing else of web/main/.',
      severity: 'error',
      from: { path: '^web/main/model/' },
      to: { path: '^web/main/(?!(?:model|styles)/)[^/]+/' },
    },
    {
      name: 'shell-above-the-pages',
      comment: 'Only start/ draws the composition of main/shell/; the pages below it never import it.',
      severity: 'error',
      from: { path: '^web/main/(?!(?:shell|start)/)' },
      to: { path: '^web/main/shell/' },
    },
    {
      name: 'start-on-top',
      comment: 'Nothing of web/main/ imports start/ but the page script main.tsx.',
      severity: 'error',
      from: { path: '^web/main/(?!start/|main\\.tsx$)' },
      to: { path: '^web/main/start/' },
    },
    {
      name: 'no-folder-cycles',
      comment: 'The folders of web/main/ import one way: no two folders import each other, directly or around a ring.',
      severity: 'error',
      scope: 'folder',
      from: { path: '^web/main/' },
      to: { path: '^web/main/', circular: true },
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
