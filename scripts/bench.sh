#!/usr/bin/env bash
# The benchmarks: builds what they need with the presets, runs each against the simulator (vxd
# against a mosquitto of its own too) and prints one table, every figure beside its reference
# measured in the same run.
#   --json   the same rows as one JSON document
#   --quick  each benchmark once, a few iterations, so none can rot (asserts nothing on speed)
# Exits non-zero only when a benchmark could not run; a missed target is printed, not failed.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
json=0
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    --json) json=1 ;;
    -h | --help)
      sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "bench: unknown option $arg (try --help)" >&2
      exit 2
      ;;
  esac
done

bash scripts/setup.sh >&2
echo "bench: building the native preset" >&2
cmake --preset native >&2
cmake --build --preset native >&2

rows=$(mktemp -d /tmp/vxbench-rows.XXXXXX)
trap 'rm -rf "$rows"' EXIT
q=()
[ "$quick" = 1 ] && q=(--quick)
status=0

echo "bench: native benchmarks" >&2
build/native/bench/vxbench_native "${q[@]}" --vxctl build/native/tools/vxctl/vxctl \
  --python /usr/bin/python3 --pyserial-script bench/pyserial_weight.py >"$rows/10-native.jsonl" ||
  status=1

echo "bench: the Python module" >&2
/usr/bin/python3 bench/vx_python_bench.py "${q[@]}" --vxsim build/native/tools/sim/vxsim \
  --capi-bench build/native/bench/vxbench_capi --library build/native/capi/libvx.so.1 \
  >"$rows/16-python-module.jsonl" || status=1

echo "bench: network benchmarks (ser2net)" >&2
build/native/bench/vxbench_net "${q[@]}" --python /usr/bin/python3 \
  --pyserial-script bench/pyserial_weight.py >"$rows/15-network.jsonl" || status=1

echo "bench: vxd against mosquitto" >&2
/usr/bin/python3 bench/vxd_bench.py "${q[@]}" --vxd build/native/gateway/vxd \
  --vxsim build/native/tools/sim/vxsim --exchange-cpu-from "$rows/10-native.jsonl" \
  >"$rows/17-vxd.jsonl" || status=1

echo "bench: vxd's Sparkplug B side against its JSON state" >&2
/usr/bin/python3 bench/vxd_sparkplug_bench.py "${q[@]}" --vxd build/native/gateway/vxd \
  --vxsim build/native/tools/sim/vxsim >"$rows/17b-vxd-sparkplug.jsonl" || status=1

echo "bench: vxd's Modbus TCP server, live page (change to page, first paint) and event stream" >&2
/usr/bin/python3 bench/vxd_plc_bench.py "${q[@]}" --vxd build/native/gateway/vxd \
  --vxsim build/native/tools/sim/vxsim >"$rows/18-vxd-plc.jsonl" || status=1

echo "bench: vxd's weighings (capture, 64 indicators at once, replay after an outage)" >&2
/usr/bin/python3 bench/vxd_journal_bench.py "${q[@]}" --vxd build/native/gateway/vxd \
  --vxsim build/native/tools/sim/vxsim >"$rows/19-vxd-weighings.jsonl" || status=1

echo "bench: vxd with a hostile party (a lost line, a flood, idle clients)" >&2
/usr/bin/python3 bench/vxd_hostile_bench.py "${q[@]}" --vxd build/native/gateway/vxd \
  --vxsim build/native/tools/sim/vxsim >"$rows/19-vxd-hostile.jsonl" || status=1

echo "bench: vxd's journal on disk" >&2
build/native/bench/vxbench_journal "${q[@]}" --dir build/native >"$rows/19-vxd-journal.jsonl" ||
  status=1

windows=1
for preset in win32 win64; do
  echo "bench: building the $preset preset" >&2
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset"; } >&2; then
    windows=0
  fi
done
if [ "$windows" = 1 ]; then
  echo "bench: Wine benchmarks" >&2
  bash bench/wine_rows.sh "$rows/20-wine.jsonl" "$quick" || status=1
else
  echo '{"group":"Wine","figure":"Windows builds","measured":"did not build","reference":"","compare":"","target":"","status":"error","note":"cmake --build --preset win32/win64 failed","values":{}}' \
    >"$rows/20-wine.jsonl"
fi
/usr/bin/python3 bench/dll_facts.py \
  "32-bit Vm4825X7_RS232.dll=build/win32/server/Vm4825X7_RS232.dll" \
  "64-bit Vm4825X7_RS232.dll=build/win64/server/Vm4825X7_RS232.dll" >"$rows/30-dll.jsonl"

render=(/usr/bin/python3 bench/render.py)
[ "$json" = 1 ] && render+=(--json)
"${render[@]}" "$rows"/*.jsonl || status=1
exit $status
