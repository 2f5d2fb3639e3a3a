#!/usr/bin/env bash
# What the Wine suites run: both DLLs and their test programs from the win32 and win64 presets,
# and the native indicator simulator, build/native/tools/sim/vxsim.
set -euo pipefail
cd "$(dirname "$0")/.."
for preset in win32 win64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
if [ ! -x build/native/tools/sim/vxsim ]; then
  cmake --preset native >/dev/null
  cmake --build --preset native --target vxsim
fi
