import '../runtime/core';
import './styles/tokens.css';
import './styles/main.css';
import { render } from 'preact';
import { App } from './app/App';
import { installCrashHook } from './app/crashHook';
import { initReduceMotion } from './app/reduceMotion';
import { initTheme } from './app/theme';
import { wireRuntime } from './app/wiring';

wireRuntime();
// Theme and reduced motion are applied before the first drawing.
initTheme();
initReduceMotion();
installCrashHook();
const root = document.getElementById('root');
if (root) render(<App />, root);
