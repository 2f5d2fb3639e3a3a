#!/usr/bin/env bash
# The reliability programs under Wine, for both bitnesses, in a private prefix with nine
# indicator simulators on pseudo-terminals given to Wine as COM11 to COM19: eight for the
# threads of mt_stress, one for the soak.
# usage: run_winstress.sh <32-bit build dir> <64-bit build dir> <vxsim binary>
# Ends with "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
b32=$(cd "$1" && pwd)
b64=$(cd "$2" && pwd)
sim=$3
run=$root/build/winstress-run
logs=$run/logs
first_port=11
ports=9

export WINEPREFIX=$run/prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

passed=0
failed=0
sim_pids=()

winpath() { echo "Z:${1//\//\\}"; }
cleanup() {
  for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null; done
  wineserver -k >/dev/null 2>&1
}
trap cleanup EXIT

record() {  # name status
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
    echo "pass: $1"
  else
    failed=$((failed + 1))
    echo "FAIL: $1 (log: $logs/$1.log)"
    sed 's/^/    /' "$logs/$1.log" | grep -v '^    $' | tail -15
  fi
  grep -hE "^note:|threads x|private .* KiB|bad dispatch calls|twice" "$logs/$1.log" | sed 's/^/    /'
}

step() {  # name timeout command...
  local name=$1 limit=$2
  shift 2
  timeout "$limit" "$@" >"$logs/$name.log" 2>&1
  record "$name" $?
}

script_step() {  # name cscript file
  local name=$1 cscript=$2 file=$3
  timeout 300 wine "$cscript" //nologo "$(winpath "$root/tests/winstress/$file")" \
    >"$logs/$name.log" 2>&1
  local rc=$?
  [ $rc -eq 0 ] && [ "$(tr -d '\r' <"$logs/$name.log" | tail -n 1)" = "OK" ]
  record "$name" $?
}

rm -rf "$run"
mkdir -p "$logs"
timeout 180 wineboot -i >"$logs/wineboot.log" 2>&1 || { echo "wineboot failed"; exit 1; }
for i in $(seq 0 $((ports - 1))); do
  n=$((first_port + i))
  "$sim" --link "$run/com$n" >"$logs/vxsim-$n.log" 2>&1 &
  sim_pids+=($!)
done
for i in $(seq 0 $((ports - 1))); do
  n=$((first_port + i))
  for _ in $(seq 50); do [ -e "$run/com$n" ] && break; sleep 0.1; done
  timeout 60 wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /d "$run/com$n" /f \
    >>"$logs/ports.log" 2>&1
done
wineserver -k >/dev/null 2>&1
wineserver -w >/dev/null 2>&1
# A server of our own whose output goes nowhere: one that is killed dumps its whole state.
wineserver -p >/dev/null 2>&1

for bits in 32 64; do
  b=$b32
  sys='C:\windows\syswow64'
  if [ $bits = 64 ]; then b=$b64; sys='C:\windows\system32'; fi
  dll=$(winpath "$b/server/Vm4825X7_RS232.dll")
  tlb=$(winpath "$b/server/Vm4825X7_RS232.tlb")
  step "register-$bits" 60 wine "$sys\\regsvr32.exe" /s "$dll"
  step "mt-stress-$bits" 600 wine "$b/tests/winstress/mt_stress.exe" "$dll" "$first_port"
  step "soak-$bits" 900 wine "$b/tests/winstress/soak.exe" "$dll" $((first_port + 8))
  step "bad-input-$bits" 120 wine "$b/tests/winstress/bad_input.exe" "$dll"
  script_step "bad-input-vbs-$bits" "$sys\\cscript.exe" bad_input.vbs
  script_step "bad-input-js-$bits" "$sys\\cscript.exe" bad_input.js
  step "unregister-$bits" 60 wine "$sys\\regsvr32.exe" /u /s "$dll"
  notlb=$(winpath "$b/tests/winstress/notlb/Vm4825X7_RS232.dll")
  step "reg-faults-$bits" 300 wine "$b/tests/winstress/reg_faults.exe" "$dll" "$tlb" "$notlb" \
    "C:\\winstress-$bits"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
