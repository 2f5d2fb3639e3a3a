#!/usr/bin/env bash
# The main job in one command: installs what is missing (a compiler, CMake, Ninja, python3,
# vxd's libraries, mosquitto), builds vxctl, the simulator, libvx and vxd, runs a short session
# against vxctl's built-in simulator, then vxd with simulated indicators beside a broker of its
# own, so a newcomer sees both work without any hardware. The tests are not built here (they
# need GoogleTest); the test command builds them in the same folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh main
cmake --preset native -DVX_TESTS=OFF >/dev/null
cmake --build --preset native --target vxctl vxsim vx vxd
vxctl=build/native/tools/vxctl/vxctl
vxd=build/native/gateway/vxd

bold='' plain=''
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; fi
step() {
  printf '\n%s$ vxctl --sim %s%s\n' "$bold" "$*" "$plain"
  "$vxctl" --sim "$@"
}
title() { printf '\n%s%s%s\n' "$bold" "$*" "$plain"; }

echo
echo "A session against the built-in simulator (--sim). Each command starts its own simulator"
echo "and opens and closes the port once. With a real indicator, name its port in place of"
echo "--sim (--port N or --device PATH); vxctl scan finds its rate and address. See docs/vxctl.md."
step weight
step weight --json
step key tare
step batching get
step batching set --verify final=600 fall=25
step system get
step watch --count 3 --interval 200
step trace select 3

# vxd: two indicators simulated inside it, served to MQTT, Modbus TCP and the page on ports the
# kernel found free, every listener on 127.0.0.1; the broker and vxd are stopped by their PIDs.
demo=$(mktemp -d /tmp/vxd-demo.XXXXXX)
pids=()
stop() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
  rm -rf "$demo"
}
trap stop EXIT
read -r mqtt modbus http < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$mqtt" \
  >"$demo/mosquitto.conf"
mosquitto -c "$demo/mosquitto.conf" >"$demo/mosquitto.log" 2>&1 &
pids+=($!)
printf '[gateway]\nname = "demo"\n[mqtt]\nurl = "mqtt://127.0.0.1:%s"\n' "$mqtt" >"$demo/vxd.toml"
printf '[modbus]\nlisten = "127.0.0.1:%s"\n[http]\nlisten = "127.0.0.1:%s"\n' "$modbus" "$http" \
  >>"$demo/vxd.toml"

echo
echo "vxd serves indicators to MQTT, Modbus TCP and a live page. Here it serves two simulated"
echo "inside it (sim1, sim2) beside a broker of its own; the configuration names the ports:"
printf '\n%s$ cat %s%s\n' "$bold" "$demo/vxd.toml" "$plain"
cat "$demo/vxd.toml"
# The broker up first, so that the state below is vxd's first, not a retry's.
python3 -c '
import socket, sys, time
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=0.2).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit("mosquitto did not start")' "$mqtt" || { cat "$demo/mosquitto.log"; exit 1; }
printf '\n%s$ vxd --sim 2 --config %s &%s\n' "$bold" "$demo/vxd.toml" "$plain"
"$vxd" --sim 2 --config "$demo/vxd.toml" 2>"$demo/vxd.log" &
pids+=($!)

printf '\n%s$ mosquitto_sub -p %s -C 1 -v -t vx/demo/sim1/state%s\n' "$bold" "$mqtt" "$plain"
mosquitto_sub -h 127.0.0.1 -p "$mqtt" -C 1 -W 10 -v -t vx/demo/sim1/state ||
  { echo "no state on MQTT in 10 s; vxd said:"; cat "$demo/vxd.log"; exit 1; }

# Input registers 0-9 of unit 1 (sim1), read with a socket alone; docs/vxd.md has the map.
title "Modbus TCP at 127.0.0.1:$modbus, unit 1, input registers 0-9 (function 4)"
python3 -c '
import socket, struct, sys
# The header (transaction, protocol 0, length 6, unit 1), then function 4 from 0 for 10.
request = struct.pack(">HHHBBHH", 1, 0, 6, 1, 4, 0, 10)
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5) as s:
    s.sendall(request)

    def take(n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                sys.exit("vxd closed the connection")
            data += chunk
        return data

    head = take(9)  # the header, the function and the byte count (or the exception code)
    if head[7] != 4:
        sys.exit("exception 0x%02x" % head[8])
    r = struct.unpack(">10H", take(20))
print("registers", " ".join("%04X" % v for v in r))
print("0-1 float32 %g; 2-3 int32 %d; 4 decimals %d; 5 unit code %d (2: kg)" % (
    struct.unpack(">f", struct.pack(">HH", r[0], r[1]))[0],
    struct.unpack(">i", struct.pack(">HH", r[2], r[3]))[0], r[4], r[5]))
print("6 flags %04X: online %d, value valid %d, stable %d; 7 quality %d (0: good)" % (
    r[6], r[6] >> 15 & 1, r[6] >> 14 & 1, r[6] >> 6 & 1, r[7]))
print("8 age %d x 100 ms; 9 update counter %d" % (r[8], r[9]))' "$modbus" ||
  { cat "$demo/vxd.log"; exit 1; }

title "The live page"
python3 -c '
import sys, urllib.request
url = "http://127.0.0.1:%s/" % sys.argv[1]
with urllib.request.urlopen(url, timeout=5) as r:
    print("%s answers %d, %s" % (url, r.status, r.headers["Content-Type"]))' "$http" ||
  { cat "$demo/vxd.log"; exit 1; }
if [ -t 0 ] && [ -t 1 ]; then
  read -r -p "Open it in a browser on this machine; press Enter to stop vxd and the broker. "
fi
stop
trap - EXIT
echo "vxd and the broker are stopped. Every key, topic and register is in docs/vxd.md;"
echo "\"Many consumers: vxd and MQTT\" in README.md runs vxd with real indicators."

echo
echo "libvx.so.1 is built as well (build/native/capi): \"From Linux programs\" in README.md runs"
echo "the Python sample against the simulator from here."
