#!/usr/bin/env bash
# vxctl doctor and vxctl ports under Wine, from the 32-bit and the 64-bit vxctl.exe of the
# win32 and win64 presets, in a private 64-bit prefix. The ports: the SERIALCOMM list with a
# simulator given to Wine as COM12, then with that device gone. The class, registered with
# regsvr32 from a package-like folder (x86\ and x64\): not at all, 32-bit only, 64-bit only,
# both, per user only, and from a DLL deleted since. Creation is checked in-process only: Wine
# serves a class of the other bitness from a surrogate.
# Not seen under Wine, so not tested here: a port held by another program (Wine grants a
# second open), a 32-bit Windows, and programs run elevated.
# Ends with "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
sim=$root/build/native/tools/sim/vxsim
. "$root/tests/wine/harness.sh"
harness_init "$root/build/doctor-test"
fresh_run
port=12
link=$run/com$port

wine64=/usr/lib/wine/wine64
regsvr32=(wine 'C:\windows\syswow64\regsvr32.exe')
regsvr64=("$wine64" 'C:\windows\system32\regsvr32.exe')
vx32=(wine "$root/build/win32/tools/vxctl/vxctl.exe")
vx64=("$wine64" "$root/build/win64/tools/vxctl/vxctl.exe")

# The output of vxctl.exe without its CR.
vxctl_once() {  # BITS ARGS...
  local bits=$1
  shift
  if [ "$bits" = 32 ]; then
    timeout 120 "${vx32[@]}" "$@"
  else
    timeout 120 "${vx64[@]}" "$@"
  fi | tr -d '\r'
  return "${PIPESTATUS[0]}"
}

# Wine's own process ends now and then on SIGSEGV (exit 139) after the program printed all it
# had and returned: seen in about one run in ten of this suite with builds of every age, in
# the runs that create the object, and with the DLL's unload giving nothing back. That one run
# is made again, and said so in its log and at the end; a second crash in a row fails it, and
so does any other outcome of the second run that the case does not want.
wine_exit_crashes=0
vxctl() {  # BITS ARGS...
  local out rc
  out=$(vxctl_once "$@" 2>&1)
  rc=$?
  if [ "$rc" -eq 139 ]; then
    wine_exit_crashes=$((wine_exit_crashes + 1))
    echo "--- Wine's process ended on SIGSEGV (139); the run is made again"
    out=$(vxctl_once "$@" 2>&1)
    rc=$?
  fi
  echo "$out"
  return "$rc"
}

# expect NAME CODE BITS ARGS... -- PATTERN...: vxctl.exe of BITS exits with CODE and prints a
# line matching each extended regular expression PATTERN; a PATTERN that starts with ! must
# match no line.
expect() {
  local name=$1 code=$2 bits=$3 rc pattern
  shift 3
  local args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  vxctl "$bits" "${args[@]}" >"$logs/$name.log" 2>&1
  rc=$?
  local ok=0
  [ "$rc" -eq "$code" ] || { echo "--- exit $rc, wanted $code"; ok=1; } >>"$logs/$name.log"
  for pattern; do
    if [ "${pattern:0:1}" = "!" ]; then
      ! grep -Eq -- "${pattern:1}" "$logs/$name.log" || { echo "--- has: ${pattern:1}"; ok=1; }
    else
      grep -Eq -- "$pattern" "$logs/$name.log" || { echo "--- missing: $pattern"; ok=1; }
    fi >>"$logs/$name.log"
  done
  record "$name" $ok
}

check build bash scripts/build_for_wine.sh
check wineboot boot_wine "$logs/wineboot-inner.log"

# --- ports: COM12 is the simulator's pty, then a link to nothing.
start_sim "$link" "$logs/vxsim.log"
check simulator wait_link "$link"
check port map_ports "$port" "$link"
for bits in 32 64; do
  expect "ports-$bits" 0 $bits ports -- '^DEVICE +STATE +KIND +PORT$' \
    '^\\\\\.\\COM12 +free +registry +COM12$' '^    from \\Device\\Serial'
  expect "ports-json-$bits" 0 $bits ports --json -- \
    '"device":"\\\\\\\\\.\\\\COM12","kind":"registry","source":"\\\\Device\\\\Serial[0-9]+","com":\[12\],"by_id":\[\],"state":"free","holders":\[\]'
  expect "doctor-port-$bits" 2 $bits doctor --port $port -- \
    '^ok +\\\\\.\\COM12 is a serial port and opens now$'
  # A bare COM12 is named in the device namespace, where every port number opens.
  expect "doctor-device-$bits" 2 $bits doctor --device COM$port -- \
    '^ok +\\\\\.\\COM12 is a serial port and opens now$'
done
for p in "${sim_pids[@]}"; do kill "$p"; wait "$p"; done 2>/dev/null
sim_pids=()
# Wine opens COM12 through a dangling link, and only GetCommState fails: "not serial".
for bits in 32 64; do
  expect "ports-gone-$bits" 0 $bits ports -- '^\\\\\.\\COM12 +(missing|not serial) +registry'
  expect "doctor-port-gone-$bits" 2 $bits doctor --port $port -- \
    '^error +\\\\\.\\COM12 does not open' 'fix: vxctl ports lists'
done

# --- the class: DLLs laid out as the package has them.
pkg=$run/pkg
mkdir -p "$pkg/x86" "$pkg/x64" "$run/gone/x86"
cp build/win32/server/Vm4825X7_RS232.dll "$pkg/x86/"
cp build/win64/server/Vm4825X7_RS232.dll "$pkg/x64/"
dll32=$(winpath "$pkg/x86/Vm4825X7_RS232.dll")
dll64=$(winpath "$pkg/x64/Vm4825X7_RS232.dll")
x86='\\x86\\Vm4825X7_RS232\.dll'
x64='\\x64\\Vm4825X7_RS232\.dll'

