#!/usr/bin/env bash
# The real window under a virtual display: a 1280 × 820 window titled "Corvalet" opens; a second
# launch ends at once and the first window stays; a corrupt state.json does not stop the window.
# Usage: window_test.sh /path/to/corvalet   (runs itself under xvfb-run when there is no display)
set -uo pipefail
client=$1
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$0" "$@"
fi

fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'kill $first 2>/dev/null; sleep 0.5; kill -9 $first 2>/dev/null; rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share XDG_RUNTIME_DIR=$work/run
unset CLAUDE_CONFIG_DIR CODEX_HOME
mkdir -p "$XDG_CONFIG_HOME/Corvalet" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf '{"current": nul' >"$XDG_CONFIG_HOME/Corvalet/state.json"

"$client" >"$work/first.out" 2>"$work/first.err" &
first=$!

window=""
for _ in $(seq 300); do
  window=$(xdotool search --onlyvisible --name '^Corvalet$' 2>/dev/null | head -n 1)
  [ -n "$window" ] && break
  kill -0 $first 2>/dev/null || fail "the client ended: $(cat "$work/first.err")"
  sleep 0.1
done
[ -n "$window" ] || fail "no window titled Corvalet"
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
