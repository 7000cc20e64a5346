#!/usr/bin/env bash
# Runs a command on a private session bus that can start no service at all:
# the bus is there, the Secret Service is not.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
unset DBUS_SESSION_BUS_ADDRESS
exec dbus-run-session --config-file="$here/bus-without-services.conf" -- "$@"
