#!/usr/bin/env bash
# Native build with warnings as errors, and every native test.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset native >/dev/null
cmake --build --preset native
ctest --test-dir build/native --output-on-failure -j "$(nproc)"
