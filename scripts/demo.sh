#!/usr/bin/env bash
# The main job in one command: installs what is missing, builds vxctl and runs a short session
# against its built-in simulator, so a newcomer sees the tool work without any hardware.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native --target vxctl vxsim
vxctl=build/native/tools/vxctl/vxctl

bold='' plain=''
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; fi
step() {
  printf '\n%s$ vxctl %s%s\n' "$bold" "$*" "$plain"
  "$vxctl" "$@"
}

echo
echo "A session against the built-in simulator, used because no port is named. Each command"
echo "starts its own simulator and opens and closes the port once. See docs/vxctl.md."
step weight
step key tare
step batching get
step batching set final=600 fall=25
step system get
step trace select 3
