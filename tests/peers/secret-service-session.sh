#!/bin/sh
# Run inside dbus-run-session by the tests: starts gnome-keyring's Secret Service with
# an unlocked login keyring on this private bus, prints the bus address once the
# service answers, and keeps the session alive until our stdin is closed. The caller
# points HOME and the XDG folders at a temporary folder.
set -eu
printf '%s' "${KEYRING_PASSWORD:-brivant-test}" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
gdbus wait --session --timeout 20 org.freedesktop.secrets
printf '%s\n' "$DBUS_SESSION_BUS_ADDRESS"
cat >/dev/null
