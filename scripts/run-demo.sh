#!/usr/bin/env bash
# The demo: the fixture site with its demo scenario on a free loopback port,
# a loopback release host serving the Magpie stand-in as Magpie's latest
# release, and Korvelin in fixture mode on a fresh data directory. Magpie is
# not installed at first: the one-click install puts the stand-in into the
# fixture's engine home, and a second one upgrades it in place. With a
# display the window opens; without one korvelin-bridge serves the pages for
# a browser.
# Ctrl-C stops everything this script started.
#   usage: scripts/run-demo.sh <build dir>
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
scenario="$root/tools/fixture-site/scenarios/demo.json"
site_bin="$build/tools/fixture-site/fixture-site"
standin="$build/tools/magpie-standin/magpie-standin"
release_bin="$build/tools/release-host/release-host"
for bin in "$site_bin" "$release_bin" "$standin" "$build/src/korvelin" "$build/tools/bridge-server/korvelin-bridge"; do
  if [ ! -x "$bin" ] && { [ "$bin" != "$build/src/korvelin" ] || [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; }; then
    echo "run-demo: $bin is missing; build first (make build)" >&2
    exit 1
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/korvelin-demo.XXXXXX")"
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Reads the first line a child prints (its address) from a file it writes to.
first_line() {
  local file="$1" pid="$2" line=""
  for _ in $(seq 1 600); do
    if [ -s "$file" ] && line="$(head -n 1 "$file")" && [ -n "$line" ]; then
      printf '%s\n' "$line"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

"$site_bin" --listen 127.0.0.1:0 --scenario "$scenario" >"$work/site.out" 2>"$work/site.err" &
pids+=($!)
if ! site_url="$(first_line "$work/site.out" "${pids[-1]}")"; then
  echo "run-demo: the fixture site did not start:" >&2
  cat "$work/site.err" >&2
  exit 1
fi

"$release_bin" --magpie "$standin" --magpie-version 0.1.1300 >"$work/release.out" 2>"$work/release.err" &
pids+=($!)
if ! release_url="$(first_line "$work/release.out" "${pids[-1]}")"; then
  echo "run-demo: the release host did not start:" >&2
  cat "$work/release.err" >&2
  exit 1
fi

export KORVEL_FIXTURE=1
export KORVEL_API_URL="$site_url"
export KORVEL_DATA_DIR="$work/data"
export KORVEL_RELEASE_HOST="$release_url"
# The demo's Magpie (the stand-in) detects Claude Code and Codex and is signed
# in to a Claude and a ChatGPT subscription, so "subscription first" can be
# tried once a Claude or OpenAI group is connected. Set either to change it.
export STANDIN_AGENTS="${STANDIN_AGENTS:-claude,codex}"
export STANDIN_SUBSCRIPTIONS="${STANDIN_SUBSCRIPTIONS:-claude=claude-sonnet-4-5,claude-opus-4-1;codex=gpt-5-codex,gpt-5}"
# Magpie is looked for only where the one-click install puts it in the fixture.
export KORVEL_MAGPIE_BINARY="$KORVEL_DATA_DIR/engine-home/.local/bin/magpie"

demo_email="demo@korvel.test"
demo_password="$(node -e '
  const s = require(process.argv[1]);
  const u = (s.users || []).find(u => u.email === process.argv[2]);
  if (u) console.log(u.password);' "$scenario" "$demo_email" 2>/dev/null || true)"

echo "Fixture site: $site_url"
echo "Release host: $release_url (POST normal, stall, wrong-sum, wrong-size or drop to $release_url/__release/mode)"
echo "Data directory: $KORVEL_DATA_DIR"
echo "Demo sign-in: $demo_email / ${demo_password:-(see $scenario)}"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Opening the Korvelin window (close it or press Ctrl-C to stop)."
  "$build/src/korvelin" &
  pids+=($!)
  wait "${pids[-1]}" || true
else
  "$build/tools/bridge-server/korvelin-bridge" >"$work/bridge.out" 2>"$work/bridge.err" &
  pids+=($!)
  if ! address="$(first_line "$work/bridge.out" "${pids[-1]}")"; then
    echo "run-demo: korvelin-bridge did not start:" >&2
    cat "$work/bridge.err" >&2
    exit 1
  fi
  echo "No display here: open $address in a browser (Ctrl-C to stop)."
  wait "${pids[-1]}" || true
fi
