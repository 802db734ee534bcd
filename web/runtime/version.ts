// The program's version, taken at build time from the `project(mirv VERSION x.y.z ...)` line
// of CMakeLists.txt (see version.config.ts), the same line the native identity comes from.

declare const __MIRV_VERSION__: string;

export const APP_VERSION: string = __MIRV_VERSION__;
