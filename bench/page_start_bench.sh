#!/usr/bin/env bash
# Start-up of the client's page against a bare WebKitGTK window: for each program, the time from
# starting it to its page's first answered call to the host, over several runs, medians side by
# side. The bare window loads the very same page files, so the difference is what the client
# itself adds before its page can talk to it (its construction, the data folder, the shell).
#
# Goal: the client at most 1.3x the bare window (ratio of the medians).
#
# Usage: page_start_bench.sh CLIENT BARE_WEBVIEW MARK_LIBRARY DIST_FOLDER [RUNS]
# Runs under xvfb-run when there is no display.
set -uo pipefail
client=$1 bare=$2 mark=$3 dist=$4 runs=${5:-9}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$0" "$@"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One start of a program with a fresh home; prints the milliseconds to its first answered call.
run_once() {
  local home=$work/home-$RANDOM$RANDOM
  mkdir -p "$home/run" && chmod 700 "$home/run"
  rm -f "$work/mark"
  local start
  start=$(date +%s%N)
  env -u CLAUDE_CONFIG_DIR -u CODEX_HOME HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_RUNTIME_DIR="$home/run" LD_PRELOAD="$mark" CORVALET_BENCH_MARK="$work/mark" \
    timeout 60 "$@" >/dev/null 2>&1
  [ -s "$work/mark" ] || { echo "no answered call from $1" >&2; return 1; }
  echo $((($(cat "$work/mark") - start) / 1000000))
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

: >"$work/client.ms"
: >"$work/bare.ms"
# A first start of each warms the disk cache and is not counted.
run_once "$client" >/dev/null && run_once "$bare" "$dist" >/dev/null || exit 1
for _ in $(seq "$runs"); do
  run_once "$client" >>"$work/client.ms" || exit 1
  run_once "$bare" "$dist" >>"$work/bare.ms" || exit 1
done
c=$(median <"$work/client.ms")
b=$(median <"$work/bare.ms")
printf 'page start-up to the first answered call, median of %d runs\n' "$runs"
printf '  client %6d ms   (%s)\n' "$c" "$(tr '\n' ' ' <"$work/client.ms")"
printf '  bare   %6d ms   (%s)\n' "$b" "$(tr '\n' ' ' <"$work/bare.ms")"
awk -v c="$c" -v b="$b" 'BEGIN {printf "  ratio  %6.2f   (goal: at most 1.30)\n", c / b}'
