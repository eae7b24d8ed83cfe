#!/usr/bin/env bash
# CPU at rest: the real client window signed in on its main screen (the stand-in service on the
# build's line ports) beside a bare WebKitGTK window that shows the same page files on the same
# screen. Both run at the same time, so that the machine's load falls on both alike; the CPU time
# of each process tree (the program and its WebKit processes) is read from /proc over the same
# periods.
#
# The baseline: bare_webview with no back end and no network, answering each of the page's calls
# at once from a file of replies. The replies are recorded at the start of the run from the
# development host (the same application object as the client) signed in to the same stand-in
# service with the same account and key, so the bare page passes its splash screen and stays on
# the main screen with the same keys, balance, lines and announcements as the client's page. A
# baseline that answered every call with null would stay on the splash screen and be cheaper
# than the page's own work on the main screen, counting that work against the client.
#
# Goal: the client at most 1.2x the bare window.
#
# Run with: cmake --build build-rel --target rest_cpu_bench (see the README), or by hand:
#   rest_cpu_bench.sh CLIENT SIM BARE_WEBVIEW DEVHOST DIST_FOLDER LINE_PORT LINE_PORT LINE_PORT [PERIODS=5] [SECONDS=30]
# Runs as root in a private network and mount namespace (the stand-in takes the build's line
# ports, its authority is trusted as the system's there only), under xvfb-run without a display.
# With CORVALET_BENCH_SHOTS=FOLDER it also saves pictures of both windows there once they have
# settled (client.png, bare.png; needs the window tests' window_screenshot in the same build).
set -uo pipefail
client=$1 sim=$2 bare=$3 devhost=$4 dist=$5
ports=("$6" "$7" "$8")
periods=${9:-5} seconds=${10:-30}

