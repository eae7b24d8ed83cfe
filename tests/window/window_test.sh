#!/usr/bin/env bash
# The real window under a virtual display: a 1280 × 820 window titled "Corvalet" opens; a second
# launch ends at once and the first window stays; a corrupt state.json does not stop the window.
# Usage: window_test.sh /path/to/corvalet   (runs itself under xvfb-run when there is no display)
set -uo pipefail
client=$1
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$0" "$@"
fi

source "$(dirname "$0")/../support/client_window.sh"
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'kill $first 2>/dev/null; sleep 0.5; kill -9 $first 2>/dev/null; rm -rf "$work"' EXIT
use_private_home "$work"
mkdir -p "$XDG_CONFIG_HOME/Corvalet"
printf '{"current": nul' >"$XDG_CONFIG_HOME/Corvalet/state.json"

"$client" >"$work/first.out" 2>"$work/first.err" &
first=$!

window=$(wait_for_client_window $first) || fail "no window titled Corvalet: $(cat "$work/first.err")"
[ "$(xdotool getwindowname "$window")" = "Corvalet" ] || fail "title is $(xdotool getwindowname "$window")"
geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
[ "$geometry" = "1280x820" ] || fail "window is $geometry, not 1280x820"

start=$(date +%s%N)
timeout 20 "$client" >"$work/second.out" 2>"$work/second.err"
second=$?
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
[ $second -eq 0 ] || fail "second launch ended with $second"
kill -0 $first 2>/dev/null || fail "the first instance ended when the second launched"
[ "$(xdotool search --onlyvisible --name '^Corvalet$' | wc -l)" -eq 1 ] || fail "a second window opened"
[ "$(cat "$XDG_CONFIG_HOME/Corvalet/state.json")" = '{"current": nul' ] || fail "state.json was touched"

echo "window 1280x820 titled Corvalet; second launch handed over and ended in ${elapsed} ms"
echo "1 passed, 0 failed"
