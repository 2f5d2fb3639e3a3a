#!/usr/bin/env bash
# The packages as a user gets them. scripts/package.sh builds the .zip and the .deb; the .zip is
# unpacked into "C:\Program Files" of a private Wine prefix, install.cmd registers both DLLs,
# the script and C++ samples run from there against the indicator simulator on COM12,
# uninstall.cmd removes the registration; the same for the user alone (install.cmd /user);
# the C++ sample and regfree_check (a single-threaded client) run without registration through
# the side-by-side manifests; install.cmd once more in a 32-bit prefix; the .deb is unpacked with dpkg-deb and its vxsim, vxctl, headers
# and library are used from there.
# Ends with "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
out=$root/build/packages
port=12
sim=

. "$root/tests/wine/harness.sh"
harness_init "$root/build/packages-test"
link=$run/com$port

# The logs of cmd and the samples end their lines with CR LF.
log_tail() {
  tr -d '\r' <"$1" | grep -v '^$' | tail -15 | sed 's/^/    /'
}

# A fresh simulator, so that no test sees another's records: weight +0001250 kg, stable and
# gross on, the other flags off.
restart_sim() { fresh_sim --status 0x3B --weight "+0001250 kg"; }

# Lines every sample prints against a fresh simulator, then "sample done".
sample_lines=(
  'weight: .*\+0001250 kg'
  'flags: stable=1 zero=0 tare=0 gross=1 hold=0 low=0 high=0'
  'tare: D01KT<0d><0a>'
  'after tare: tare=1 gross=0'
  'select: D01HE00003<0d><0a>'
  'batching after download: final=1500 preliminary=1400'
  'setting 11: result code -6'
)

# sample_ok LOG EXTRA...: the sample's output has the lines above and EXTRA, it ended with
# "sample done", and the simulator saw the tare key and both downloads.
sample_ok() {
  local log=$1 line text
  shift
  text=$(tr -d '\r' <"$log")
  for line in "${sample_lines[@]}" "$@"; do
    grep -qi -e "^$line" <<<"$text" || { echo "missing: $line"; return 1; }
  done
  [ "$(tail -n 1 <<<"$text")" = "sample done" ] || { echo "no 'sample done' last"; return 1; }
  for frame in 'D01KT<CR><LF>' 'D01HA' 'D01SF'; do
    grep -q "frame $frame" "$logs/vxsim.log" || { echo "simulator saw no $frame"; return 1; }
  done
}

# wine_sample NAME EXPECT(ok|fail) PROGRAM ARGS...: runs a sample under Wine against a fresh
# simulator; "fail" wants exit 1 and no "sample done". PROGRAM is the loader and the program,
# split at spaces.
wine_sample() {
  local name=$1 expect=$2 status launch=$3
  shift 3
  restart_sim || return 1
  (cd "$wdir" && timeout 120 $launch "$@") >"$logs/$name.log" 2>&1
  status=$?
  if [ "$expect" = ok ]; then
    [ $status -eq 0 ] && sample_ok "$logs/$name.log" "${extra[@]}" >>"$logs/$name.log" 2>&1
  else
    [ $status -eq 1 ] && ! grep -q "sample done" "$logs/$name.log"
  fi
  record "$name" $?
}

fresh_run

