#!/usr/bin/env bash
# The Windows setup program under Wine, each case in a private Wine prefix.
#   install_upgrade           without options a setup window; install with the self-update's
#                             command line into a PATH that holds a folder with Chinese
#                             characters; `corvalet --version` from a new cmd; the next version
#                             over it (closing the running client, starting it again); then the
#                             older setup refuses the downgrade
#   uninstall_after_takeover  install, take Claude Code over, uninstall silently: settings.json is
#                             back byte for byte, PATH as before, program folder gone, data kept
#   self_update_handoff       the installed client, driven through its page's calls, finds the next
#                             version on the stand-in service, downloads and checks it, starts it
#                             and quits; the setup installs it and starts the client again
# The installed client is the real one, on the test WebView2 runtime (RUNTIME_DLL), which holds its
# window open and notes each start and normal end of the client with its process id.
# Usage: windows_setup_test.sh CASE SETUP NEXT_SETUP VERSION NEXT_VERSION TAKEOVER_FIXTURE RUNTIME_DLL
#          [SIM UPDATE_KEY CA_FILE LINE_PORT LINE_PORT LINE_PORT]   (self_update_handoff)
set -uo pipefail
case=$1
setup=$2
next_setup=$3
version=$4
next_version=$5
fixture=$6
runtime_dll=$7
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "FAIL: $*"; exit 1; }
command -v wine >/dev/null || { echo "SKIP: no wine"; exit 77; }
# The self-update reaches the service on the build's lines, fixed loopback ports: the stand-in
# takes them in a private network namespace, where nothing else on the machine sees them. Its Wine
# server is started in there too (Wine makes its sockets in the server).
if [ "$case" = self_update_handoff ] && [ -z "${CORVALET_TEST_OWN_NETWORK:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "SKIP: a private network namespace needs root"; exit 77; }
  unshare --net true 2>/dev/null || { echo "SKIP: this machine allows no private network namespace"; exit 77; }
  exec unshare --net env CORVALET_TEST_OWN_NETWORK=1 "$0" "$@"
fi
[ -n "${CORVALET_TEST_OWN_NETWORK:-}" ] && [ -z "${CORVALET_TEST_OWN_DISPLAY:-}" ] && { ip link set lo up || fail "no loopback"; }
# The client's window needs a display; a virtual one of its own.
if [ -z "${CORVALET_TEST_OWN_DISPLAY:-}" ]; then
  CORVALET_TEST_OWN_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi
export WINEDEBUG=-all LC_ALL=C.UTF-8
work=$(mktemp -d)
export WINEPREFIX=$work/prefix
cleanup() {
  # Ends what runs in this test's own prefix (the relaunched client), then its server.
  wineserver -k >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# ---- A private prefix ------------------------------------------------------------------------------
# Making a prefix takes Wine well over a minute, so a prepared one is cloned: the Windows folder
# (large, never written by these tests) as hard links, everything else as a copy.
template=${CORVALET_WINE_TEMPLATE:-$HOME/.wine}
if [ -f "$template/system.reg" ] && [ -f "$template/.update-timestamp" ]; then
  mkdir -p "$WINEPREFIX/drive_c"
  for entry in "$template"/.update-timestamp "$template"/*.reg "$template"/dosdevices; do
    cp -a "$entry" "$WINEPREFIX/"
  done
  for entry in "$template"/drive_c/*; do
    if [ "$(basename "$entry")" = windows ]; then
      cp -al "$entry" "$WINEPREFIX/drive_c/"
      # Files directly in the Windows folder (win.ini and the like) may be rewritten in place.
      find "$entry" -maxdepth 1 -type f -exec cp --remove-destination {} "$WINEPREFIX/drive_c/windows/" \;
    else
      cp -a "$entry" "$WINEPREFIX/drive_c/"
    fi
  done
else
  wineboot -i >/dev/null 2>&1 || fail "wineboot"
fi
# One server for the whole test, so that each program does not pay Wine's start-up.
wineserver -p
user=$(ls "$WINEPREFIX/drive_c/users" | grep -vx Public | head -n 1)
profile=$WINEPREFIX/drive_c/users/$user
win_profile="C:\\users\\$user"
# Nothing of an earlier Corvalet in the clone.
rm -rf "$profile/AppData/Local/Programs/Corvalet" "$profile/AppData/Roaming/Corvalet" "$profile/.claude" "$profile/.codex" \
  "$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Corvalet.lnk"
wine reg delete 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvalet' /f >/dev/null 2>&1

program=$profile/AppData/Local/Programs/Corvalet
win_bin="$win_profile\\AppData\\Local\\Programs\\Corvalet\\bin"
data=$profile/AppData/Roaming/Corvalet
shortcut="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Corvalet.lnk"
# The runtime in a fixed runtime folder of its own, seen by every client the setup programs start.
runtime=$work/runtime
mkdir -p "$runtime/EBWebView/x64"
cp "$runtime_dll" "$runtime/EBWebView/x64/EmbeddedBrowserWebView.dll"
runtime_log=$work/runtime.log
: >"$runtime_log"
export WEBVIEW2_BROWSER_EXECUTABLE_FOLDER CORVALET_TEST_RUNTIME_LOG CORVALET_TEST_RUNTIME_HOLD=1 CORVALET_TEST_NO_DIALOGS=1
WEBVIEW2_BROWSER_EXECUTABLE_FOLDER="Z:$(echo "$runtime" | tr / '\\')"
CORVALET_TEST_RUNTIME_LOG="Z:$(echo "$runtime_log" | tr / '\\')"
# The client's starts and ends, one "started PID" or "ended PID" line each.
starts=$work/starts.log
client_lines() { sed -n 's/^client-\(started\|ended\) /\1 /p' "$runtime_log" >"$starts"; }
# Waits until the client has started or ended N times in all, the last one being WORD.
wait_for_line() {
  for _ in $(seq 300); do
    client_lines
    [ "$(wc -l <"$starts")" -ge "$1" ] && [ "$(sed -n "${1}p" "$starts" | cut -d' ' -f1)" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

# A user PATH with a folder of Chinese characters and an unexpanded reference.
old_path="C:\\工具\\中文 目录;%USERPROFILE%\\go\\bin"
wine reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d "$old_path" /f >/dev/null 2>&1 || fail "reg add Path"

# The values of a key of this prefix's registry, exported to a file (the console would turn
# Chinese text into "?"); `value NAME VALUE` prints one of them as TYPE:TEXT.
export_key() {
  rm -f "$work/$1.reg"
  wine reg export "HKCU\\$2" "Z:$(echo "$work/$1.reg" | tr / '\\')" /y >/dev/null 2>&1
  python3 "$here/wine_reg.py" "$work/$1.reg" >"$work/$1.values"
}
value() { grep -i -m1 "^$2=" "$work/$1.values" | cut -d= -f2-; }
uninstall_key='Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvalet'

self_update_line=(/SILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /CVRELAUNCH=1)

check_installed() {
  local want_version=$1
  for f in corvalet.exe corvalet-term.exe bin/corvalet.exe uninstall.exe; do
    [ -f "$program/$f" ] || fail "$f is not in the program folder"
  done
  cmp -s "$program/corvalet-term.exe" "$program/bin/corvalet.exe" || fail "bin\\corvalet.exe is not corvalet-term"
  [ -f "$shortcut" ] || fail "no Start-menu shortcut"
  export_key uninstall "$uninstall_key"
  [ "$(value uninstall DisplayVersion)" = "sz:$want_version" ] || fail "uninstall key version: $(value uninstall DisplayVersion)"
  [ "$(value uninstall DisplayName)" = "sz:Corvalet" ] || fail "uninstall key name: $(value uninstall DisplayName)"
  [ "$(value uninstall Publisher)" = "sz:Corvalet" ] || fail "uninstall key publisher: $(value uninstall Publisher)"
  [[ $(value uninstall UninstallString) == *'uninstall.exe"' ]] || fail "uninstall command: $(value uninstall UninstallString)"
  [[ $(value uninstall EstimatedSize) =~ ^dword:[1-9] ]] || fail "uninstall key size: $(value uninstall EstimatedSize)"
  # One entry for the terminal command after the existing ones, the value still REG_EXPAND_SZ.
  export_key environment Environment
  [ "$(value environment Path)" = "expand_sz:$old_path;$win_bin" ] || fail "user PATH is $(value environment Path)"
}

# The program folder goes last in the uninstaller, which runs as a copy of itself outside it.
wait_until_gone() {
  for _ in $(seq 600); do
    [ -e "$1" ] || return 0
    sleep 0.1
  done
  return 1
}

# A Windows program (PE) whose version resource names the product and the given version.
has_version_info() {
  python3 - "$1" "$2" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
pe = int.from_bytes(data[0x3C:0x40], "little")
utf16 = lambda text: text.encode("utf-16-le")
ok = data[:2] == b"MZ" and data[pe:pe + 4] == b"PE\0\0"
for key, value in (("ProductName", "Corvalet"), ("ProductVersion", sys.argv[2]), ("FileVersion", sys.argv[2])):
    at = data.find(utf16(key + "\0"))
    ok = ok and at >= 0 and utf16(value + "\0") in data[at:at + 200]
sys.exit(0 if ok else 1)
PY
}

case $case in
install_upgrade)
  has_version_info "$setup" "$version" || fail "$setup has no version information of Corvalet $version"
  has_version_info "$next_setup" "$next_version" || fail "$next_setup has no version information of Corvalet $next_version"
  # Without options it is an ordinary installer: its window opens and nothing is installed yet.
  wine "$setup" >/dev/null 2>&1 &
  interactive=$!
  shown=""
  for _ in $(seq 300); do
    shown=$(xdotool search --onlyvisible --name "^Corvalet $version" 2>/dev/null | head -n 1)
    [ -n "$shown" ] && break
    sleep 0.1
  done
  kill $interactive 2>/dev/null
  wait $interactive 2>/dev/null
  [ -n "$shown" ] || fail "the setup without options showed no window"
  [ ! -e "$program" ] || fail "the setup without options installed before being asked"

  # Data of an earlier use of the client; an upgrade must not touch it.
  mkdir -p "$data"
  printf '{"current": {"claude-code": "official"}, "备注": "保留"}\n' >"$data/state.json"
  # The running client writes its terminal bridge's address (cli-endpoint.dat) anew at each start;
  # everything else in the folder is the user's and stays byte for byte.
  data_files() { (cd "$data" && find . -type f ! -name cli-endpoint.dat -exec sha256sum {} + | sort); }
  data_before=$(data_files)

  wine "$setup" "${self_update_line[@]}" || fail "silent install ended with $?"
  check_installed "$version"
  out=$(wine cmd /c corvalet --version 2>&1 | tr -d '\r')
  [ "$out" = "Corvalet $version" ] || fail "corvalet --version in a new cmd printed '$out'"
  wait_for_line 1 started || fail "the client was not started after the install: $(cat "$starts")"

  # A silent setup without /CLOSEAPPLICATIONS does not close the running client: it fails clearly.
  wine "$next_setup" /SILENT /SUPPRESSMSGBOXES
  status=$?
  [ $status = 4 ] || fail "a silent setup over the running client ended with $status, not 4"
  check_installed "$version"

  # The next version, as the self-update starts it while the relaunched client still runs.
  wine "$next_setup" "${self_update_line[@]}" || fail "upgrade ended with $?"
  check_installed "$next_version"
  wait_for_line 3 started || fail "the client was not closed and started again: $(cat "$starts")"
  [ "$(sed -n 2p "$starts")" = "ended $(sed -n 1p "$starts" | cut -d' ' -f2)" ] || fail "the first client did not end: $(cat "$starts")"
  [ "$(data_files)" = "$data_before" ] || fail "the upgrade changed the data folder: $(data_files)"

  # The older setup over the newer installation: refused when silent, nothing changed.
  wine "$setup" /SILENT /SUPPRESSMSGBOXES
  status=$?
  [ $status = 3 ] || fail "a silent downgrade ended with $status, not 3"
  check_installed "$next_version"
  echo "installed $version, upgraded to $next_version in place closing and restarting the client, downgrade refused"
  ;;

self_update_handoff)
  sim=$8 update_key=$9 ca_file=${10}
  wine "$setup" /SILENT || fail "silent install ended with $?"
  check_installed "$version"
  # The client built for this test trusts the stand-in's authority from a fixed file (CA_FILE) and
  # checks the manifest against the public half of UPDATE_KEY.
  control_port=18019
  "$sim" --ports "${11},${12},${13},$control_port" --ca-out "$ca_file" --update-key "$update_key" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  trap 'kill $sim_pid 2>/dev/null; rm -f "$ca_file"; cleanup' EXIT
  for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
  [ -s "$work/sim.out" ] || fail "the stand-in service did not start: $(cat "$work/sim.err")"
  control=http://127.0.0.1:$control_port
  curl -sf -X POST "$control/update/release" \
    -d "{\"version\": \"$next_version\", \"notes\": \"修复了一些问题\", \"file\": \"$next_setup\"}" >/dev/null ||
    fail "the stand-in service took no release"
  # The user chose "later" when a launch offered this version: the client does not ask at launch,
  # and the update goes through the settings page, as the page's calls below.
  mkdir -p "$data"
  printf '{"version":"%s"}' "$next_version" >"$data/update-skipped.json"
  printf '[["CheckUpdate"], ["DownloadAndApplyUpdate"], ["QuitForUpdate"]]' >"$work/calls.json"
  CORVALET_TEST_RUNTIME_CALLS="Z:$(echo "$work/calls.json" | tr / '\\')" wine "$program/corvalet.exe" >/dev/null 2>&1 &

  # The client that took the calls ends, and the setup it started brings up a new one.
  wait_for_line 2 ended || fail "the client did not quit for the update: $(cat "$runtime_log")"
  first=$(sed -n 1p "$starts" | cut -d' ' -f2)
  [ "$(sed -n 2p "$starts")" = "ended $first" ] || fail "the first client did not end: $(cat "$starts")"
  wait_for_line 3 started || fail "no client was started after the update: $(cat "$runtime_log")"
  relaunched=$(sed -n 3p "$starts" | cut -d' ' -f2)
  [ "$relaunched" != "$first" ] || fail "the relaunched client has the first one's process id"

  reply() { sed -n "s/^reply $1 //p" "$runtime_log"; }
  python3 - "$(reply CheckUpdate)" "$(reply DownloadAndApplyUpdate)" "$next_version" <<'PY' || fail "the page's calls: $(grep -E '^(call|reply) ' "$runtime_log")"
import json, sys
check, download, version = json.loads(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3]
assert check == {"result": {"available": True, "version": version, "changelog": "修复了一些问题"}}, check
assert download == {"result": {"success": True, "version": version}}, download
PY
  grep -q '^call QuitForUpdate$' "$runtime_log" || fail "QuitForUpdate was not called"
  ! reply QuitForUpdate | grep -q '"error"' || fail "QuitForUpdate failed: $(reply QuitForUpdate)"
  # The setup program came from the stand-in and is the one it published.
  curl -s "$control/counters" | grep -q "\"GET /client/{file}\":1" || fail "no single download: $(curl -s "$control/counters")"
  cmp -s "$data/updates/$(basename "$next_setup")" "$next_setup" || fail "the downloaded setup is not the published one: $(ls "$data/updates")"

  # The setup of the next version did the work: its version is installed, and the client it
  # started is the installed program (the relaunched binary itself is this build's, so its own
  # version still reads $version).
  check_installed "$next_version"
  programs=$(sed -n 's/^client-program //p' "$runtime_log" | tr -d '\r')
  want="$win_profile\\AppData\\Local\\Programs\\Corvalet\\corvalet.exe"
  [ "$(echo "$programs" | sort -u)" = "$want" ] || fail "the clients ran from $programs, not $want"
  [ "$(grep -c '^call ' "$runtime_log")" = 3 ] || fail "the relaunched client repeated the calls: $(grep '^call ' "$runtime_log")"
  echo "the client downloaded and checked $next_version, started its setup and quit; the setup installed it and started the client again"
  ;;

uninstall_after_takeover)
  mkdir -p "$profile/.claude"
  printf '{\n    "model" : "opus",\t"备注": "我的设置",\n  "env": {"FOO": "中文"}\n}\n' >"$profile/.claude/settings.json"
  cp "$profile/.claude/settings.json" "$work/settings.before"

  wine "$setup" /SILENT || fail "silent install ended with $?"
  check_installed "$version"
  wine "$fixture" "cv-0123456789abcdef0123456789abcdef" || fail "the takeover fixture failed"
  ! cmp -s "$profile/.claude/settings.json" "$work/settings.before" || fail "the takeover did not change settings.json"

  wine "$program/uninstall.exe" /SILENT || fail "the uninstaller ended with $?"
  wait_until_gone "$program" || fail "the program folder is left: $(ls -R "$program")"
  cmp "$profile/.claude/settings.json" "$work/settings.before" || fail "settings.json is not as before the takeover"
  export_key environment Environment
  [ "$(value environment Path)" = "expand_sz:$old_path" ] || fail "user PATH after uninstall is $(value environment Path)"
  [ ! -e "$shortcut" ] || fail "the Start-menu shortcut is left"
  export_key uninstall "$uninstall_key"
  [ -z "$(value uninstall DisplayName)" ] || fail "the uninstall key is left"
  [ -d "$data" ] || fail "the data folder was removed"
  echo "uninstall put settings.json back byte for byte, took bin off the PATH and kept the data folder"
  ;;
*)
  fail "unknown case $case"
  ;;
esac
echo "1 passed, 0 failed"
