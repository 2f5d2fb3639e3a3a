#!/usr/bin/env bash
# Cross builds for 32-bit and 64-bit Windows; the products import only Windows' own DLLs.
set -euo pipefail
cd "$(dirname "$0")/../.."
for preset in win32 win64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  bash scripts/check_imports.sh "build/$preset"
done
