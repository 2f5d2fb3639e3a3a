#!/usr/bin/env bash
# The reliability programs under Wine, for both DLLs: eight threads of the multi-threaded
# apartment beside a ninth that creates and releases objects, the soak with its memory figures,
# registration faults and bad late-bound input from C++, VBScript and JScript. VX_STRESS_ROUNDS
# and VX_SOAK_READS, VX_SOAK_STRING_READS, VX_SOAK_CYCLES set the counts.
set -euo pipefail
cd "$(dirname "$0")/../.."
for preset in win32 win64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
if [ ! -x build/native/tools/sim/vxsim ]; then
  cmake --preset native >/dev/null
  cmake --build --preset native --target vxsim
fi
bash tests/winstress/run_winstress.sh build/win32 build/win64 build/native/tools/sim/vxsim