# --- the packages
check package timeout 280 bash scripts/package.sh "$out"
zip=$(ls "$out"/out/*.zip 2>/dev/null | head -n 1)
deb=$(ls "$out"/out/*.deb 2>/dev/null | head -n 1)
if [ -z "$zip" ] || [ -z "$deb" ]; then
  echo "no packages; nothing more to test"
  echo "$passed passed, $((failed + 1)) failed"
  exit 1
fi

pf="$WINEPREFIX/drive_c/Program Files"
mkdir -p "$pf"
unzip -q "$zip" -d "$pf"
pkg=$(ls -d "$pf"/Vm4825X7_RS232-*-windows)
pkg_win="C:\\Program Files\\$(basename "$pkg")"

expected_zip=(
  SHA256SUMS include/Vm4825X7_RS232.h include/Vm4825X7_RS232_i.c install.cmd installing.md
  regfree/client.exe.manifest
  samples/cpp/vx_sample.cpp samples/cpp/x64/vx_sample.exe samples/cpp/x86/vx_sample.exe
  samples/vx_sample.js samples/vx_sample.vbs uninstall.cmd vxctl.exe
  x64/Vm4825X7_RS232.dll x64/Vm4825X7_RS232.sxs.manifest
  x86/Vm4825X7_RS232.dll x86/Vm4825X7_RS232.sxs.manifest
)
check zip-contents diff <(printf '%s\n' "${expected_zip[@]}" | sort) \
  <(cd "$pkg" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
check zip-sha256sums bash -c "cd '$pkg' && sha256sum --strict -c SHA256SUMS &&
  [ \$(wc -l <SHA256SUMS) -eq $((${#expected_zip[@]} - 1)) ]"
check zip-crlf bash -c "cd '$pkg' && for f in install.cmd uninstall.cmd samples/vx_sample.vbs;
  do file \"\$f\" | grep -q CRLF || { echo \"\$f: not CR LF\"; exit 1; }; done"
# The C++ sample builds from the package alone, as installing.md says, for both bitnesses.
for cc in i686-w64-mingw32-g++ x86_64-w64-mingw32-g++; do
  check "zip-cpp-build-${cc%%-*}" "$cc" -std=c++17 -Wall -Wextra -Werror -I "$pkg/include" \
    "$pkg/samples/cpp/vx_sample.cpp" "$pkg/include/Vm4825X7_RS232_i.c" -static \
    -lole32 -loleaut32 -luuid -o "$run/vx_sample-${cc%%-*}.exe"
done
check zip-manifests python3 packaging/check/manifest_check.py server/Vm4825X7_RS232.idl \
  server/Vm4825X7_RS232.rc "$pkg"

# --- Wine: the simulator from the .deb on COM12, both DLLs registered from the package
debroot=$run/deb
check deb-unpack dpkg-deb -x "$deb" "$debroot"
check deb-contents bash -c "cd '$debroot' && ls usr/bin/vxctl usr/bin/vxsim usr/lib/libvxcore.a \
  usr/include/vx/connection/cvx.h usr/include/vx/serial/port.h usr/include/vx/protocol/commands.h \
  usr/include/vx/platform/platform.h"
sim=$debroot/usr/bin/vxsim
[ -x "$sim" ] || sim=$root/build/native/tools/sim/vxsim

# boot_prefix: makes $WINEPREFIX and gives it the simulator's pty as COM12.
boot_prefix() {
  boot_wine "$logs/wineboot-${WINEPREFIX##*/}.log" || return 1
  restart_sim || return 1
  give_port "$port" "$link" "$logs/ports-${WINEPREFIX##*/}.log"
  restart_wineserver
  quiet_wineserver
}
boot_prefix || exit 1

# The wine command starts a program named by its Windows path in the 32-bit loader, where
# system32 is syswow64; the 64-bit programs of the prefix need the 64-bit loader.
wine64=/usr/lib/wine/wine64
cmd64="$wine64 C:\\windows\\system32\\cmd.exe"
cmd32='wine C:\windows\syswow64\cmd.exe'
cscript64="$wine64 C:\\windows\\system32\\cscript.exe"
cscript32='wine C:\windows\syswow64\cscript.exe'
wdir=$pkg
extra=()
launchers_ok() {
  timeout 60 $cmd64 /c 'echo %PROCESSOR_ARCHITECTURE%' | tee /dev/stderr | grep -q AMD64 &&
    timeout 60 $cmd32 /c 'echo %PROCESSOR_ARCHITECTURE%' | tee /dev/stderr | grep -q x86
}
check launchers launchers_ok

# run_cmd NAME CMD SCRIPT ARGS... EXPECT-REGEX...: runs a .cmd of the package and wants its
# exit code 0 and each regex in its output.
run_cmd() {
  local name=$1 cmd=$2 script=$3 args=$4 status
  shift 4
  (cd "$pkg" && timeout 120 $cmd /c "$script" $args) >"$logs/$name.log" 2>&1
  status=$?
  for re in "$@"; do
    [ $status -eq 0 ] && { tr -d '\r' <"$logs/$name.log" | grep -qiE -e "$re" ||
      { echo "missing: $re" >>"$logs/$name.log"; status=1; }; }
  done
  record "$name" $status
}

# Machine-wide from a 64-bit cmd (System32 is the 64-bit folder), removed again from a 32-bit
# one (System32 is SysWOW64 there, and the 64-bit regsvr32 is reached through Sysnative).
run_cmd install-machine "$cmd64" install.cmd "" \
  'registered: .*\\x86\\Vm4825X7_RS232.dll \(C:\\windows\\syswow64\\regsvr32.exe /s *\)' \
  'registered: .*\\x64\\Vm4825X7_RS232.dll \(C:\\windows\\system32\\regsvr32.exe /s *\)' \
  'registered for the machine'

