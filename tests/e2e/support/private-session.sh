#!/bin/sh
# private-session.sh COMMAND [ARG...]
# Runs a command in a session of the tests' own: one fresh folder holds its home and its XDG
# folders, and is removed afterwards; the display, the Wayland socket, the session bus, the
# runtime folder and the keyring of whoever started it are taken out of its environment (a
# program without a runtime folder keeps what it would put there in its cache folder).
# `make test` runs the native and the end-to-end tests so: they leave the person's desktop,
# home and keyring alone, and whatever a tool they start writes into its home goes with the
# folder. Node.js keeps no compile cache for them (npm asks for one, in the temporary folder or
# where NODE_COMPILE_CACHE says).
set -u
session=$(mktemp -d "${TMPDIR:-/tmp}/mirv-session-XXXXXX") || exit 1
trap 'rm -rf "$session"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$session/home" || exit 1
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET -u XAUTHORITY \
  -u DBUS_SESSION_BUS_ADDRESS -u DBUS_STARTER_ADDRESS -u DBUS_STARTER_BUS_TYPE -u AT_SPI_BUS_ADDRESS \
  -u GNOME_KEYRING_CONTROL -u XDG_RUNTIME_DIR -u NODE_COMPILE_CACHE \
  HOME="$session/home" \
  XDG_DATA_HOME="$session/home/.local/share" \
  XDG_CONFIG_HOME="$session/home/.config" \
  XDG_CACHE_HOME="$session/home/.cache" \
  XDG_STATE_HOME="$session/home/.local/state" \
  NO_AT_BRIDGE=1 \
  NODE_DISABLE_COMPILE_CACHE=1 \
  "$@" || status=$?
exit $status
