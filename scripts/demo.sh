#!/usr/bin/env bash
# The main job in one command: installs what is missing (a compiler, CMake, Ninja, python3),
# builds vxctl, the simulator and libvx, and runs a short session against vxctl's built-in
# simulator, so a newcomer sees the tool work without any hardware. The tests are not built
# here (they need GoogleTest); the test command builds them in the same folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh main
cmake --preset native -DVX_TESTS=OFF -DVX_GATEWAY=OFF >/dev/null
cmake --build --preset native --target vxctl vxsim vx
vxctl=build/native/tools/vxctl/vxctl

bold='' plain=''
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; fi
step() {
  printf '\n%s$ vxctl --sim %s%s\n' "$bold" "$*" "$plain"
  "$vxctl" --sim "$@"
}

echo
echo "A session against the built-in simulator (--sim). Each command starts its own simulator"
echo "and opens and closes the port once. With a real indicator, name its port in place of"
echo "--sim (--port N or --device PATH); vxctl scan finds its rate and address. See docs/vxctl.md."
step weight
step weight --json
step key tare
step batching get
step batching set --verify final=600 fall=25
step system get
step watch --count 3 --interval 200
step trace select 3

echo
echo "libvx.so.1 is built as well (build/native/capi): \"From Linux programs\" in README.md runs"
echo "the Python sample against the simulator from here."
