#!/usr/bin/env bash
# The .deb as a user gets it: built from this build folder with CPack, installed with apt-get
# (which resolves its dependencies), the terminal command `corvalet` on the PATH, the desktop entry
# and the AppStream metadata valid, the client started the way the menu starts it with its window
# grouped under the entry, and after removal nothing of the package left in /usr.
# Usage: deb_package_test.sh BUILD_DIR VERSION
# Installs into the system, so it needs root (or password-less sudo); otherwise it is skipped (77).
set -uo pipefail
build=$1
version=$2
# Its own virtual display, so that the window looked for can only be the one this test started.
if [ -z "${CORVALET_TEST_OWN_DISPLAY:-}" ]; then
  CORVALET_TEST_OWN_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1440x900x24" "$0" "$@"
fi

as_root=()
if [ "$(id -u)" != 0 ]; then
  sudo -n true 2>/dev/null || { echo "SKIP: installing a package needs root or password-less sudo"; exit 77; }
  as_root=(sudo -n)
fi
# Another run may be installing at the same moment: wait for the package lock instead of failing.
apt_get=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o DPkg::Lock::Timeout=300)

source "$(dirname "$0")/../support/client_window.sh"
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
chmod 755 "$work"  # apt reads the local package as its own unprivileged user
client=""
installed_by_us=0
cleanup() {
  if [ -n "$client" ]; then
    kill "$client" 2>/dev/null
    sleep 0.5
    kill -9 "$client" 2>/dev/null
  fi
  [ $installed_by_us = 1 ] && "${apt_get[@]}" purge corvalet >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# ---- Build the package ---------------------------------------------------------------------------
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 || fail "cpack: $(cat "$work/cpack.log")"
deb=$(ls "$work"/corvalet_"$version"_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no corvalet_${version}_*.deb: $(ls -R "$work")"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libgcrypt20; do
  [[ $depends == *"$lib "* || $depends == *"$lib," || $depends == *"$lib" ]] || fail "Depends lacks $lib: $depends"
done
[[ $(dpkg-deb -f "$deb" Recommends) == *fonts-noto-cjk* ]] || fail "no Chinese font recommended"

# ---- Install it ----------------------------------------------------------------------------------
# A package of the same version left from an earlier run would make apt keep it instead of ours.
if dpkg-query -W -f='${Status}' corvalet 2>/dev/null | grep -q 'install ok installed'; then
  "${apt_get[@]}" purge corvalet >/dev/null 2>&1 || fail "could not remove an earlier corvalet package"
fi
installed_by_us=1
"${apt_get[@]}" install --no-install-recommends "$deb" >"$work/install.log" 2>&1 || fail "apt-get install: $(cat "$work/install.log")"
dpkg-query -L corvalet >"$work/files" || fail "the package is not installed"

# ---- The terminal command --------------------------------------------------------------------------
[ "$(PATH=/usr/local/bin:/usr/bin:/bin command -v corvalet)" = /usr/bin/corvalet ] || fail "corvalet is not /usr/bin/corvalet on the PATH"
out=$(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" corvalet --version) || fail "corvalet --version failed"
[ "$out" = "Corvalet $version" ] || fail "corvalet --version printed '$out'"
# `corvalet doctor` is handed to corvalet-doctor beside corvalet-term: it must be installed and
# answer (0 or 1: nothing or something needs attention; 2 would be a doctor that did not start).
doctor_status=0
out=$(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" corvalet doctor --report 2>&1) || doctor_status=$?
[ "$doctor_status" -le 1 ] || fail "corvalet doctor --report ended with $doctor_status: $out"
grep -q "^版本：Corvalet $version" <<<"$out" || fail "corvalet doctor --report printed: $out"

# ---- Desktop entry and metadata --------------------------------------------------------------------
entry=/usr/share/applications/corvalet.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate"
appstreamcli validate --no-net /usr/share/metainfo/com.corvalet.Corvalet.metainfo.xml || fail "appstreamcli validate"
key() { sed -n "s/^$1=//p" "$entry" | head -n 1; }
icon=$(key Icon)
for size in 16x16 32x32 48x48 256x256; do
  [ -f "/usr/share/icons/hicolor/$size/apps/$icon.png" ] || fail "no $size icon named $icon"
done
[ -f "/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no scalable icon named $icon"
read -r -a command <<<"$(key Exec | sed 's/ *%[fFuUdDnNickvm]//g')"
program=${command[0]}
[ -x "$program" ] || fail "the entry's program $program is not installed"
# The client opens tools in a console through corvalet-term beside its own executable.
[ -x "$(dirname "$(readlink -f "$program")")/corvalet-term" ] || fail "corvalet-term is not beside $program"

# ---- The client, started as the menu starts it, with a private home ------------------------------
use_private_home "$work"
cd "$HOME" || fail "no home"
"${command[@]}" >"$work/client.out" 2>"$work/client.err" &
client=$!
window=$(wait_for_client_window $client) || fail "no window titled Corvalet from the installed client: $(cat "$work/client.err")"
[ "$(xdotool getwindowpid "$window")" = "$client" ] || fail "the window is not the installed client's"
wm_class=$(key StartupWMClass)
xdotool search --class "^${wm_class}\$" | grep -qx "$window" || fail "the window's class is not the entry's StartupWMClass $wm_class"
[ -d "$XDG_CONFIG_HOME/Corvalet" ] || fail "the client made no data folder in the private home"
kill $client
wait $client 2>/dev/null
client=""

# ---- Removal leaves nothing in /usr ----------------------------------------------------------------
"${apt_get[@]}" purge corvalet >"$work/purge.log" 2>&1 || fail "apt-get purge: $(cat "$work/purge.log")"
installed_by_us=0
! dpkg-query -W -f='${Status}' corvalet 2>/dev/null | grep -q 'install ok installed' || fail "still installed after purge"
while read -r path; do
  # Folders shared with other packages stay; every file and link of ours must be gone.
  if [ -L "$path" ] || [ -f "$path" ]; then fail "$path is left after removal"; fi
done <"$work/files"
# /usr/local is the administrator's, not the package's (a `cmake --install` may have put a build there).
left=$(find /usr -path /usr/local -prune -o \( -name '*corvalet*' -o -name 'com.corvalet.*' \) -print 2>/dev/null)
[ -z "$left" ] || fail "left in /usr: $left"

echo "installed $(basename "$deb"), window of the menu entry's program shown (class $wm_class), removed cleanly"
echo "1 passed, 0 failed"
