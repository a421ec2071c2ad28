#!/bin/sh
# Run inside dbus-run-session by the tests: starts gnome-keyring's Secret Service with
# an unlocked login keyring on this private bus, prints the bus address once the
# service answers, and keeps the session alive until our stdin is closed. The caller
# points HOME and the XDG folders at a temporary folder.
set -eu
printf '%s' "${KEYRING_PASSWORD:-brivant-test}" |
  gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
keyring=$!
# Stop and reap the keyring ourselves, so no process outlives the session.
trap 'kill "$keyring" 2>/dev/null || true; wait "$keyring" 2>/dev/null || true' EXIT
gdbus wait --session --timeout 20 org.freedesktop.secrets
printf '%s\n' "$DBUS_SESSION_BUS_ADDRESS"
cat >/dev/null
