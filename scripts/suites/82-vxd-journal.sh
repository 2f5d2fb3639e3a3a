#!/usr/bin/env bash
# vxd's weighings across what goes wrong at run time: the broker stopped for a minute while
# three indicators take weighings (all delivered after, in id order), vxd killed with SIGKILL
# during a burst of captures twenty times (verify passes, ids consecutive, every acknowledged
# capture kept), and the journal's disk full on a small tmpfs (captures fail with that cause,
# the live topics go on, the journal picks up again). Real mosquitto, paho-mqtt, vxsim and
# sqlite3; root for the tmpfs. Fails, never skips, when a peer is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
py=/usr/bin/python3
for tool in mosquitto mosquitto_sub sqlite3 mount umount; do
  command -v "$tool" >/dev/null || {
    echo "vxd journal suite: $tool is not installed (scripts/setup.sh installs it)"
    exit 1
  }
done
if [ "$(id -u)" != 0 ]; then
  echo "vxd journal suite: the full-disk case mounts a tmpfs and needs root"
  exit 1
fi
"$py" -c 'import paho.mqtt.client, pytest' || {
  echo "vxd journal suite: python3-paho-mqtt and python3-pytest are needed (scripts/setup.sh)"
  exit 1
}
cmake --preset native >/dev/null
cmake --build --preset native
"$py" -m pytest -q -p no:cacheprovider tests/weighings
