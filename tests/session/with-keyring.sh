#!/usr/bin/env bash
# Runs a command in a private D-Bus session that has a fresh, unlocked GNOME
# keyring (a login collection) in throwaway folders, so keychain tests never
# touch the user's own keyring.
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/data"
mkdir -m 0700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
# A non-empty password: an empty one leaves no login collection to store into.
dbus-run-session -- bash -c 'printf keyring-test-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' keyring "$@"
