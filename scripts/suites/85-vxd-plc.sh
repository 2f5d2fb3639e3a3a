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
"$py" -c 'import paho.mqtt.client, pytest, pymodbus.client, selenium.webdriver' || {
  echo "vxd PLC suite: python3-paho-mqtt, python3-pytest, python3-pymodbus and python3-selenium" \
    "are needed (scripts/setup.sh)"
  exit 1
}
cmake --preset native >/dev/null
cmake --build --preset native
"$py" -m pytest -q -p no:cacheprovider tests/plc
