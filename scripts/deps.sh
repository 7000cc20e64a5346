#!/usr/bin/env bash
# Installs the Debian and npm packages Korvelin needs to build and test.
# Quick when everything is already there: apt is only asked about what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

debian=(
  g++ cmake ninja-build pkg-config ccache make
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libcpp-httplib-dev libqrencode-dev libsimdjson-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  gnome-keyring dbus dbus-x11 xvfb xauth
  chromium nodejs npm curl fonts-noto-cjk zbar-tools
  desktop-file-utils appstream librsvg2-bin webp dpkg-dev lsof procps xdg-utils
  clang libclang-rt-14-dev
)

missing=()
for p in "${debian[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    # nodejs/npm may come from outside Debian's packages; a working binary is enough.
    case "$p" in
      nodejs) command -v node >/dev/null && continue ;;
      npm) command -v npm >/dev/null && continue ;;
    esac
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page tests drive Debian's Chromium through playwright-core (no browser download).
if [ -f tests/pages/package.json ]; then
  if [ ! -d tests/pages/node_modules ] || [ tests/pages/package-lock.json -nt tests/pages/node_modules/.package-lock.json ]; then
    echo "deps: installing npm packages for the page tests"
    (cd tests/pages && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
echo "deps: ready"
