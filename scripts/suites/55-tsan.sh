#!/usr/bin/env bash
# The concurrency test under ThreadSanitizer: sixteen objects on sixteen simulated ports on
# sixteen threads. VX_STRESS_ITERATIONS sets the rounds per thread (10 exchanges each). Then
# vxd's threads, from its unit tests and end to end.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset tsan >/dev/null
cmake --build --preset tsan
export VX_STRESS_ITERATIONS=${VX_STRESS_ITERATIONS:-20}
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build/tsan/tests/stress/vxconcurrency_tests --gtest_brief=0

# vxd's threads: the gateway's unit tests, then vxd itself end to end against mosquitto, built
# with ThreadSanitizer (a report in its log fails the test).
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build/tsan/tests/gateway/vxgateway_tests --gtest_brief=1
VXD=$PWD/build/tsan/gateway/vxd TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/gateway/test_vxd.py \
  tests/gateway/test_broker.py tests/gateway/test_faults.py
# The Modbus server and the HTTP side, in a run of their own (their conftest is another); the
# HTTP library is not instrumented (tests/plc/tsan.supp says why).
VXD=$PWD/build/tsan/gateway/vxd \
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/plc/tsan.supp" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/plc/test_modbus.py tests/plc/test_http.py
# The Sparkplug node's thread beside the MQTT loop and the lines (its peers as suite 88's).
VXD=$PWD/build/tsan/gateway/vxd TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/sparkplug
# The weighings: the workers booking while the MQTT loop delivers and HTTP and Modbus ask.
VXD=$PWD/build/tsan/gateway/vxd \
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/plc/tsan.supp" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/gateway/test_weighings.py