unregister_all() {
  "${regsvr32[@]}" /u /s "$dll32"
  "${regsvr64[@]}" /u /s "$dll64"
  "${regsvr32[@]}" /u /s /n /i:user "$dll32"
  "${regsvr64[@]}" /u /s /n /i:user "$dll64"
  return 0
} >>"$logs/unregister.log" 2>&1

# The lines a bitness shows when this process can or cannot create the object.
created() { echo "^ok +this $1-bit process created the object in-process$"; }
refused() { echo "^error +this $1-bit process could not create the object in-process: class not registered"; }

# None.
for bits in 32 64; do
  expect "none-$bits" 2 $bits doctor -- \
    '^warning +32-bit class: not registered, machine-wide or per user$' \
    '^warning +64-bit class: not registered, machine-wide or per user$' \
    '^error +ProgID Vm4825X7_RS232.VX does not resolve' "$(refused $bits)" \
    '^error +the class is registered for neither bitness, so every program will report that the class is not registered' \
    '^doctor: 0 ok, 2 warnings, 3 errors$'
done

# 32-bit only: the fix names the 64-bit DLL beside it.
check register-32 "${regsvr32[@]}" /s "$dll32"
only32=(
  "^ok +32-bit class, machine-wide: Z:.*$x86$" "^ok +32-bit type library, machine-wide: Z:.*$x86$"
  '^warning +64-bit class: not registered' '^ok +ProgID Vm4825X7_RS232.VX resolves to \{B693E501-'
  "^warning +only the 32-bit DLL is registered, so 64-bit Office and System32's cscript will report that the class is not registered$"
  "^ +fix: C:\\\\Windows\\\\System32\\\\regsvr32.exe \"Z:.*$x64\", from a prompt run as administrator$")
expect only32-32 1 32 doctor -- "${only32[@]}" "$(created 32)"
expect only32-64 2 64 doctor -- "${only32[@]}" "$(refused 64)"
unregister_all

# 64-bit only.
check register-64 "${regsvr64[@]}" /s "$dll64"
only64=(
  "^ok +64-bit class, machine-wide: Z:.*$x64$" "^ok +64-bit type library, machine-wide: Z:.*$x64$"
  '^warning +32-bit class: not registered'
  "^warning +only the 64-bit DLL is registered, so 32-bit Office and SysWOW64's cscript will report that the class is not registered$"
  "^ +fix: C:\\\\Windows\\\\SysWOW64\\\\regsvr32.exe \"Z:.*$x86\", from a prompt run as administrator$")
expect only64-32 2 32 doctor -- "${only64[@]}" "$(refused 32)"
expect only64-64 1 64 doctor -- "${only64[@]}" "$(created 64)"

# Both.
check register-both "${regsvr32[@]}" /s "$dll32"
for bits in 32 64; do
  expect "both-$bits" 0 $bits doctor -- "^ok +32-bit class, machine-wide: Z:.*$x86$" \
    "^ok +64-bit class, machine-wide: Z:.*$x64$" "$(created $bits)" \
    '^ok +both DLLs are registered machine-wide: 32-bit and 64-bit programs' '!^(warning|error)'
done
unregister_all

# Per user only, the 64-bit DLL. Known Wine differences, each marked where it is checked: both
# bitnesses get one view of HKCU\Software\Classes\CLSID, so the 32-bit view finds the 64-bit DLL
# there too and says so; Wine 8's COM reads only the machine's classes, so neither the ProgID nor
# in-process creation works from the user's registration (on Windows both would, for this user's
# 64-bit programs).
check register-user-64 "${regsvr64[@]}" /s /n /i:user "$dll64"
user64=("^ok +64-bit class, per user: Z:.*$x64$" '!^ok +64-bit class, machine-wide'
  '^warning +the 64-bit DLL is registered for this user only: .* programs run as administrator or by another user will report that the class is not registered'
  "^error +32-bit class, per user: Z:.*$x64, which is a 64-bit DLL$"
  "^error +the per-user 32-bit registration names Z:.*$x64, which is a 64-bit DLL, so 32-bit Office and SysWOW64's cscript will fail to create the object")
expect user-only-32 2 32 doctor -- "${user64[@]}" "$(refused 32)"
expect user-only-64 2 64 doctor -- "${user64[@]}" "$(refused 64)" \
  '^error +ProgID Vm4825X7_RS232.VX does not resolve'  # Wine: COM reads no HKCU classes
unregister_all

# A 32-bit registration whose DLL was deleted since.
cp "$pkg/x86/Vm4825X7_RS232.dll" "$run/gone/x86/"
check register-gone "${regsvr32[@]}" /s "$(winpath "$run/gone/x86/Vm4825X7_RS232.dll")"
rm -f "$run/gone/x86/Vm4825X7_RS232.dll"
gone=("^error +32-bit class, machine-wide: Z:.*gone$x86, which does not exist$"
  "^error +the machine-wide 32-bit registration names Z:.*gone$x86, which does not exist, so 32-bit Office and SysWOW64's cscript will fail to create the object"
  '^warning +64-bit class: not registered')
expect gone-32 2 32 doctor -- "${gone[@]}" '^error +this 32-bit process could not create the object in-process'
expect gone-64 2 64 doctor -- "${gone[@]}" "$(refused 64)"

echo "runs made again after Wine's process crashed at its end: $wine_exit_crashes"
finish
