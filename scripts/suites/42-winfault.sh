#!/usr/bin/env bash
# The fault table and the concurrency test through the Win32 port (serial/win32_port.cpp),
# both bitnesses, under Wine: simulators in plan mode (tools/sim/plan.h) on ptys that Wine
# maps to COM20..COM35. The table's rows are dealt out to four shards a bitness, each on its
# own port, all eight at once. A simulator that does not start or a port that is not mapped
# fails its step. VX_STRESS_ITERATIONS sets the concurrency rounds. Ends with "N passed, N
# failed".
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

. tests/wine/harness.sh
harness_init "$root/build/winfault-run"
fresh_run
sim=$root/build/native/tools/sim/vxsim
first_port=20
ports=16
shards=4

# The simulator too: a vxsim left from an older build may lack plan mode.
build() {
  bash scripts/build_for_wine.sh && cmake --preset native >/dev/null &&
    cmake --build --preset native --target vxsim
}
check build build
if ! [ -x "$sim" ] || ! ls build/win{32,64}/tests/winfault/{fault_table,concurrency}_win.exe; then
  record programs-built 1
  finish
  exit 1
fi
check wineboot boot_wine "$logs/wineboot.log"

# One simulator a port, each with its plan folder and the link Wine's port names.
port_ok=()
for ((i = 0; i < ports; i++)); do
  n=$((first_port + i))
  mkdir -p "$run/plan$n"
  start_sim "$run/com$n" "$logs/vxsim$n.log" --plan "$run/plan$n"
  port_ok[$n]=1
done
for ((i = 0; i < ports; i++)); do
  n=$((first_port + i))
  if ! wait_link "$run/com$n"; then
    echo "vxsim did not start: $logs/vxsim$n.log" >"$logs/port-$n.log"
  elif ! give_port "$n" "$run/com$n" "$logs/port-$n.log"; then
    echo "COM$n not mapped" >>"$logs/port-$n.log"
  else
    port_ok[$n]=0
  fi
  record "port-$n" "${port_ok[$n]}"
done
restart_wineserver
quiet_wineserver

program() { echo "$root/build/win$1/tests/winfault/$2.exe"; }

# Both bitnesses' shards at once: 32-bit on the first four ports, 64-bit on the next four.
pids=()
names=()
for bits in 32 64; do
  for ((s = 0; s < shards; s++)); do
    n=$((first_port + s + (bits == 64 ? shards : 0)))
    name="table-$bits-shard$s"
    timeout 900 wine "$(program $bits fault_table_win)" "$n" "$(winpath "$run/plan$n")" "$s" \
      "$shards" >"$logs/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
  done
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}"
  record "${names[$i]}" $?
done
# Sixteen threads on all sixteen ports, one bitness after the other.
for bits in 32 64; do
  step "concurrency-$bits" 600 wine "$(program $bits concurrency_win)" "$first_port" "$(winpath "$run")"
done

for bits in 32 64; do
  grep -h '^shard' "$logs"/table-$bits-shard*.log | sed "s/^/win$bits /"
  echo "win$bits: $(grep -h '^shard' "$logs"/table-$bits-shard*.log |
    awk '{n += $3} END {print n}') rows of the fault table run"
  grep -h '^FAIL ' "$logs"/table-$bits-shard*.log | sed "s/^/win$bits /"
done

finish
