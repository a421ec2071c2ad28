#!/usr/bin/env bash
# The real program's meeting window under Xvfb on a private session bus, in a mount
# namespace of its own (the driver bind-mounts the CA bundle and the hosts file there);
# the whole run is one process group, ended whole when it hangs. The screenshot stays
# in the build folder for people to look at.
set -euo pipefail
desktop=$1
screenshot=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$(dirname "$screenshot")"
setsid unshare -m --propagation private -- dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
  /usr/bin/python3 "$here/meeting_window_driver.py" "$desktop" "$work/run" "$here/meeting_probe.js" "$screenshot" \
  > "$work/driver.log" 2>&1 &
group=$!
status=0
timeout 170 tail --pid="$group" -f /dev/null || { kill -- "-$group" 2>/dev/null || true; status=124; }
[ "$status" -eq 0 ] && { wait "$group" || status=$?; }
cat "$work/driver.log"
exit "$status"
