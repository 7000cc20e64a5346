#!/usr/bin/env bash
# Runs the page tests: starts the fixture site (demo scenario) and
# korvelin-bridge (driving the Magpie stand-in) from the given build
# directory, runs `node --test` in tests/pages against them in Debian's
# Chromium, and stops what it started.
# Usage: scripts/run-page-tests.sh <build-dir> [test files in tests/pages …]
# (all of them when none are named)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ $# -lt 1 ]; then
  echo "usage: scripts/run-page-tests.sh <build-dir> [test files …]" >&2
  exit 2
fi
build=$(cd "$1" 2>/dev/null && pwd) || { echo "run-page-tests: no build directory $1" >&2; exit 2; }
shift
files=("$@")
site_bin=$build/tools/fixture-site/fixture-site
bridge_bin=$build/tools/bridge-server/korvelin-bridge
magpie_bin=$build/tools/magpie-standin/magpie-standin
for b in "$site_bin" "$bridge_bin" "$magpie_bin"; do
  [ -x "$b" ] || { echo "run-page-tests: $b is missing; build first" >&2; exit 2; }
done
[ -x /usr/bin/chromium ] || { echo "run-page-tests: /usr/bin/chromium is missing (scripts/deps.sh installs it)" >&2; exit 2; }
if [ ! -d tests/pages/node_modules/playwright-core ]; then
  (cd tests/pages && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error) || exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-pages.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits for the first line a started program prints (its address).
first_line() {
  local name=$1 pid=$2 out=$work/$1.out
  for _ in $(seq 1 300); do
    if [ -s "$out" ] && head -n1 "$out" | grep -q .; then
      head -n1 "$out"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "run-page-tests: $name did not start:" >&2
  cat "$work/$name.err" >&2
  return 1
}

mkdir -p "$work/data" "$work/home"
"$site_bin" --listen 127.0.0.1:0 --scenario "$root/tools/fixture-site/scenarios/demo.json" \
  >"$work/fixture-site.out" 2>"$work/fixture-site.err" &
pids+=($!)
site_url=$(first_line fixture-site "$!") || exit 1
env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" PATH="$root/tests/pages/bin:$PATH" \
  KORVEL_OPENED_LOG="$work/opened.log" KORVEL_FIXTURE=1 KORVEL_API_URL="$site_url" KORVEL_DATA_DIR="$work/data" \
  KORVEL_MAGPIE_BINARY="$magpie_bin" "$bridge_bin" >"$work/korvelin-bridge.out" 2>"$work/korvelin-bridge.err" &
pids+=($!)
page_url=$(first_line korvelin-bridge "$!") || exit 1

export KORVEL_BUILD_DIR=$build KORVEL_PAGE_URL=$page_url KORVEL_FIXTURE_URL=$site_url \
  KORVEL_OPENED_LOG=$work/opened.log
cd tests/pages
node --test --test-concurrency=1 --test-timeout=300000 --test-reporter=tap "${files[@]}"
