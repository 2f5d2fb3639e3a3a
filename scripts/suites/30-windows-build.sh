#!/usr/bin/env bash
# Cross builds for 32-bit and 64-bit Windows; the products import only Windows' own DLLs, and the
# server, built without exceptions, carries none of the runtime's exception support.
set -euo pipefail
cd "$(dirname "$0")/../.."
for preset in win32 win64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  bash scripts/check_imports.sh "build/$preset"
  bash scripts/check_exception_free.sh "build/$preset/server/Vm4825X7_RS232.dll"
done
