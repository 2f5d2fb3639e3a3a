#!/usr/bin/env bash
# The .zip installed as a user installs it, under Wine, against the simulator of the .deb on
# COM12. In a 64-bit prefix: unpacked into "C:\Program Files", install.cmd registers both DLLs,
# the script and C++ samples and vxctl.exe run from there, uninstall.cmd removes the
# registration; the same for the user alone (install.cmd /user); the C++ sample and
# regfree_check (a single-threaded client) run without registration through the side-by-side
# manifests. Then install.cmd once more in a 32-bit prefix.
# Ends with "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
root=$PWD
port=12

. tests/wine/harness.sh
. packaging/check/packages.sh
harness_init "$root/build/packages-wine-test"
link=$run/com$port

# The wine command starts a program named by its Windows path in the 32-bit loader, where
# system32 is syswow64; the 64-bit programs of the prefix need the 64-bit loader.
wine64=/usr/lib/wine/wine64
cmd64="$wine64 C:\\windows\\system32\\cmd.exe"
cmd32='wine C:\windows\syswow64\cmd.exe'
cscript64="$wine64 C:\\windows\\system32\\cscript.exe"
cscript32='wine C:\windows\syswow64\cscript.exe'
reg_check64=$root/build/win64/tests/wine/reg_check.exe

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
# The VBScript and C++ samples also read a system setting back.
system_line='system after download: 4=12'

# literal TEXT: TEXT as a basic regular expression that matches only itself.
literal() { sed 's/[][\.*^$]/\\&/g' <<<"$1"; }

# in_dir DIR PROGRAM ARGS...: PROGRAM (a loader and a program, split at spaces) run in DIR, its
# output without CR.
in_dir() {
  local dir=$1 program=$2
  shift 2
  (cd "$dir" && timeout 120 $program "$@") 2>&1 | tr -d '\r'
}

# sample_ok LINE... -- DIR PROGRAM ARGS...: the sample exits 0 with the lines above and each LINE
# (a regular expression) in its output and "sample done" last, and the simulator saw the tare
# key and both downloads.
sample_ok() {
  local want=() line frame out
  while [ "$1" != -- ]; do want+=("$1"); shift; done
  shift
  out=$(in_dir "$@")
  local status=$?
  printf '%s\n' "$out"
  [ $status -eq 0 ] || { echo "exit $status"; return 1; }
  for line in "${sample_lines[@]}" "${want[@]}"; do
    grep -qi -e "^$line" <<<"$out" || { echo "missing: $line"; return 1; }
  done
  [ "$(grep -v '^$' <<<"$out" | tail -n 1)" = "sample done" ] ||
    { echo "no 'sample done' last"; return 1; }
  for frame in 'D01KT<CR><LF>' 'D01HA' 'D01SF'; do
    grep -q "frame $frame" "$logs/vxsim.log" || { echo "simulator saw no $frame"; return 1; }
  done
}

# sample_fails TEXT... -- DIR PROGRAM ARGS...: the sample exits 1 without "sample done", with
# each TEXT in its output.
sample_fails() {
  local want=() text out
  while [ "$1" != -- ]; do want+=("$1"); shift; done
  shift
  out=$(in_dir "$@")
  local status=$?
  printf '%s\n' "$out"
  [ $status -eq 1 ] || { echo "exit $status, not 1"; return 1; }
  ! grep -q "sample done" <<<"$out" || { echo "the sample ran to its end"; return 1; }
  for text in "${want[@]}"; do
    grep -qF -e "$text" <<<"$out" || { echo "missing: $text"; return 1; }
  done
}

# cmd_ok CMD SCRIPT ARGS REGEX...: a .cmd of the package run by CMD exits 0 with each REGEX in
# its output, and none of those written !REGEX.
cmd_ok() {
  local cmd=$1 script=$2 args=$3 re out
  shift 3
  out=$(in_dir "$pkg" "$cmd" /c "$script" $args)
  local status=$?
  printf '%s\n' "$out"
  [ $status -eq 0 ] || { echo "exit $status"; return 1; }
  for re in "$@"; do
    if [ "${re:0:1}" = '!' ]; then
      ! grep -qiE -e "${re:1}" <<<"$out" || { echo "present: ${re:1}"; return 1; }
    else
      grep -qiE -e "$re" <<<"$out" || { echo "missing: $re"; return 1; }
    fi
  done
}

