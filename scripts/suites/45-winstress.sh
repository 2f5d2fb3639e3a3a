#!/usr/bin/env bash
# The reliability programs under Wine, for both DLLs: eight threads of the multi-threaded
# apartment beside a ninth that creates and releases objects, the soak with its memory figures,
# registration faults and bad late-bound input from C++, VBScript and JScript. VX_STRESS_ROUNDS
# and VX_SOAK_READS, VX_SOAK_STRING_READS, VX_SOAK_CYCLES set the counts.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/build_for_wine.sh
bash tests/winstress/run_winstress.sh build/win32 build/win64 build/native/tools/sim/vxsim
