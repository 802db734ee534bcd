// The program's version for the end-to-end tests, from the one place it is written: the
// `project(mirv VERSION x.y.z ...)` line of CMakeLists.txt (as the build and the pages take it).
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

const PROJECT_LINE = /^\s*project\s*\(\s*mirv\s+VERSION\s+(\d+\.\d+\.\d+)\b/m;

/** The version that project() names, e.g. "0.31.1". */
export function projectVersion(root = resolve(import.meta.dirname, '..', '..', '..')) {
  const m = PROJECT_LINE.exec(readFileSync(resolve(root, 'CMakeLists.txt'), 'utf8'));
  if (!m) throw new Error('CMakeLists.txt: no "project(mirv VERSION x.y.z" line');
  return m[1];
}
