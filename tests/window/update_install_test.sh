#!/usr/bin/env bash
# The client's update on Linux, end to end in the real window: the installed package's client
# (1.0.8) against the stand-in service, which publishes 1.0.10 as a signed Linux manifest with a
# package behind it. The launch-time question appears; "现在更新" downloads, checks and installs
# the package through pkexec, and the new client starts. pkexec is a stand-in that records its
# arguments and, as the administrator would after the password, runs the command (we are root),
# so the real apt-get installs the real package and dpkg reports its version. Rows before that:
# the password prompt cancelled (126), authorisation refused (127) and no pkexec at all, each
# with the exact command in the client's message and the downloaded package kept; and the
# build's own program, not run from the package, which is only told where the package lies.
# Pictures of the question, the notice and the failures in both themes are kept.
#
# Usage: update_install_test.sh CLIENT SIM SCREENSHOT_TOOL UPDATE_KEY ARTIFACT_DIR LINE_PORT LINE_PORT LINE_PORT
#
# Runs in a private network and mount namespace (see page_signin_test.sh). The machine's /usr and
# /var are overlays there whose changes land in the test's folder, so that installing and
# upgrading the package (dpkg's database included) leaves the machine as it was.
set -uo pipefail
client=$1 sim=$2 shot=$3 key=$4 artifacts=$5
ports=("$6" "$7" "$8")

