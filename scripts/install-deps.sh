#!/usr/bin/env bash
# Installs the Debian packages and npm packages that building and testing need, only where
# something is missing, so a second run costs a few dpkg queries.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config
  libwebkit2gtk-4.1-dev libegl-dev libdbusmenu-glib-dev libnotify-dev libsqlite3-dev
  nlohmann-json3-dev libboost-dev libbrotli-dev libsodium-dev libcurl4-openssl-dev
  libhowardhinnant-date-dev googletest libgtest-dev libgmock-dev
  librsvg2-bin desktop-file-utils appstream dpkg-dev libgtk-3-bin libglib2.0-bin gir1.2-gtk-3.0
  xvfb xauth dbus dbus-x11 webkit2gtk-driver imagemagick minisign python3-gi python3-dbus gir1.2-glib-2.0
  fonts-wqy-microhei fonts-noto-color-emoji
  openbox x11-utils python3-xlib libxtst-dev libxdamage-dev apache2 python3-icalendar python3-dateutil openssl
  gir1.2-dbusmenu-glib-0.4 trayer weston xwayland
  clang clang-format libclang-rt-dev libsecret-1-dev libsecret-tools
  nodejs npm sqlite3
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # nodejs/npm may come from outside Debian's packages; a working node and npm are enough.
    case "$p" in
      nodejs) command -v node >/dev/null && continue ;;
      npm) command -v npm >/dev/null && continue ;;
    esac
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "[deps] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages: reinstall when the lock file changed since the last install.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "[deps] npm ci"
  npm ci --no-audit --no-fund
fi
