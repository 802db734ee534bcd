import '../runtime/core';
import './styles/tokens.css';
import './styles/main.css';
import { render } from 'preact';
import { dataLayerServices } from '../data/pageStartup';
import { buildImportPort, runExport, runImport } from '../exchange/autoBackup';
import { gatherExportData } from '../exchange/backupDocument';
import type { ImportPort } from '../exchange/importer';
import { App } from './app/App';
import { installCrashHook } from './app/crashHook';
import { initReduceMotion } from './app/reduceMotion';
import { initTheme } from './app/theme';
import { setAppServices } from './app/services';
import { wireRuntime } from './app/wiring';

wireRuntime();
// The data layer: start-up, reminders, tray next task, app events.
setAppServices({
  ...dataLayerServices(),
  // Backup export and import from the command palette.
  importDeps: (repo) => buildImportPort(repo as unknown as Parameters<typeof buildImportPort>[0]),
  runImport: (port, onCommitted) => runImport(port as ImportPort, onCommitted),
  loadExportData: (repo) => gatherExportData(repo as unknown as Parameters<typeof gatherExportData>[0]),
  runExport: (kind, data) => runExport(kind, data as Parameters<typeof runExport>[1]),
});
// Theme and reduced motion are applied before the first drawing.
initTheme();
initReduceMotion();
installCrashHook();
const root = document.getElementById('root');
if (root) render(<App />, root);
