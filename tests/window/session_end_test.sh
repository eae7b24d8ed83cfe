#!/usr/bin/env bash
# The real client ended by a signal (SIGTERM at logoff or shutdown, SIGINT from its terminal,
# SIGHUP when that terminal goes away) runs its shut-down: the terminal bridge's discovery file,
# which would otherwise name a port that any local program may take next, is gone, and the
# process ends by itself with 0.
# Usage: session_end_test.sh /path/to/corvalet   (runs itself under xvfb-run when there is no display)
set -uo pipefail
client=$1
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$0" "$@"
fi

source "$(dirname "$0")/../support/client_window.sh"
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -9 $pid 2>/dev/null; rm -rf "$work"' EXIT

passed=0
for signal in TERM INT HUP; do
  rm -rf "$work/$signal"
  use_private_home "$work/$signal"
  discovery=$XDG_CONFIG_HOME/Corvalet/cli-endpoint.dat
  "$client" >"$work/$signal.out" 2>"$work/$signal.err" &
  pid=$!
  wait_for_client_window $pid >/dev/null || fail "SIG$signal: no window: $(cat "$work/$signal.err")"
  for _ in $(seq 100); do [ -f "$discovery" ] && break; sleep 0.1; done
  [ -f "$discovery" ] || fail "SIG$signal: the bridge wrote no discovery file"
  kill -s "$signal" $pid
  for _ in $(seq 200); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && fail "SIG$signal: the client did not end within 20 s"
  wait $pid
  code=$?
  pid=
  [ $code -eq 0 ] || fail "SIG$signal: the client ended with $code: $(cat "$work/$signal.err")"
  [ -f "$discovery" ] && fail "SIG$signal: the discovery file stayed behind"
  echo "SIG$signal: the shut-down ran and removed the discovery file"
  passed=$((passed + 1))
done
echo "$passed passed, 0 failed"
