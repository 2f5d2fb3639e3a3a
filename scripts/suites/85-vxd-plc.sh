#!/usr/bin/env bash
# vxd for PLCs and operators, end to end: its Modbus TCP server against pymodbus and mbpoll,
# its HTTP API, event stream and /metrics (checked by promtool), and the live page in
# headless Chromium driven by selenium; mosquitto and vxsim as in the vxd suite. Fails,
# never skips, when a peer is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
py=/usr/bin/python3
for tool in mosquitto mbpoll promtool chromium chromedriver; do
  command -v "$tool" >/dev/null || {
    echo "vxd PLC suite: $tool is not installed (scripts/setup.sh installs it)"
    exit 1
  }
done
"$py" -c 'import paho.mqtt.client, pytest, pymodbus.client, selenium.webdriver, PIL' || {
  echo "vxd PLC suite: python3-paho-mqtt, python3-pytest, python3-pymodbus, python3-selenium" \
    "and python3-pil are needed (scripts/setup.sh)"
  exit 1
}
cmake --preset native >/dev/null
cmake --build --preset native
"$py" -m pytest -q -p no:cacheprovider tests/plc
# The listeners again on vxd built with AddressSanitizer and UndefinedBehaviorSanitizer: malformed
# Modbus frames, many event-stream clients and the page made with its tiles, where a stray read
# would show (a sanitizer's report in vxd's log fails the test that ran it).
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize --target vxd
VXD=$PWD/build/sanitize/gateway/vxd ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$py" -m pytest -q -p no:cacheprovider tests/plc/test_modbus.py tests/plc/test_http.py \
  tests/plc/test_page.py