# boot_prefix: makes $WINEPREFIX, gives it the simulator's pty as COM12 and unpacks the .zip
# into its "C:\Program Files"; $pkg is that folder and $pkg_win its Windows path.
boot_prefix() {
  local tag=${WINEPREFIX##*/}
  prepare "wineboot-$tag" boot_wine
  prepare "port-$tag" map_ports "$port" "$link"
  prepare "unzip-$tag" unpacked "$zip" "$WINEPREFIX/drive_c/Program Files"
  pkg_win="C:\\Program Files\\${pkg##*/}"
}

launchers_ok() {
  timeout 60 $cmd64 /c 'echo %PROCESSOR_ARCHITECTURE%' | tee /dev/stderr | grep -q AMD64 &&
    timeout 60 $cmd32 /c 'echo %PROCESSOR_ARCHITECTURE%' | tee /dev/stderr | grep -q x86
}

# Machine-wide from a 64-bit cmd (System32 is the 64-bit folder), removed again from a 32-bit
# one (System32 is SysWOW64 there, and the 64-bit regsvr32 is reached through Sysnative).
machine_wide() {
  local a
  check launchers launchers_ok
  check install-machine cmd_ok "$cmd64" install.cmd "" \
    'registered: .*\\x86\\Vm4825X7_RS232.dll \(C:\\windows\\syswow64\\regsvr32.exe /s *\)' \
    'registered: .*\\x64\\Vm4825X7_RS232.dll \(C:\\windows\\system32\\regsvr32.exe /s *\)' \
    'registered for the machine'

  for a in 32 64; do
    local cscript=$cscript32
    [ $a = 64 ] && cscript=$cscript64
    given restart_sim check "vbscript-$a" sample_ok "$system_line" -- \
      "$pkg" "$cscript" //nologo 'samples\vx_sample.vbs' "$port"
    given restart_sim check "jscript-$a" sample_ok -- \
      "$pkg" "$cscript" //nologo 'samples\vx_sample.js' "$port"
  done
  for a in x86 x64; do
    given restart_sim check "cpp-$a" sample_ok "$system_line" \
      "$(literal "server: $pkg_win\\$a\\Vm4825X7_RS232.dll")" -- \
      "$pkg" "wine samples\\cpp\\$a\\vx_sample.exe" "$port"
  done
  given restart_sim check vxctl-exe bash -c "cd '$pkg' && timeout 60 wine vxctl.exe --port $port \
    weight | tr -d '\r' | tee /dev/stderr | grep -q '+0001250 kg'"

  check uninstall-machine cmd_ok "$cmd32" uninstall.cmd "" \
    'unregistered: .*\\x86\\Vm4825X7_RS232.dll \(C:\\windows\\syswow64\\regsvr32.exe /s /u\)' \
    'unregistered: .*\\x64\\Vm4825X7_RS232.dll \(C:\\windows\\sysnative\\regsvr32.exe /s /u\)' \
    'unregistered for the machine'
  given restart_sim check vbscript-32-removed sample_fails -- \
    "$pkg" "$cscript32" //nologo 'samples\vx_sample.vbs' "$port"
  given restart_sim check vbscript-64-removed sample_fails -- \
    "$pkg" "$cscript64" //nologo 'samples\vx_sample.vbs' "$port"
  for a in x86 x64; do
    given restart_sim check "cpp-$a-removed" sample_fails -- \
      "$pkg" "wine samples\\cpp\\$a\\vx_sample.exe" "$port"
  done
}

# Per-user from a 32-bit cmd (the 64-bit regsvr32 through Sysnative), removed from a 64-bit
# one. Wine's COM reads no HKCU\Software\Classes, so no sample can make the object from a
# per-user registration here: reg_check of the Wine suite checks the entries and makes an object
# from them as COM would. Wine gives both bitnesses one view of HKCU\Software\Classes\CLSID, so
# the x64 registration, made last, is the class key that stays; suite 40 checks each bitness.
per_user() {
  check install-user cmd_ok "$cmd32" install.cmd /user \
    'registered: .*\\x86\\Vm4825X7_RS232.dll \(C:\\windows\\syswow64\\regsvr32.exe /s /n /i:user\)' \
    'registered: .*\\x64\\Vm4825X7_RS232.dll \(C:\\windows\\sysnative\\regsvr32.exe /s /n /i:user\)' \
    'registered for the user'
  step registry-user 60 wine "$reg_check64" user-present "$pkg_win\\x64\\Vm4825X7_RS232.dll"
  check uninstall-user cmd_ok "$cmd64" uninstall.cmd /user \
    'unregistered: .*\\x86\\Vm4825X7_RS232.dll \(C:\\windows\\syswow64\\regsvr32.exe /s /u /n /i:user\)' \
    'unregistered: .*\\x64\\Vm4825X7_RS232.dll \(C:\\windows\\system32\\regsvr32.exe /s /u /n /i:user\)' \
    'unregistered for the user'
  step unregistered-user 60 wine "$reg_check64" user-absent
}

# Registration-free: the C++ sample in a folder of its own with the DLL and the assembly
# manifest of its bitness and the client manifest as vx_sample.exe.manifest; nothing is
# registered. Without the client manifest the class is not found.
registration_free() {
  local a app bits iid
  iid=$(python3 -c 'import re,sys; print(re.search(r"uuid\(([0-9A-Fa-f-]+)\)[^]]*\]\s*interface IVX", open(sys.argv[1]).read()).group(1).upper())' server/Vm4825X7_RS232.idl)
  for a in x86 x64; do
    app="$WINEPREFIX/drive_c/regfree app $a"
    bits=32
    [ $a = x64 ] && bits=64
    mkdir -p "$app"
    cp "$pkg/samples/cpp/$a/vx_sample.exe" "$pkg/$a/Vm4825X7_RS232.dll" \
      "$pkg/$a/Vm4825X7_RS232.sxs.manifest" "$root/build/win$bits/tests/wine/regfree_check.exe" \
      "$app/"
    given restart_sim check "regfree-$a-no-manifest" sample_fails 80040154 -- \
      "$app" "wine vx_sample.exe" "$port"
    cp "$pkg/regfree/client.exe.manifest" "$app/vx_sample.exe.manifest"
    given restart_sim check "regfree-$a" sample_ok "$system_line" \
      "$(literal "server: C:\\regfree app $a\\Vm4825X7_RS232.dll")" -- \
      "$app" "wine vx_sample.exe" "$port"
    cp "$pkg/regfree/client.exe.manifest" "$app/regfree_check.exe.manifest"
    check "regfree-sta-$a" regfree_sta "$app" "$iid"
  done
}

# regfree_sta APP IID: regfree_check from a single-threaded apartment in APP: the object's own
# pointer ("Both"), late binding through the manifest's type library, and IVX marshaled to
# another apartment. Wine's type-library marshaler registers the interface for the machine as it
# loads the library; removed afterwards, so that the next bitness finds its marshaler through
# the manifest alone.
regfree_sta() {
  local status view
  (cd "$1" && timeout 60 wine regfree_check.exe)
  status=$?
  for view in 32 64; do
    timeout 30 wine reg delete "HKLM\\Software\\Classes\\Interface\\{$2}" /f /reg:$view
  done
  return $status
}

# 32-bit Windows, in a prefix of its own: there install.cmd finds no SysWOW64, registers the x86
# DLL with System32's regsvr32 and leaves x64 alone.
windows_32() {
  local cmd='wine C:\windows\system32\cmd.exe'
  local cscript='wine C:\windows\system32\cscript.exe'
  check install-machine-win32 cmd_ok "$cmd" install.cmd "" \
    'registered: .*\\x86\\Vm4825X7_RS232.dll \(C:\\windows\\system32\\regsvr32.exe /s *\)' \
    'registered for the machine' '!x64'
  given restart_sim check vbscript-win32 sample_ok "$system_line" -- \
    "$pkg" "$cscript" //nologo 'samples\vx_sample.vbs' "$port"
  check uninstall-machine-win32 cmd_ok "$cmd" uninstall.cmd "" 'unregistered for the machine'
  given restart_sim check vbscript-win32-removed sample_fails -- \
    "$pkg" "$cscript" //nologo 'samples\vx_sample.vbs' "$port"
}

fresh_run
prepare package packages_built "$root/build/packages-wine"
prepare deb-unpack unpacked "$deb" "$run/deb"
sim=$run/deb/usr/bin/vxsim
prepare simulator restart_sim

boot_prefix
machine_wide
per_user
registration_free

timeout 30 wineserver -k >/dev/null 2>&1
export WINEPREFIX=$run/prefix32 WINEARCH=win32
boot_prefix
windows_32

finish
