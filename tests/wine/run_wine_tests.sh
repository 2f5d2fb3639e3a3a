#!/usr/bin/env bash
# The server's tests under Wine, in a private prefix with the indicator simulator on a
# pseudo-terminal given to Wine as COM5. Both DLLs are registered side by side: the 32-bit one
# with syswow64's regsvr32, the 64-bit one with system32's.
# usage: run_wine_tests.sh <32-bit build dir> <64-bit build dir> <vxsim binary>
# Ends with "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
b32=$(cd "$1" && pwd)
b64=$(cd "$2" && pwd)
sim=$3
port=5

. "$root/tests/wine/harness.sh"
harness_init "$root/build/wine-tests"
link=$run/com$port

dll32=$(winpath "$b32/server/Vm4825X7_RS232.dll")
dll64=$(winpath "$b64/server/Vm4825X7_RS232.dll")
regsvr32=('C:\windows\syswow64\regsvr32.exe')
regsvr64=('C:\windows\system32\regsvr32.exe')
# The wine command starts a program named by its Windows path in the 32-bit loader, where
# system32 is syswow64; a 64-bit program of the prefix needs the 64-bit loader.
wine64=/usr/lib/wine/wine64

# A fresh simulator for each test that talks to the line: address 1 only, status byte 0x35,
# weight text 12.50.
restart_sim() { fresh_sim --address 1 --status 0x35 --weight 12.50; }

# late_bound NAME CSCRIPT FILE: FILE of tests/wine, run by CSCRIPT (a loader and a program).
late_bound() {
  given restart_sim script_step "$1" 120 $2 //nologo "$(winpath "$root/tests/wine/$3")" "$port"
}

fresh_run
prepare wineboot boot_wine
prepare simulator restart_sim
prepare port map_ports "$port" "$link"

for bits in 32 64; do
  b=$b32 dll=$dll32
  [ $bits = 64 ] && b=$b64 dll=$dll64
  step "typelib-$bits" 60 wine "$b/tests/wine/typelib_check.exe" "$dll"
done

# Registration, twice: the second rebuilds the class key.
step register-32 60 wine "${regsvr32[@]}" /s "$dll32"
step register-64 60 wine "${regsvr64[@]}" /s "$dll64"
step registry-32 60 wine "$b32/tests/wine/reg_check.exe" present "$dll32"
step registry-64 60 wine "$b64/tests/wine/reg_check.exe" present "$dll64"
step mark-32 60 wine "$b32/tests/wine/reg_check.exe" mark
step mark-64 60 wine "$b64/tests/wine/reg_check.exe" mark
step reregister-32 60 wine "${regsvr32[@]}" /s "$dll32"
step reregister-64 60 wine "${regsvr64[@]}" /s "$dll64"
step mark-gone-32 60 wine "$b32/tests/wine/reg_check.exe" marked no
step mark-gone-64 60 wine "$b64/tests/wine/reg_check.exe" marked no
step registry-again-32 60 wine "$b32/tests/wine/reg_check.exe" present "$dll32"
step registry-again-64 60 wine "$b64/tests/wine/reg_check.exe" present "$dll64"

# The boundary under misuse: null pointers, failed allocations (OANOCACHE: every string from
# the task allocator), an exit that holds everything, random late-bound calls.
after_record() { grep -h "late-bound calls in all" "$logs/$1.log" | sed 's/^/    /'; }
for bits in 32 64; do
  b=$b32 dll=$dll32
  [ $bits = 64 ] && b=$b64 dll=$dll64
  step "null-pointers-$bits" 60 wine "$b/tests/wine/null_pointers.exe" "$dll"
  step "out-of-memory-$bits" 60 env OANOCACHE=1 wine "$b/tests/wine/out_of_memory.exe" "$dll"
  step "exit-holding-$bits" 60 bash -c '"$@"; [ $? -eq 42 ]' - wine "$b/tests/wine/exit_holding.exe" "$dll" 42
  # VX_FUZZ_SEED replays a run (0: a new seed, printed in the log).
  step "late-fuzz-$bits" 180 wine "$b/tests/wine/late_fuzz.exe" "$dll" "${VX_FUZZ_SEED:-0}" 300000 60
done

# A per-user registration and its removal leave the machine's entries as they were. Wine's
# UnRegisterTypeLibForUser removes the machine's type library registration, so that is made
# again afterwards.
for bits in 32 64; do
  b=$b32 dll=$dll32 reg=("${regsvr32[@]}")
  [ $bits = 64 ] && b=$b64 dll=$dll64 reg=("${regsvr64[@]}")
  step "register-user-over-machine-$bits" 60 wine "${reg[@]}" /s /n /i:user "$dll"
  step "unregister-user-over-machine-$bits" 60 wine "${reg[@]}" /u /s /n /i:user "$dll"
  step "machine-kept-$bits" 60 wine "$b/tests/wine/reg_check.exe" machine-scripts "$dll"
  step "register-after-user-$bits" 60 wine "${reg[@]}" /s "$dll"
