#!/usr/bin/env bash
# The real client window against the stand-in service: the page appears, a person types the demo
# account into the sign-in fields, and the main screen follows. A picture of the window is kept.
#
# Usage: page_signin_test.sh CLIENT SIM SCREENSHOT_TOOL TOOL_STANDIN ARTIFACT_DIR LINE_PORT LINE_PORT LINE_PORT
#
# The client's lines are values of its build (closed loopback ports in test builds). The test runs
# in a private network and mount namespace, so that the stand-in service can take exactly those
# ports and its certificate authority can be trusted as the system's, without either being seen
# by anything else on the machine.
set -uo pipefail
client=$1 sim=$2 shot=$3 standin=$4 artifacts=$5
ports=("$6" "$7" "$8")

if [ -z "${CORVALET_PAGE_TEST_NS:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP: a private network namespace needs root"
    exit 77
  fi
  exec unshare --net --mount --propagation private env CORVALET_PAGE_TEST_NS=1 "$0" "$@"
fi
if [ -z "${DISPLAY:-}" ]; then
  ip link set lo up || { echo "FAIL: no loopback in the namespace"; exit 1; }
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$0" "$@"
fi

source "$(dirname "$0")/../support/client_window.sh"
fail() {
  echo "FAIL: $*"
  echo "--- page console"; tail -n 40 "$work/client.out" 2>/dev/null
  echo "--- client log"; tail -n 40 "$work/client.err" 2>/dev/null
  echo "--- stand-in log"; tail -n 20 "$work/sim.err" 2>/dev/null
  exit 1
}
work=$(mktemp -d)
cleanup() {
  [ -n "${pid_client:-}" ] && kill "$pid_client" 2>/dev/null
  [ -n "${pid_sim:-}" ] && kill "$pid_sim" 2>/dev/null
  sleep 0.5
  [ -n "${pid_client:-}" ] && kill -9 "$pid_client" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

control_port=18009
"$sim" --ports "${ports[0]},${ports[1]},${ports[2]},$control_port" --ca-out "$work/ca.pem" >"$work/sim.out" 2>"$work/sim.err" &
pid_sim=$!
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
[ -s "$work/sim.out" ] || fail "the stand-in service did not start"
read -r email password < <(python3 -c 'import json,sys; d=json.loads(sys.stdin.readline())["demo"]; print(d["email"], d["password"])' <"$work/sim.out")
counters() { curl -s "http://127.0.0.1:$control_port/counters"; }

# Inside this mount namespace only, the system's trusted roots also hold the stand-in's authority.
system_bundle=$(curl-config --ca 2>/dev/null || echo /etc/ssl/certs/ca-certificates.crt)
cat "$system_bundle" "$work/ca.pem" >"$work/bundle.pem"
mount --bind "$work/bundle.pem" "$system_bundle" || fail "cannot trust the stand-in's authority"

use_private_home "$work"
mkdir -p "$work/bin"
# Both tools "installed", so that the main screen has its cards.
install -m 755 "$standin" "$work/bin/claude" && install -m 755 "$standin" "$work/bin/codex"
export PATH=$work/bin:$PATH
# The page's console goes to the client's standard output, kept for the failure report.
export CORVALET_WEBVIEW_CONSOLE=1
"$client" >"$work/client.out" 2>"$work/client.err" &
pid_client=$!

window=$(wait_for_client_window "$pid_client") || fail "no window titled Corvalet, or the client ended"

# The sign-in form takes the keyboard once the page has shown it. Until then keystrokes go
# nowhere, so the whole entry is repeated (replacing what the fields hold) until the main screen
# is there: it asks the service for the selected key's balance, which nothing before it does.
main_shown() { counters | grep -q '"GET /api/client/overview"'; }
for _ in $(seq 40); do
  xdotool windowfocus --sync "$window" 2>/dev/null
  xdotool key ctrl+a && xdotool type --delay 15 "$email" && xdotool key Tab ctrl+a &&
    xdotool type --delay 15 "$password" && xdotool key Return
  for _ in $(seq 30); do
    main_shown && break 2
    sleep 0.1
  done
  kill -0 "$pid_client" 2>/dev/null || fail "the client ended"
done
counters | grep -q '"POST /api/client/login"' || fail "the stand-in service saw no sign-in from the typed fields"
main_shown || fail "no main screen after signing in"
# The picture is taken once the window has settled: two pictures in a row alike, and not the
# plain background of a screen change.
mkdir -p "$artifacts"
for _ in $(seq 40); do
  sleep 0.5
  "$shot" "$window" "$work/a.png" || fail "no screenshot of the window"
  if [ -f "$work/b.png" ] && cmp -s "$work/a.png" "$work/b.png" && [ "$(stat -c %s "$work/a.png")" -gt 10000 ]; then break; fi
  mv "$work/a.png" "$work/b.png"
done
cp "$work/a.png" "$artifacts/window-main.png"
cp "$work/client.out" "$artifacts/window-console.txt"

echo "signed in by typing into the real window; main screen shown; picture in $artifacts/window-main.png"
echo "1 passed, 0 failed"
