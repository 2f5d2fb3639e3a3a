#!/usr/bin/env bash
# vxd end to end: a real mosquitto started on 127.0.0.1 and a free port, vxsim on ptys, and
# paho-mqtt as the consumer; the faults (the broker killed, absent, a simulator killed,
# SIGHUP, SIGTERM), TLS and passwords, sd_notify, and the journal (tampered with sqlite3, on
# small tmpfs disks mounted as root). Fails, never skips, when a peer is
# missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
py=/usr/bin/python3
for tool in mosquitto mosquitto_passwd mosquitto_sub openssl sqlite3 setpriv; do
  command -v "$tool" >/dev/null || {
    echo "vxd suite: $tool is not installed (scripts/setup.sh installs it)"
    exit 1
  }
done
"$py" -c 'import paho.mqtt.client, pytest' || {
  echo "vxd suite: python3-paho-mqtt and python3-pytest are needed (scripts/setup.sh)"
  exit 1
}
cmake --preset native >/dev/null
cmake --build --preset native
"$py" -m pytest -q -p no:cacheprovider tests/gateway
