#!/usr/bin/env bash
# The automation server under Wine: both DLLs and their test programs from the win32 and win64
# presets, the native indicator simulator, then tests/wine/run_wine_tests.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/build_for_wine.sh
bash tests/wine/run_wine_tests.sh build/win32 build/win64 build/native/tools/sim/vxsim
