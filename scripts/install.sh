#!/usr/bin/env bash
# `make install` and `make uninstall`: scripts/install.sh install|uninstall, with the prefix in
# MIRV_PREFIX and the build folder in MIRV_BUILD (the Makefile hands them over unquoted through
# the environment). The Makefile has checked that the build is there and newer than the sources;
# an install takes what `make` built and never builds. The program is installed stripped.
set -euo pipefail
cd "$(dirname "$0")/.."

action="${1:-}"
build="${MIRV_BUILD:-build}"
given="${MIRV_PREFIX:-}"
if [ -z "$given" ]; then
  echo "make $action: PREFIX is empty" >&2
  exit 1
fi

# The desktop entry names the program by its full path in the prefix. A launcher reads '%' in
# Exec as the start of a field code (written "%%", which GLib does not turn back when it looks
# for the program), and a control character cannot stand there at all.
if [[ $given == *%* ]]; then
  echo "make $action: the prefix contains '%', from which the desktop cannot start the program:" >&2
  echo "  $given" >&2
  echo "Choose a PREFIX without '%'." >&2
  exit 1
fi
if [[ $given =~ [[:cntrl:]] ]]; then
  echo "make $action: the prefix contains a control character (a line break, a tab, ...):" >&2
  printf '  %q\n' "$given" >&2
  echo "Choose a PREFIX without one." >&2
  exit 1
fi
prefix="$(realpath -m -- "$given")"

case "$action" in
  install)
    cmake --install "$build" --prefix "$prefix" --strip
    # CMake lists what it installed in the build folder; as root that file would be root's.
    if [ "$(id -u)" -eq 0 ] && [ -f "$build/install_manifest.txt" ]; then
      chown --reference="$build" "$build/install_manifest.txt"
    fi
    # A shell finds `mirv` only where its folder is on PATH. Debian's ~/.profile puts ~/.local/bin
    # there at login, and only when the folder existed then: after the first install into
    # ~/.local, not before the next login.
    bin="$prefix/bin"
    on_path=false
    IFS=: read -r -a path_dirs <<<"${PATH:-}"
    for dir in "${path_dirs[@]}"; do
      if [ -n "$dir" ] && [ "$(realpath -m -- "$dir")" = "$bin" ]; then on_path=true; fi
    done
    echo "make install: 岚 Mirv is installed as $bin/mirv"
    if ! $on_path; then
      echo "make install: $bin is not on PATH in this shell, so \`mirv\` alone is not found here: run $bin/mirv,"
      if [ -n "${HOME:-}" ] && [ "$bin" = "$(realpath -m -- "$HOME/.local/bin")" ]; then
        echo "  or log out and in again (Debian's ~/.profile puts ~/.local/bin on PATH at login, when it exists then)."
      else
        echo "  or add $bin to PATH."
      fi
    fi
    ;;
  uninstall)
    cmake -DPREFIX="$prefix" -DBUILD_DIR="$(realpath -m -- "$build")" -P cmake/uninstall.cmake
    ;;
  *)
    echo "usage: MIRV_PREFIX=<prefix> $0 install|uninstall" >&2
    exit 2
    ;;
esac
