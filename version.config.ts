// The program version for the web build and the web tests: read from the one place it is
// written, the `project(mirv VERSION x.y.z ...)` line of CMakeLists.txt. Both configs hand it
// to the pages as the constant `__MIRV_VERSION__` (web/runtime/version.ts).
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

const PROJECT_LINE = /^\s*project\s*\(\s*mirv\s+VERSION\s+(\d+\.\d+\.\d+)\b/m;

export function projectVersion(cmakeText: string): string {
  const m = PROJECT_LINE.exec(cmakeText);
  if (!m) throw new Error('CMakeLists.txt: no "project(mirv VERSION x.y.z" line');
  return m[1]!;
}

export function versionDefine(root: string): Record<string, string> {
  const version = projectVersion(readFileSync(resolve(root, 'CMakeLists.txt'), 'utf8'));
  return { __MIRV_VERSION__: JSON.stringify(version) };
}
