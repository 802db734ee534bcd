// The version constant is the one written in CMakeLists.txt's project line, which the native
// identity is generated from too.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { projectVersion } from '../../version.config.ts';
import { APP_VERSION } from './version';

describe('APP_VERSION', () => {
  it('is the project version of CMakeLists.txt', () => {
    const cmake = readFileSync(join(__dirname, '..', '..', 'CMakeLists.txt'), 'utf8');
    expect(APP_VERSION).toMatch(/^\d+\.\d+\.\d+$/);
    expect(APP_VERSION).toBe(projectVersion(cmake));
  });

  it.each([
    ['project(mirv VERSION 0.31.1 LANGUAGES C CXX)', '0.31.1'],
    ['cmake_minimum_required(VERSION 3.25)\n  project( mirv  VERSION 1.2.10 )', '1.2.10'],
  ])('reads %j', (text, expected) => {
    expect(projectVersion(text)).toBe(expected);
  });

  it.each([['cmake_minimum_required(VERSION 3.25)'], ['project(other VERSION 1.0.0)'], ['# project(mirv VERSION 1.0.0)']])(
    'refuses a file without the line: %j',
    (text) => {
      expect(() => projectVersion(text)).toThrow('no "project(mirv VERSION x.y.z" line');
    },
  );
});
