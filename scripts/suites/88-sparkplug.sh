#!/usr/bin/env bash
# vxd as a Sparkplug B edge node end to end: a real mosquitto on 127.0.0.1, vxsim on ptys, and
# paho-mqtt as the host application; every payload decoded by Python's protobuf over the
# project's schema (protoc at test time) and by the npm package sparkplug-payload, which must
# agree. Fails, never skips, when a peer is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
py=/usr/bin/python3
node_prefix=${VX_NODE_PREFIX:-/opt/vx-test/node}
for tool in mosquitto protoc node; do
  command -v "$tool" >/dev/null || {
    echo "sparkplug suite: $tool is not installed (scripts/setup.sh installs it)"
    exit 1
  }
done
"$py" -c 'import paho.mqtt.client, pytest, google.protobuf' || {
  echo "sparkplug suite: python3-paho-mqtt, python3-pytest and python3-protobuf are needed (scripts/setup.sh)"
  exit 1
}
[ -f "$node_prefix/node_modules/sparkplug-payload/package.json" ] || {
  echo "sparkplug suite: sparkplug-payload is not in $node_prefix (scripts/setup.sh installs it)"
  exit 1
}
cmake --preset native >/dev/null
cmake --build --preset native
VX_NODE_PREFIX=$node_prefix "$py" -m pytest -q -p no:cacheprovider tests/sparkplug
