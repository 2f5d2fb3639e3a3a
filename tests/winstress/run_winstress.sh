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
first_port=11
ports=9

. "$root/tests/wine/harness.sh"
harness_init "$root/build/winstress-run"

# The figures the programs print, under every check, passed or not.
after_record() {
  grep -hE "^note:|threads x|pagefile .* KiB|bad dispatch calls|twice" "$logs/$1.log" |
    sed 's/^/    /'
}

# late_bound NAME CSCRIPT FILE: FILE of tests/winstress, run by the CSCRIPT program.
late_bound() {
  script_step "$1" 300 wine "$2" //nologo "$(winpath "$root/tests/winstress/$3")"
}

# start_sims: the simulators, each on its pty at $run/comN.
start_sims() {
  local n
  for n in "${port_numbers[@]}"; do start_sim "$run/com$n" "$logs/vxsim-$n.log"; done
  for n in "${port_numbers[@]}"; do wait_link "$run/com$n" || return 1; done
}

port_numbers=($(seq "$first_port" $((first_port + ports - 1))))
port_map=()
for n in "${port_numbers[@]}"; do port_map+=("$n" "$run/com$n"); done

fresh_run
prepare wineboot boot_wine
prepare simulators start_sims
prepare ports map_ports "${port_map[@]}"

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
  late_bound "bad-input-vbs-$bits" "$sys\\cscript.exe" bad_input.vbs
  late_bound "bad-input-js-$bits" "$sys\\cscript.exe" bad_input.js
  step "unregister-$bits" 60 wine "$sys\\regsvr32.exe" /u /s "$dll"
  notlb=$(winpath "$b/tests/winstress/notlb/Vm4825X7_RS232.dll")
  step "reg-faults-$bits" 300 wine "$b/tests/winstress/reg_faults.exe" "$dll" "$tlb" "$notlb" \
    "C:\\winstress-$bits"
done

finish
