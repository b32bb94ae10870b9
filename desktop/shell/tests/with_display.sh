#!/bin/sh
# Runs a test program in a display and a session bus of its own, with a
# throw-away home folder, so that parallel tests neither share a display
# nor touch the user's files.
#
# Xvfb picks its own display number (-displayfd): choosing a free number
# beforehand races with other tests starting at the same time.
set -eu

for arg in "$@"; do
  # Listing the tests needs no display.
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/swl-display.XXXXXX")
xvfb_pid=""
here=$(cd "$(dirname "$0")" && pwd)
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$dir" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb_pid=$!
# Xvfb tells its display once it listens; a loaded machine may take seconds,
# so only a minute without it is a fault (a dead Xvfb is seen at once).
tries=0
while [ ! -s "$dir/display" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 6000 ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
  fi
  sleep 0.01
done

mkdir -p "$dir/home" "$dir/runtime"
chmod 700 "$dir/runtime"
export DISPLAY=":$(head -n 1 "$dir/display")"
export HOME="$dir/home"
export XDG_CONFIG_HOME="$dir/home/.config"
export XDG_DATA_HOME="$dir/home/.local/share"
export XDG_CACHE_HOME="$dir/home/.cache"
export XDG_RUNTIME_DIR="$dir/runtime"
# No accessibility bus: nothing reads the screen here, and starting one
# costs every test process time.
export NO_AT_BRIDGE=1
export GTK_A11Y=none
unset WAYLAND_DISPLAY
export GDK_BACKEND=x11

# Not exec: the trap must stop Xvfb afterwards.
status=0
dbus-run-session --config-file="$here/session-bus.conf" -- "$@" || status=$?
exit "$status"
