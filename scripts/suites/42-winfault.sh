#!/usr/bin/env bash
# The fault table and the concurrency test through the Win32 port (serial/win32_port.cpp),
# both bitnesses, under Wine: simulators in plan mode (tools/sim/plan.h) on ptys that Wine
# maps to COM20..COM35. The table's rows are dealt out to four shards a bitness, each on its
# own port, all eight at once. A simulator that does not start or a port that is not mapped
# fails every step after it. VX_STRESS_ITERATIONS sets the concurrency rounds. The table
# includes the framing rows, each on the gap and framed. Last, vxctl.exe of each bitness reads
# framed by default and on the gap with --gap-reads. Ends with "N passed, N failed".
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

program() { echo "$root/build/win$1/tests/winfault/$2.exe"; }

# The simulator too: a vxsim left from an older build may lack plan mode.
build() {
  bash scripts/build_for_wine.sh && cmake --preset native >/dev/null &&
    cmake --build --preset native --target vxsim &&
    ls -l "$sim" "$(program 32 fault_table_win)" "$(program 64 fault_table_win)" \
      "$(program 32 concurrency_win)" "$(program 64 concurrency_win)" \
      "$root/build/win32/tools/vxctl/vxctl.exe" "$root/build/win64/tools/vxctl/vxctl.exe"
}

# One simulator a port, each with its plan folder and the link Wine's port names.
start_sims() {
  local i n
  for ((i = 0; i < ports; i++)); do
    n=$((first_port + i))
    mkdir -p "$run/plan$n"
    start_sim "$run/com$n" "$logs/vxsim$n.log" --plan "$run/plan$n"
  done
  for ((i = 0; i < ports; i++)); do
    wait_link "$run/com$((first_port + i))" || return 1
  done
}

port_map() {
  local i pairs=()
  for ((i = 0; i < ports; i++)); do pairs+=("$((first_port + i))" "$run/com$((first_port + i))"); done
  map_ports "${pairs[@]}"
}

prepare build build
prepare wineboot boot_wine
prepare simulators start_sims
prepare ports port_map

# Both bitnesses' shards at once: 32-bit on the first four ports, 64-bit on the next four.
pids=()
names=()
for bits in 32 64; do
  for ((s = 0; s < shards; s++)); do
    n=$((first_port + s + (bits == 64 ? shards : 0)))
    names+=("table-$bits-shard$s")
    [ -n "$unready" ] && continue
    timeout 900 wine "$(program $bits fault_table_win)" "$n" "$(winpath "$run/plan$n")" "$s" \
      "$shards" >"$logs/table-$bits-shard$s.log" 2>&1 &
    pids+=($!)
  done
done
for i in "${!names[@]}"; do
  if [ -n "$unready" ]; then
    run_step "${names[$i]}" true
  else
    wait "${pids[$i]}"
    record "${names[$i]}" $?
  fi
done

# Sixteen threads on all sixteen ports, one bitness after the other.
for bits in 32 64; do
  step "concurrency-$bits" 600 wine "$(program $bits concurrency_win)" "$first_port" \
    "$(winpath "$run")"
done

# plan N DIRECTIVES: the directives carried out by port N's simulator, as plan_client.h does.
plans=0
plan() {
  local dir=$run/plan$1 seq="seq sh.$((++plans))"
  printf '%s\n%s\n' "$seq" "$2" >"$dir/plan.sh" && mv "$dir/plan.sh" "$dir/plan" || return 1
  for _ in $(seq 250); do
    [ "$(head -n 1 "$dir/state" 2>/dev/null)" = "$seq" ] && { grep -qx 'plan ok' "$dir/state"; return; }
    sleep 0.02
  done
  echo "port $1's simulator did not carry out: $2"
  return 1
}

# A byte 5 ms after a whole weight reply, then a good poll: framed, vxctl.exe takes the reply
# and throws the byte away before the next frame; with --gap-reads the first read takes it in
# and is refused (23 bytes), as the COM server's would be.
late_byte="fault KW bytes=$(printf 'D01KW  ;   +12.50 kg\r\nX' | od -An -tx1 | tr -d ' \n') \
delay=30 split=22 pause=5"
vxctl_watch() {  # BITS WANT-EXIT PATTERN NOT-PATTERN [OPTION]
  local out rc
  plan "$first_port" "$late_byte" || return 1
  out=$(timeout 120 wine "$root/build/win$1/tools/vxctl/vxctl.exe" --port "$first_port" ${5-} trace \
    watch --count 2 --interval 200 </dev/null 2>&1 | tr -d '\r')
  rc=${PIPESTATUS[0]}
  echo "$out"
  [ "$rc" -eq "$2" ] || { echo "--- exit $rc, wanted $2"; return 1; }
  grep -qF -- "$3" <<<"$out" || { echo "--- missing: $3"; return 1; }
  ! grep -qF -- "$4" <<<"$out" || { echo "--- has: $4"; return 1; }
}
for bits in 32 64; do
  check "vxctl-framed-$bits" vxctl_watch "$bits" 0 \
    "discarded 1 byte left from an earlier reply" "reply refused"
  check "vxctl-gap-reads-$bits" vxctl_watch "$bits" 13 \
    "received  23  D01KW  ;   +12.50 kg<CR><LF>X" "discarded" --gap-reads
done

for bits in 32 64; do
  ls "$logs"/table-$bits-shard*.log >/dev/null 2>&1 || continue
  grep -h '^shard' "$logs"/table-$bits-shard*.log | sed "s/^/win$bits /"
  echo "win$bits: $(grep -h '^shard' "$logs"/table-$bits-shard*.log |
    awk '{n += $3} END {print n + 0}') rows of the fault table run"
  grep -h '^FAIL ' "$logs"/table-$bits-shard*.log | sed "s/^/win$bits /"
done

finish
