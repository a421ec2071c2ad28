#!/usr/bin/env bash
# The real program's tray, window close and clipboard under Xvfb on a private session
# bus, driven by tray_window_driver.py; the whole run is one process group, ended
# whole when it hangs.
set -euo pipefail
desktop=$1
headless=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
setsid dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
  /usr/bin/python3 "$here/tray_window_driver.py" "$desktop" "$headless" "$work/run" "$here/tray_probe.js" \
  > "$work/driver.log" 2>&1 &
group=$!
status=0
timeout 170 tail --pid="$group" -f /dev/null || { kill -- "-$group" 2>/dev/null || true; status=124; }
[ "$status" -eq 0 ] && { wait "$group" || status=$?; }
cat "$work/driver.log"
exit "$status"
