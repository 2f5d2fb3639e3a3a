#!/usr/bin/env bash
# The concurrency test under ThreadSanitizer: sixteen objects on sixteen simulated ports on
# sixteen threads. VX_STRESS_ITERATIONS sets the rounds per thread (10 exchanges each).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset tsan >/dev/null
cmake --build --preset tsan
export VX_STRESS_ITERATIONS=${VX_STRESS_ITERATIONS:-20}
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build/tsan/tests/stress/vxconcurrency_tests --gtest_brief=0
