#!/usr/bin/env bash
# Screenshots of the real program's main window at 1340 x 860 under Xvfb on a private
# session bus, light and dark and in layout variants, then the new user's road (wizard,
# inbox, reader window, reply), then the settings views and the support and update
# dialogs, then the server's files and planning views, driven by screenshot_driver.py
# (which also plays the desktop's settings portal). The PNGs stay in the output folder
# given as the second argument; the run is one process group, ended whole when it hangs.
set -euo pipefail
desktop=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$out"
setsid dbus-run-session -- xvfb-run -a -s "-screen 0 1340x860x24" \
  /usr/bin/python3 "$here/screenshot_driver.py" "$desktop" "$work" "$here/screenshot_probe.js" \
  "$here/road_probe.js" "$out" \
  > "$work/driver.log" 2>&1 &
group=$!
status=0
timeout 420 tail --pid="$group" -f /dev/null || { kill -- "-$group" 2>/dev/null || true; status=124; }
[ "$status" -eq 0 ] && { wait "$group" || status=$?; }
cat "$work/driver.log"
exit "$status"
