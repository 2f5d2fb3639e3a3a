#!/usr/bin/env bash
# The layout's include rules, then the native build with warnings as errors and every native
# test.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/check_layout.sh
cmake --preset native >/dev/null
cmake --build --preset native
ctest --test-dir build/native --output-on-failure -j "$(nproc)"