if [ -z "${CORVALET_UPDATE_TEST_NS:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP: a private namespace and the package tools need root"
    exit 77
  fi
  command -v dpkg-deb >/dev/null && command -v apt-get >/dev/null || { echo "SKIP: no package tools"; exit 77; }
  exec unshare --net --mount --propagation private env CORVALET_UPDATE_TEST_NS=1 "$0" "$@"
fi
if [ -z "${DISPLAY:-}" ]; then
  ip link set lo up || { echo "FAIL: no loopback in the namespace"; exit 1; }
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$0" "$@"
fi

source "$(dirname "$0")/../support/client_window.sh"
work=$(mktemp -d)
fail() {
  echo "FAIL: $*"
  for f in "$work"/client-*.err; do [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }; done
  echo "--- stand-in log"; tail -n 20 "$work/sim.err" 2>/dev/null
  exit 1
}
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

for d in usr var; do
  mkdir -p "$work/overlay/$d/upper" "$work/overlay/$d/work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$work/overlay/$d/upper,workdir=$work/overlay/$d/work" "/$d" ||
    fail "cannot lay an overlay over /$d"
done

installed_version() { dpkg-query -W -f='${Version}' corvalet 2>/dev/null; }

# The client's package of a version: the client itself where the real package puts it.
make_package() {
  local version=$1 root=$work/package-$1
  mkdir -p "$root/DEBIAN" "$root/usr/lib/corvalet"
  printf 'Package: corvalet\nVersion: %s\nArchitecture: %s\nMaintainer: Corvalet tests <tests@corvalet.test>\nDescription: the client, for its update test\n' \
    "$version" "$(dpkg --print-architecture)" >"$root/DEBIAN/control"
  install -m 755 "$client" "$root/usr/lib/corvalet/corvalet"
  dpkg-deb --root-owner-group -Znone -b "$root" "$work/corvalet_$version.deb" >/dev/null || fail "cannot build the $version package"
}
make_package 1.0.8
make_package 1.0.10
dpkg -i "$work/corvalet_1.0.8.deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "cannot install 1.0.8"; }
[ "$(installed_version)" = 1.0.8 ] || fail "dpkg does not report 1.0.8 after its install"

control_port=18019
"$sim" --ports "${ports[0]},${ports[1]},${ports[2]},$control_port" --ca-out "$work/ca.pem" --update-key "$key" \
  >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
[ -s "$work/sim.out" ] || fail "the stand-in service did not start"
control() { curl -s -X "$1" "http://127.0.0.1:$control_port$2" -H 'Content-Type: application/json' ${3:+--data "$3"}; }
control POST /update/release "{\"version\":\"1.0.10\",\"deb_file\":\"$work/corvalet_1.0.10.deb\",\"notes\":\"- 修复 A\\n- 新增 B\"}" \
  | grep -q deb_sha256 || fail "the stand-in did not publish the update"

system_bundle=$(curl-config --ca 2>/dev/null || echo /etc/ssl/certs/ca-certificates.crt)
cat "$system_bundle" "$work/ca.pem" >"$work/bundle.pem"
mount --bind "$work/bundle.pem" "$system_bundle" || fail "cannot trust the stand-in's authority"

use_private_home "$work"
deb_kept=$XDG_CONFIG_HOME/Corvalet/updates/Corvalet-1.0.10.deb
command_line="sudo apt-get install -y '$deb_kept'"

# The stand-in pkexec: its arguments (NUL-separated), then the answer in pkexec-exit, or the
# command itself as the administrator's process.
mkdir -p "$work/bin"
cat >"$work/bin/pkexec" <<'SH'
#!/bin/sh
printf '%s\0' "$@" > "$UPDATE_TEST_DIR/pkexec.args"
if [ -f "$UPDATE_TEST_DIR/pkexec-exit" ]; then exit "$(cat "$UPDATE_TEST_DIR/pkexec-exit")"; fi
exec "$@"
SH
chmod 755 "$work/bin/pkexec"
export UPDATE_TEST_DIR=$work
system_path=$PATH
root_window=$(xwininfo -root | awk '/Window id:/ {print $4}')

wait_for_window() { # name, pid → window id
  local w
  for _ in $(seq 400); do
    w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1)
    [ -n "$w" ] && { echo "$w"; return 0; }
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# A picture of the whole screen (the dialog over the window) once two in a row are alike.
picture() {
  mkdir -p "$artifacts"
  rm -f "$work/a.png" "$work/b.png"
  for _ in $(seq 30); do
    sleep 0.4
    "$shot" "$root_window" "$work/a.png" || fail "no screenshot"
    if [ -f "$work/b.png" ] && cmp -s "$work/a.png" "$work/b.png"; then break; fi
    mv "$work/a.png" "$work/b.png"
  done
  cp "$work/a.png" "$artifacts/$1.png"
}
answer_update_now() { # the question's window: its first button, "现在更新", has the focus
  xdotool windowfocus --sync "$1" 2>/dev/null
  xdotool key --window "$1" Return
}

run=0
start_client() { # theme, PATH
  run=$((run + 1))
  GTK_THEME=$1 PATH=$2 /usr/lib/corvalet/corvalet >"$work/client-$run.out" 2>"$work/client-$run.err" &
  pid=$!
  pids+=("$pid")
  wait_for_client_window "$pid" >/dev/null || fail "run $run: no client window"
}

# --- The refusals: the password prompt cancelled, authorisation refused, no pkexec.
for row in "126 Adwaita:dark cancelled 已取消管理员授权，更新没有安装。安装包已保存，也可以在终端里运行：" \
           "127 Adwaita refused 没有获得管理员授权，更新没有安装。安装包已保存，可以在终端里运行：" \
           "missing Adwaita:dark missing 没有找到_pkexec，无法以管理员身份安装更新。安装包已保存，请在终端里运行："; do
  read -r code theme name message <<<"$row"
  message=${message//_/ }
  shade=light
  [ "$theme" = Adwaita:dark ] && shade=dark
  rm -f "$work/pkexec.args"
  if [ "$code" = missing ]; then
    rm -f "$work/pkexec-exit"
    start_client "$theme" "$system_path"
  else
    echo "$code" >"$work/pkexec-exit"
    start_client "$theme" "$work/bin:$system_path"
  fi
  question=$(wait_for_window '^发现新版本$' "$pid") || fail "$name: no launch-time question"
  # The page behind the question has loaded before the picture is taken.
  sleep 2
  [ "$name" = missing ] || picture "update-question-$shade"
  answer_update_now "$question"
  failure=$(wait_for_window '^更新失败$' "$pid") || fail "$name: no failure dialog after answering 现在更新"
  picture "update-failed-$name-$shade"
  grep -qF "启动时更新：安装失败：$message" "$work/client-$run.err" || fail "$name: the log lacks \"$message\""
  grep -qxF "$command_line" "$work/client-$run.err" || fail "$name: the log lacks the command $command_line"
  [ -f "$deb_kept" ] || fail "$name: the downloaded package was not kept"
  if [ "$code" = missing ]; then
    [ ! -e "$work/pkexec.args" ] || fail "missing: a pkexec ran"
  else
    [ -s "$work/pkexec.args" ] || fail "$name: pkexec was not asked"
  fi
  [ "$(installed_version)" = 1.0.8 ] || fail "$name: the installed version changed"
  xdotool windowfocus --sync "$failure" 2>/dev/null
  xdotool key --window "$failure" Return
  sleep 0.5
  kill -0 "$pid" 2>/dev/null || fail "$name: the client ended"
  kill "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  echo "ok: $name: message with the command, package kept, still 1.0.8"
done
downloads=$(control GET /counters | python3 -c 'import json,sys; print(sum(l.get("GET /client/{file}", 0) for l in json.load(sys.stdin)["lines"]))')
[ "$downloads" = 1 ] || fail "the package was downloaded $downloads times, not once"
windows_manifest=$(control GET /counters | python3 -c 'import json,sys; print(sum(l.get("GET /client/latest.json", 0) for l in json.load(sys.stdin)["lines"]))')
[ "$windows_manifest" = 0 ] || fail "the Linux client read the Windows manifest"

# --- A client run from elsewhere (the build's own program) cannot install the package: its
# question only tells where the package lies, and closing it postpones the version.
for theme in Adwaita:dark Adwaita; do
  shade=light
  [ "$theme" = Adwaita:dark ] && shade=dark
  rm -f "$XDG_CONFIG_HOME/Corvalet/update-skipped.json"
  run=$((run + 1))
  GTK_THEME=$theme PATH=$work/bin:$system_path "$client" >"$work/client-$run.out" 2>"$work/client-$run.err" &
  pid=$!
  pids+=("$pid")
  wait_for_client_window "$pid" >/dev/null || fail "not from the package: no client window"
  notice=$(wait_for_window '^发现新版本$' "$pid") || fail "not from the package: no launch-time notice"
  sleep 2
  picture "update-notice-not-from-package-$shade"
  xdotool windowfocus --sync "$notice" 2>/dev/null
  xdotool key --window "$notice" Escape
  for _ in $(seq 50); do [ -f "$XDG_CONFIG_HOME/Corvalet/update-skipped.json" ] && break; sleep 0.1; done
  grep -q '1.0.10' "$XDG_CONFIG_HOME/Corvalet/update-skipped.json" 2>/dev/null || fail "not from the package: the version was not postponed"
  kill "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
done
[ ! -e "$work/pkexec.args" ] || fail "not from the package: pkexec was asked"
[ "$(control GET /counters | python3 -c 'import json,sys; print(sum(l.get("GET /client/{file}", 0) for l in json.load(sys.stdin)["lines"]))')" = 1 ] ||
  fail "not from the package: something was downloaded"
echo "ok: not from the package: where to get it, nothing downloaded, nothing installed"
rm -f "$XDG_CONFIG_HOME/Corvalet/update-skipped.json"

# --- The install: pkexec runs the command, the package is upgraded, the new client starts.
rm -f "$work/pkexec-exit" "$work/pkexec.args"
start_client Adwaita "$work/bin:$system_path"
old=$pid
question=$(wait_for_window '^发现新版本$' "$old") || fail "install: no launch-time question"
answer_update_now "$question"
for _ in $(seq 600); do kill -0 "$old" 2>/dev/null || break; sleep 0.1; done
kill -0 "$old" 2>/dev/null && fail "the client did not end after the install"
wait "$old"
[ "$(installed_version)" = 1.0.10 ] || fail "dpkg reports $(installed_version), not 1.0.10"
python3 - "$work/pkexec.args" "$old" <<'PY' || fail "pkexec was not given the fixed script with the client's id and descriptor"
import sys
args = open(sys.argv[1], 'rb').read().split(b'\0')[:-1]
assert [a.decode() for a in args[:2]] == ['/bin/sh', '-c'], args[:2]
assert args[3] == b'corvalet-update' and args[4].decode() == sys.argv[2] and args[5].isdigit(), args[3:]
PY
new=""
for _ in $(seq 300); do
  for w in $(xdotool search --onlyvisible --name '^Corvalet$' 2>/dev/null); do
    p=$(xdotool getwindowpid "$w" 2>/dev/null)
    [ -n "$p" ] && [ "$p" != "$old" ] && new=$p && break 2
  done
  sleep 0.1
done
[ -n "$new" ] || fail "the new client did not start"
pids+=("$new")
[ "$(readlink "/proc/$new/exe")" = /usr/lib/corvalet/corvalet ] || fail "the started client is $(readlink "/proc/$new/exe")"
echo "ok: install: dpkg reports 1.0.10, the new client (pid $new) runs from /usr/lib/corvalet"
echo "5 passed, 0 failed"