done

# The core's serial backend alone.
for bits in 32 64; do
  b=$b32
  [ $bits = 64 ] && b=$b64
  given restart_sim step "serial-$bits" 60 wine "$b/tests/wine/serial_smoke.exe" "$port"
done

# The C++ client. A 64-bit process falls back to the 32-bit type library registration, so the
# 64-bit client's "unregistered" case runs with the 32-bit DLL unregistered too.
given restart_sim step client-32 180 wine "$b32/tests/wine/client.exe" "$dll32" "$port"
step unregister-32-for-client-64 60 wine "${regsvr32[@]}" /u /s "$dll32"
given restart_sim step client-64 180 wine "$b64/tests/wine/client.exe" "$dll64" "$port"
step register-32-after-client-64 60 wine "${regsvr32[@]}" /s "$dll32"

# Late binding from both script engines of both bitnesses.
for bits in 32 64; do
  cscript='wine C:\windows\syswow64\cscript.exe'
  [ $bits = 64 ] && cscript="$wine64 C:\\windows\\system32\\cscript.exe"
  late_bound "vbscript-$bits" "$cscript" late_binding.vbs
  late_bound "jscript-$bits" "$cscript" late_binding.js
done

# A module path with a single quote registers intact.
quoted_dir="$WINEPREFIX/drive_c/it's here"
mkdir -p "$quoted_dir"
cp "$b32/server/Vm4825X7_RS232.dll" "$quoted_dir/"
quoted_dll="C:\\it's here\\Vm4825X7_RS232.dll"
step register-quoted-32 60 wine "${regsvr32[@]}" /s "$quoted_dll"
step registry-quoted-32 60 wine "$b32/tests/wine/reg_check.exe" present "$quoted_dll"

# Unregistration of both; late binding fails afterwards.
step unregister-32 60 wine "${regsvr32[@]}" /u /s "$quoted_dll"
step unregister-64 60 wine "${regsvr64[@]}" /u /s "$dll64"
step unregistered-32 60 wine "$b32/tests/wine/reg_check.exe" absent
step unregistered-64 60 wine "$b64/tests/wine/reg_check.exe" absent

# From folders named in Cyrillic and in accented Latin, machine-wide and per user; the module
# path registers as the file system names it. LANG=C.UTF-8 keeps those Unix names.
for bits in 32 64; do
  b=$b32 dll=$dll32
  [ $bits = 64 ] && b=$b64 dll=$dll64
  step "unicode-paths-$bits" 120 env LANG=C.UTF-8 wine "$b/tests/wine/unicode_paths.exe" "$dll" \
    "C:\\unicode-$bits"
done

# Per-user registration through DllInstall, one bitness at a time: Wine, unlike Windows, gives
# both bitnesses one view of HKCU\Software\Classes\CLSID. Nothing goes to the machine's
# classes; /u /n /i:user removes it all again.
for bits in 32 64; do
  b=$b32 dll=$dll32 reg=("${regsvr32[@]}")
  [ $bits = 64 ] && b=$b64 dll=$dll64 reg=("${regsvr64[@]}")
  step "dllinstall-$bits" 60 wine "$b/tests/wine/reg_check.exe" dllinstall "$dll"
  step "register-user-$bits" 60 wine "${reg[@]}" /s /n /i:user "$dll"
  step "registry-user-$bits" 60 wine "$b/tests/wine/reg_check.exe" user-present "$dll"
  step "unregister-user-$bits" 60 wine "${reg[@]}" /u /s /n /i:user "$dll"
  step "unregistered-user-$bits" 60 wine "$b/tests/wine/reg_check.exe" user-absent
done

# A module path of 260 characters or more fails registration at its first script.
long_rel=$(printf 'd%.0s' $(seq 50))
long_rel="$long_rel/$long_rel/$long_rel/$long_rel/$long_rel"
mkdir -p "$WINEPREFIX/drive_c/$long_rel"
cp "$b32/server/Vm4825X7_RS232.dll" "$WINEPREFIX/drive_c/$long_rel/"
step long-path-32 60 wine "$b32/tests/wine/reg_check.exe" longpath \
  "C:\\${long_rel//\//\\}\\Vm4825X7_RS232.dll"

finish