extra=('system after download: 4=12')
wine_sample vbscript-32 ok "$cscript32" //nologo 'samples\vx_sample.vbs' "$port"
wine_sample vbscript-64 ok "$cscript64" //nologo 'samples\vx_sample.vbs' "$port"
extra=()
wine_sample jscript-32 ok "$cscript32" //nologo 'samples\vx_sample.js' "$port"
wine_sample jscript-64 ok "$cscript64" //nologo 'samples\vx_sample.js' "$port"
extra=("system after download: 4=12")
for a in x86 x64; do
  wine_sample "cpp-$a" ok "wine samples\\cpp\\$a\\vx_sample.exe" "$port"
  grep -qiF "server: $pkg_win\\$a\\Vm4825X7_RS232.dll" "$logs/cpp-$a.log" ||
    { echo "FAIL: cpp-$a loaded the server from elsewhere"; failed=$((failed + 1)); }
done
extra=()

restart_sim
check vxctl-exe bash -c "cd '$pkg' && timeout 60 wine vxctl.exe --port $port weight |
  tr -d '\r' | tee /dev/stderr | grep -q '+0001250 kg'"

run_cmd uninstall-machine "$cmd32" uninstall.cmd "" \
  'unregistered: .*\\x86\\Vm4825X7_RS232.dll \(C:\\windows\\syswow64\\regsvr32.exe /s /u\)' \
  'unregistered: .*\\x64\\Vm4825X7_RS232.dll \(C:\\windows\\sysnative\\regsvr32.exe /s /u\)' \
  'unregistered for the machine'
wine_sample vbscript-32-removed fail "$cscript32" //nologo 'samples\vx_sample.vbs' "$port"
wine_sample vbscript-64-removed fail "$cscript64" //nologo 'samples\vx_sample.vbs' "$port"
for a in x86 x64; do
  wine_sample "cpp-$a-removed" fail "wine samples\\cpp\\$a\\vx_sample.exe" "$port"
done

# Per-user from a 32-bit cmd (the 64-bit regsvr32 through Sysnative), removed from a 64-bit
# one. Wine's COM reads no HKCU\Software\Classes, so no sample can make the object from a
# per-user registration here: reg_check of the Wine suite checks the entries and makes an object
# from them as COM would. Wine gives both bitnesses one view of HKCU\Software\Classes\CLSID, so
# the x64 registration, made last, is the class key that stays; suite 40 checks each bitness.
reg_check64=$root/build/win64/tests/wine/reg_check.exe
run_cmd install-user "$cmd32" install.cmd /user \
  'registered: .*\\x86\\Vm4825X7_RS232.dll \(C:\\windows\\syswow64\\regsvr32.exe /s /n /i:user\)' \
  'registered: .*\\x64\\Vm4825X7_RS232.dll \(C:\\windows\\sysnative\\regsvr32.exe /s /n /i:user\)' \
  'registered for the user'
check registry-user timeout 60 wine "$reg_check64" user-present "$pkg_win\\x64\\Vm4825X7_RS232.dll"
run_cmd uninstall-user "$cmd64" uninstall.cmd /user \
  'unregistered: .*\\x86\\Vm4825X7_RS232.dll \(C:\\windows\\syswow64\\regsvr32.exe /s /u /n /i:user\)' \
  'unregistered: .*\\x64\\Vm4825X7_RS232.dll \(C:\\windows\\system32\\regsvr32.exe /s /u /n /i:user\)' \
  'unregistered for the user'
check unregistered-user timeout 60 wine "$reg_check64" user-absent

