#!/usr/bin/env bash
# Runs a command inside its own D-Bus session (the keyring and window tests
# need one), unless a session bus is already there.
set -euo pipefail
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || ! command -v dbus-run-session >/dev/null; then
  exec "$@"
fi
exec dbus-run-session -- "$@"