if [ -z "${CORVALET_BENCH_NS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "a private network namespace needs root"; exit 77; }
  exec unshare --net --mount --propagation private env CORVALET_BENCH_NS=1 "$0" "$@"
fi
if [ -z "${DISPLAY:-}" ]; then
  ip link set lo up || exit 1
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$0" "$@"
fi

source "$(dirname "$0")/../tests/support/client_window.sh"
work=$(mktemp -d)
cleanup() {
  for p in ${pid_client:-} ${pid_bare:-} ${pid_devhost:-} ${pid_sim:-}; do kill "$p" 2>/dev/null; done
  sleep 0.5
  for p in ${pid_client:-} ${pid_bare:-}; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -n 20 "$work/client.err" 2>/dev/null; exit 1; }

control_port=18009
"$sim" --ports "${ports[0]},${ports[1]},${ports[2]},$control_port" --ca-out "$work/ca.pem" >"$work/sim.out" 2>"$work/sim.err" &
pid_sim=$!
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
[ -s "$work/sim.out" ] || fail "the stand-in service did not start"
read -r email password < <(python3 -c 'import json,sys; d=json.loads(sys.stdin.readline())["demo"]; print(d["email"], d["password"])' <"$work/sim.out")
counters() { curl -s "http://127.0.0.1:$control_port/counters"; }
system_bundle=$(curl-config --ca 2>/dev/null || echo /etc/ssl/certs/ca-certificates.crt)
cat "$system_bundle" "$work/ca.pem" >"$work/bundle.pem"
mount --bind "$work/bundle.pem" "$system_bundle" || fail "cannot trust the stand-in's authority"

overviews() {
  counters | python3 -c 'import json,sys; print(sum(l.get("GET /api/client/overview", 0) for l in json.load(sys.stdin)["lines"]))'
}

# The bare window's answers, from the development host in a home of its own, which then ends.
(
  use_private_home "$work/recorder"
  exec "$devhost" --listen 127.0.0.1:0 >"$work/devhost.out" 2>"$work/devhost.err"
) &
pid_devhost=$!
for _ in $(seq 100); do [ -s "$work/devhost.out" ] && break; sleep 0.1; done
read -r devhost_url devhost_token < <(python3 -c 'import json,sys; d=json.loads(sys.stdin.readline()); print(d["url"], d["token"])' <"$work/devhost.out") ||
  fail "the development host did not start"
python3 "$(dirname "$0")/record_answers.py" "$devhost_url" "$devhost_token" "$email" "$password" "$work/answers.tsv" ||
  fail "no answers recorded for the bare window"
kill "$pid_devhost" && wait "$pid_devhost" 2>/dev/null
pid_devhost=

use_private_home "$work"
overviews_before=$(overviews)
"$client" >"$work/client.out" 2>"$work/client.err" &
pid_client=$!
window=$(wait_for_client_window "$pid_client") || fail "no client window"
main_shown() { [ "$(overviews)" -gt "$overviews_before" ]; }
for _ in $(seq 40); do
  xdotool windowfocus --sync "$window" 2>/dev/null
  xdotool key ctrl+a && xdotool type --delay 15 "$email" && xdotool key Tab ctrl+a &&
    xdotool type --delay 15 "$password" && xdotool key Return
  for _ in $(seq 30); do main_shown && break 2; sleep 0.1; done
  kill -0 "$pid_client" 2>/dev/null || fail "the client ended"
done
main_shown || fail "no main screen after signing in"

# The bare window opens over the client's: the client's picture is taken before.
if [ -n "${CORVALET_BENCH_SHOTS:-}" ]; then
  shot=$(dirname "$bare")/../tests/window/window_screenshot
  mkdir -p "$CORVALET_BENCH_SHOTS"
  sleep 5
  "$shot" "$window" "$CORVALET_BENCH_SHOTS/client.png" || echo "no picture of the client (is window_screenshot built?)"
fi
"$bare" "$dist" "$work/answers.tsv" >/dev/null 2>"$work/bare.err" &
pid_bare=$!

# The process and every descendant, by /proc's children lists.
tree() {
  local all=("$1") i=0
  while [ $i -lt ${#all[@]} ]; do
    for t in /proc/${all[$i]}/task/*/children; do
      for c in $(cat "$t" 2>/dev/null); do all+=("$c"); done
    done
    i=$((i + 1))
  done
  echo "${all[@]}"
}
# The CPU ticks of the given processes, or of a process and its descendants.
ticks_of() {
  local sum=0
  for p in "$@"; do
    local f
    f=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null) || continue
    set -- $f
    sum=$((sum + ${12} + ${13}))
  done
  echo $sum
}
ticks() { ticks_of $(tree "$1"); }

sleep 15  # both settle: the client's start-up work and the page's first calls are over
if [ -n "${CORVALET_BENCH_SHOTS:-}" ]; then
  bare_window=$(xdotool search --onlyvisible --name '^bare$' | head -n 1)
  "$shot" "$bare_window" "$CORVALET_BENCH_SHOTS/bare.png" || echo "no picture of the bare window"
fi
grep -h "no recorded answer" "$work/bare.err" | sort -u
hz=$(getconf CLK_TCK)
echo "CPU at rest, ms per minute, $periods periods of $seconds s (load: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%8s %10s %10s %8s\n' period client bare ratio
: >"$work/ratios"
counters >"$work/counters.before"
cm0=$(ticks_of "$pid_client") bm0=$(ticks_of "$pid_bare") ct0=$(ticks "$pid_client") bt0=$(ticks "$pid_bare")
for n in $(seq "$periods"); do
  c0=$(ticks "$pid_client") b0=$(ticks "$pid_bare")
  sleep "$seconds"
  c1=$(ticks "$pid_client") b1=$(ticks "$pid_bare")
  c=$(( (c1 - c0) * 1000 * 60 / hz / seconds )) b=$(( (b1 - b0) * 1000 * 60 / hz / seconds ))
  r=$(awk -v c="$c" -v b="$b" 'BEGIN { printf "%.2f", b ? c / b : 0 }')
  echo "$c $b $r" >>"$work/ratios"
  printf '%8d %10d %10d %8s\n' "$n" "$c" "$b" "$r"
done
# Over the whole run (a tick is 10 ms, coarse against a short period): the window's own process
# (the client's back end lives there) apart from its WebKit processes.
cm1=$(ticks_of "$pid_client") bm1=$(ticks_of "$pid_bare") ct1=$(ticks "$pid_client") bt1=$(ticks "$pid_bare")
per_min() { echo $(( $1 * 1000 * 60 / hz / (periods * seconds) )); }
echo "whole run, ms per minute: client $(per_min $((ct1 - ct0))) (own process $(per_min $((cm1 - cm0))), WebKit $(per_min $((ct1 - ct0 - cm1 + cm0)))), bare $(per_min $((bt1 - bt0))) (own process $(per_min $((bm1 - bm0))), WebKit $(per_min $((bt1 - bt0 - bm1 + bm0)))); ratio $(awk -v c=$((ct1 - ct0)) -v b=$((bt1 - bt0)) 'BEGIN { printf "%.2f", b ? c / b : 0 }')"
# What the client asked the stand-in service while at rest, per minute.
counters >"$work/counters.after"
python3 - "$work/counters.before" "$work/counters.after" "$((periods * seconds))" <<'EOF'
import json, sys
def total(path):
    sums = {}
    for line in json.load(open(path))["lines"]:
        for name, n in line.items():
            sums[name] = sums.get(name, 0) + n
    return sums
before, after, seconds = total(sys.argv[1]), total(sys.argv[2]), int(sys.argv[3])
asked = {name: n - before.get(name, 0) for name, n in after.items() if n != before.get(name, 0)}
print("requests to the service per minute: " +
      ", ".join(f"{name} {n * 60 / seconds:.1f}" for name, n in sorted(asked.items())))
EOF
sort -n -k1 "$work/ratios" | awk '{c[NR]=$1} END {printf "median client %d ms/min\n", c[int((NR+1)/2)]}'
sort -n -k2 "$work/ratios" | awk '{b[NR]=$2} END {printf "median bare   %d ms/min\n", b[int((NR+1)/2)]}'
sort -n -k3 "$work/ratios" | awk '{r[NR]=$3} END {printf "median ratio  %.2f (spread %.2f to %.2f; goal: at most 1.20)\n", r[int((NR+1)/2)], r[1], r[NR]}'