# Registration-free: the C++ sample in a folder of its own with the DLL and the assembly
# manifest of its bitness and the client manifest as vx_sample.exe.manifest; nothing is
# registered. Without the client manifest the class is not found.
iid=$(python3 -c 'import re,sys; print(re.search(r"uuid\(([0-9A-Fa-f-]+)\)[^]]*\]\s*interface IVX", open(sys.argv[1]).read()).group(1).upper())' server/Vm4825X7_RS232.idl)
iid="{$iid}"
for a in x86 x64; do
  app="$WINEPREFIX/drive_c/regfree app $a"
  mkdir -p "$app"
  cp "$pkg/samples/cpp/$a/vx_sample.exe" "$pkg/$a/Vm4825X7_RS232.dll" \
    "$pkg/$a/Vm4825X7_RS232.sxs.manifest" "$app/"
  wdir=$app
  wine_sample "regfree-$a-no-manifest" fail "wine vx_sample.exe" "$port"
  grep -q 80040154 "$logs/regfree-$a-no-manifest.log" ||
    { echo "FAIL: regfree-$a-no-manifest: not REGDB_E_CLASSNOTREG"; failed=$((failed + 1)); }
  cp "$pkg/regfree/client.exe.manifest" "$app/vx_sample.exe.manifest"
  extra=('system after download: 4=12')
  wine_sample "regfree-$a" ok "wine vx_sample.exe" "$port"
  extra=()
  grep -qiF "server: C:\\regfree app $a\\Vm4825X7_RS232.dll" "$logs/regfree-$a.log" ||
    { echo "FAIL: regfree-$a loaded the server from elsewhere"; failed=$((failed + 1)); }
  # From a single-threaded apartment: the object's own pointer ("Both"), late binding through
  # the manifest's type library, and IVX marshaled to another apartment.
  bits=32
  [ $a = x64 ] && bits=64
  cp "$root/build/win$bits/tests/wine/regfree_check.exe" "$app/"
  cp "$pkg/regfree/client.exe.manifest" "$app/regfree_check.exe.manifest"
  check "regfree-sta-$a" bash -c "cd '$app' && timeout 60 wine regfree_check.exe"
  # Wine's type-library marshaler registers the interface for the machine as it loads the
  # library; removed, so that the next bitness finds its marshaler through the manifest alone.
  for view in 32 64; do
    timeout 30 wine reg delete "HKLM\\Software\\Classes\\Interface\\$iid" /f /reg:$view \
      >>"$logs/regfree-sta-$a.log" 2>&1
  done
done
wdir=$pkg

# 32-bit Windows, in a prefix of its own: there install.cmd finds no SysWOW64, registers the x86
# DLL with System32's regsvr32 and leaves x64 alone.
timeout 30 wineserver -k >/dev/null 2>&1
export WINEPREFIX=$run/prefix32 WINEARCH=win32
if boot_prefix; then
  pkg="$WINEPREFIX/drive_c/Program Files/$(basename "$pkg")"
  wdir=$pkg
  mkdir -p "$(dirname "$pkg")"
  unzip -q "$zip" -d "$(dirname "$pkg")"
  cmd='wine C:\windows\system32\cmd.exe'
  cscript='wine C:\windows\system32\cscript.exe'
  run_cmd install-machine-win32 "$cmd" install.cmd "" \
    'registered: .*\\x86\\Vm4825X7_RS232.dll \(C:\\windows\\system32\\regsvr32.exe /s *\)' \
    'registered for the machine'
  grep -q x64 "$logs/install-machine-win32.log" &&
    { echo "FAIL: install-machine-win32 handled the x64 DLL"; failed=$((failed + 1)); }
  extra=('system after download: 4=12')
  wine_sample vbscript-win32 ok "$cscript" //nologo 'samples\vx_sample.vbs' "$port"
  extra=()
  run_cmd uninstall-machine-win32 "$cmd" uninstall.cmd "" 'unregistered for the machine'
  wine_sample vbscript-win32-removed fail "$cscript" //nologo 'samples\vx_sample.vbs' "$port"
else
  echo "no 32-bit prefix" >"$logs/prefix-win32.log"
  record prefix-win32 1
fi

# --- the .deb used from where it was unpacked
restart_sim
check deb-vxctl bash -c "'$debroot/usr/bin/vxctl' --device '$link' weight | grep -q '+0001250 kg'"
check deb-vxctl-json bash -c "'$debroot/usr/bin/vxctl' --device '$link' --json weight |
  python3 -c 'import json,sys; d=json.load(sys.stdin); print(d); assert \"+0001250 kg\" in str(d)'"
check deb-core-build g++ -std=c++17 -Wall -Wextra -Werror -I "$debroot/usr/include/vx" \
  packaging/check/use_core.cpp "$debroot/usr/lib/libvxcore.a" -pthread -o "$run/use_core"
check deb-core-run bash -c "VX_COM3='$link' '$run/use_core' 3 | tee /dev/stderr |
  grep -qx 'open=0 update=0 stable=1 read=0 close=0'"

finish
