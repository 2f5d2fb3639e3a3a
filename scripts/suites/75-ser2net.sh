#!/usr/bin/env bash
# The network backend against a real device server: ser2net with a telnet(rfc2217) accepter
# and a raw tcp accepter in front of the simulator's pty, on 127.0.0.1. The whole command set
# goes through vxctl on both, by VX_COM1 and by --device, and the rate asked at Open must reach
# the pty over RFC 2217 (raw TCP leaves the rate ser2net was configured with). The same backend
# built on Winsock runs under Wine against the same ser2net, in a private prefix: net_check.exe
# and vxctl.exe of the win32 and win64 presets, by --device.
# Ends with "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/../.."

for preset in native win32 win64; do
  { cmake --preset $preset >/dev/null && cmake --build --preset $preset >/dev/null; } || exit 1
done
command -v ser2net >/dev/null || {
  echo "ser2net: not installed (scripts/setup.sh installs it)"
  exit 1
}
vxctl=build/native/tools/vxctl/vxctl
py=/usr/bin/python3

work=$(mktemp -d /tmp/vx-ser2net.XXXXXX)
. tests/wine/harness.sh
harness_init "$work"
mkdir -p "$logs"
sim_pid=
paced_pid=
s2n_pid=
stop() {
  harness_cleanup
  if [ -n "$s2n_pid" ]; then kill "$s2n_pid" 2>/dev/null || true; wait "$s2n_pid" 2>/dev/null || true; fi
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  if [ -n "$paced_pid" ]; then kill "$paced_pid" 2>/dev/null || true; wait "$paced_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap stop EXIT

# The checks whose condition the script works out itself; the Wine steps run through the
# harness's run_step, with their logs. Both count into the harness's totals.
check() { # NAME CONDITION-EXIT-STATUS
  if [ "$2" = 0 ]; then
    echo "ok    $1"
    passed=$((passed + 1))
  else
    echo "FAIL  $1"
    failed=$((failed + 1))
  fi
}

build/native/tools/sim/vxsim --log-rate --log "$work/sim.log" --weight "+0001250 kg" \
  --status 0x35 >"$work/sim.out" &
sim_pid=$!
for _ in $(seq 50); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
pty=$(awk '/^vxsim: /{print $2; exit}' "$work/sim.out")
[ -n "$pty" ] || { echo "vxsim did not start"; exit 1; }

# A second indicator that sends its reply a byte time apart, as one on a real line at 9600
# baud does; ser2net passes each byte on as it comes (chardelay: false).
build/native/tools/sim/vxsim --pace 9600 --weight "+0001250 kg" >"$work/paced.out" 2>/dev/null &
paced_pid=$!
for _ in $(seq 50); do [ -s "$work/paced.out" ] && break; sleep 0.1; done
paced_pty=$(awk '/^vxsim: /{print $2; exit}' "$work/paced.out")
[ -n "$paced_pty" ] || { echo "the paced vxsim did not start"; exit 1; }

free_port() {
  $py -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
rfc_port=$(free_port)
tcp_port=$(free_port)
while [ "$tcp_port" = "$rfc_port" ]; do tcp_port=$(free_port); done
# Two more in front of a device that does not exist, for ser2net's own words.
gone_rfc_port=$(free_port)
while [ "$gone_rfc_port" = "$rfc_port" ] || [ "$gone_rfc_port" = "$tcp_port" ]; do gone_rfc_port=$(free_port); done
gone_tcp_port=$(free_port)
while [ "$gone_tcp_port" = "$rfc_port" ] || [ "$gone_tcp_port" = "$tcp_port" ] || [ "$gone_tcp_port" = "$gone_rfc_port" ]; do gone_tcp_port=$(free_port); done
paced_rfc_port=$(free_port)
paced_tcp_port=$(free_port)
while [ "$paced_tcp_port" = "$paced_rfc_port" ]; do paced_tcp_port=$(free_port); done

# The rate in the connector is the line's until a client sets another over RFC 2217.
cat >"$work/ser2net.yaml" <<EOF
connection: &indicator_rfc2217
  accepter: telnet(rfc2217),tcp,127.0.0.1,$rfc_port
  connector: serialdev,$pty,9600n81,local
connection: &indicator_tcp
  accepter: tcp,127.0.0.1,$tcp_port
  connector: serialdev,$pty,9600n81,local
connection: &missing_rfc2217
  accepter: telnet(rfc2217),tcp,127.0.0.1,$gone_rfc_port
  connector: serialdev,$work/no-such-tty,9600n81,local
connection: &missing_tcp
  accepter: tcp,127.0.0.1,$gone_tcp_port
  connector: serialdev,$work/no-such-tty,9600n81,local
connection: &paced_rfc2217
  accepter: telnet(rfc2217),tcp,127.0.0.1,$paced_rfc_port
  connector: serialdev,$paced_pty,9600n81,local
  options:
    chardelay: false
connection: &paced_tcp
  accepter: tcp,127.0.0.1,$paced_tcp_port
  connector: serialdev,$paced_pty,9600n81,local
  options:
    chardelay: false
EOF
ser2net -n -c "$work/ser2net.yaml" -P "$work/ser2net.pid" >"$work/ser2net.log" 2>&1 &
s2n_pid=$!

# Listening, as the kernel shows it (a probe connection would take the device).
listening() {
  $py - "$@" <<'EOF'
import sys
want = {int(p) for p in sys.argv[1:]}
seen = set()
for line in open("/proc/net/tcp").readlines()[1:]:
    local, state = line.split()[1], line.split()[3]
    if state == "0A":
        seen.add(int(local.split(":")[1], 16))
sys.exit(0 if want <= seen else 1)
EOF
}
for _ in $(seq 50); do listening "$rfc_port" "$tcp_port" "$gone_rfc_port" "$gone_tcp_port" "$paced_rfc_port" "$paced_tcp_port" && break; sleep 0.1; done
listening "$rfc_port" "$tcp_port" "$gone_rfc_port" "$gone_tcp_port" || { echo "ser2net did not listen"; cat "$work/ser2net.log"; exit 1; }
echo "ser2net $s2n_pid on 127.0.0.1:$rfc_port (rfc2217) and :$tcp_port (tcp), in front of $pty"

# ser2net frees the pty a moment after a client leaves; a client that comes sooner is told
# "Port's device already in use" and dropped. So each run waits a little, and a run whose
# Open failed (exit 1) is tried again.
run() { # URL ARGS... -> vxctl's stdout in $out, its exit status in $rc
  local url=$1
  shift
  for _ in 1 2 3 4 5 6 7 8; do
    sleep 0.25
    rc=0
    out=$(VX_COM1=$url "$vxctl" --port 1 "$@" 2>"$work/err") || rc=$?
    [ "$rc" = 1 ] || break
  done
  [ "$rc" = 0 ] || sed 's/^/      /' "$work/err"
}
json() { # PYTHON-EXPRESSION over j, the JSON in $out
  J=$out $py -c "import json, os, sys; j = json.loads(os.environ['J']); sys.exit(0 if ($1) else 1)"
}
last_rate() { tail -n 1 "$work/sim.log" | sed -n 's/.* at \([0-9-]*\) baud$/\1/p'; }

# The weight first, while the simulator still has the weight it started with (KZ zeroes it).
for url in "rfc2217://127.0.0.1:$rfc_port" "tcp://127.0.0.1:$tcp_port"; do
  run "$url" --json weight
  check "${url%%:*}: weight by VX_COM1" "$( [ "$rc" = 0 ] && json 'j["weight"] == "D01KW  5 +0001250 kg\r\n" and j["flags"] == {"zero": 0, "tare": 1, "gross": 0, "hold": 1, "low": 0, "high": 0, "stable": 1}'; echo $?)"
  rc=0
  for _ in 1 2 3 4 5 6 7 8; do
    sleep 0.25
    rc=0
    out=$("$vxctl" --device "$url" --json weight 2>"$work/err") || rc=$?
    [ "$rc" = 1 ] || break
  done
  check "${url%%:*}: weight by vxctl --device $url" "$( [ "$rc" = 0 ] && json '"+0001250 kg" in j["weight"]'; echo $?)"
done

for scheme in rfc2217 tcp; do
  port=$rfc_port
  final=500
  if [ "$scheme" = tcp ]; then port=$tcp_port; final=600; fi
  url=$scheme://127.0.0.1:$port

  for key in null tare print-batching print-result start end; do
    run "$url" --json key "$key"
    check "$scheme: key $key" "$( [ "$rc" = 0 ] && json 'j["result"] == 0'; echo $?)"
  done

  run "$url" --json select 7
  check "$scheme: select 7 (HE)" "$( [ "$rc" = 0 ] && json 'j == {"selected": 7, "result": 0}' && grep -q 'frame D01HE[0 ]*7<CR><LF>' "$work/sim.log"; echo $?)"

  run "$url" --json batching set code=3 zeroband=4 optional=1 preliminary=450 final=$final fall=20 over=6 under=7
  run "$url" --json batching get
  check "$scheme: batching record down and back up" "$( [ "$rc" = 0 ] && json "j == {'code': 3, 'zeroband': 4, 'optional': 1, 'preliminary': 450, 'final': $final, 'fall': 20, 'over': 6, 'under': 7}"; echo $?)"

  run "$url" --json system set 1=1 4=12 5=-3 10=3 21=$((final / 100)) 52=1
  run "$url" --json system get
  check "$scheme: system settings down and back up" "$( [ "$rc" = 0 ] && json "j['1'] == 1 and j['4'] == 12 and j['5'] == -3 and j['10'] == 3 and j['21'] == $((final / 100)) and j['52'] == 1"; echo $?)"

done

# The rate: RFC 2217 carries it to the line; raw TCP leaves the connector's 9600.
for rate in 19200 4800 115200; do
  run "rfc2217://127.0.0.1:$rfc_port" --rate "$rate" weight
  got=$(last_rate)
  check "rfc2217: Open at $rate reaches the pty ($got)" "$( [ "$rc" = 0 ] && [ "$got" = "$rate" ]; echo $?)"
done
run "tcp://127.0.0.1:$tcp_port" --rate 19200 weight
got=$(last_rate)
check "tcp: the pty keeps ser2net's own rate ($got)" "$( [ "$rc" = 0 ] && [ "$got" = 9600 ]; echo $?)"
check "tcp: --rate gets a note that it goes nowhere" "$(grep -q '^vxctl: note: .* is a raw device server: .* --rate goes nowhere' "$work/err"; echo $?)"

# Replies paced a byte at a time come through whole, poll after poll, with no pause between
# polls: each byte is its own segment, which the device server's Nagle wait would hold back
# into a gap if the acknowledgement were delayed.
for url in "rfc2217://127.0.0.1:$paced_rfc_port" "tcp://127.0.0.1:$paced_tcp_port"; do
  sleep 0.25
  rc=0
  "$vxctl" --device "$url" watch --count 40 --interval 0 --format csv >"$work/paced.csv" 2>"$work/paced.err" || rc=$?
  good=$(grep -c ' +0001250 kg,1250,kg,.*,0,$' "$work/paced.csv")
  check "${url%%:*}: 40 paced replies read whole back to back ($good read, exit $rc)" "$( [ "$rc" = 0 ] && [ "$good" = 40 ]; echo $?)"
done

# ser2net's own words in place of the line, quoted as it prints them: over RFC 2217 they come
# while negotiating (Open fails, -1); over raw TCP Open fails if they come before it ends,
# else the first command (-3 or -4).
said() { # WORDS: vxctl's standard error quotes them as the device server's
  grep -qF "the device server said \"$1\" and hung up" "$work/err"
}
for scheme in rfc2217 tcp; do
  port=$gone_rfc_port
  want="1"
  if [ "$scheme" = tcp ]; then port=$gone_tcp_port; want="1 3 4"; fi
  rc=0
  "$vxctl" --device "$scheme://127.0.0.1:$port" weight >/dev/null 2>"$work/err" || rc=$?
  ok=$( [[ " $want " == *" $rc "* ]] && said "Device open failure: Value or file not found"; echo $?)
  check "$scheme: a missing device is told in ser2net's words (exit $rc)" "$ok"
  [ "$ok" = 0 ] || sed 's/^/      /' "$work/err"
done
# A port another client holds: one client at a time unless max-connections says more.
$py -c 'import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
print("held", flush=True)
time.sleep(5)' "$rfc_port" >"$work/hold.out" &
hold_pid=$!
for _ in $(seq 50); do grep -q held "$work/hold.out" && break; sleep 0.1; done
sleep 0.3
rc=0
"$vxctl" --device "rfc2217://127.0.0.1:$rfc_port" weight >/dev/null 2>"$work/err" || rc=$?
kill "$hold_pid" 2>/dev/null || true
wait "$hold_pid" 2>/dev/null || true
ok=$( [ "$rc" = 1 ] && said "Port already in use"; echo $?)
check "rfc2217: a port another client holds is told in ser2net's words (exit $rc)" "$ok"
[ "$ok" = 0 ] || sed 's/^/      /' "$work/err"

# doctor and ports in front of ser2net: every step passes on the RFC 2217 accepter, the rate
# included; a missing device behind it is told in ser2net's words with the fix; a VX_COM<n>
# that names a device server is listed as one and, with --probe, connects and negotiates.
sleep 0.5
rc=0
out=$("$vxctl" --device "rfc2217://127.0.0.1:$rfc_port" --rate 19200 doctor 2>&1) || rc=$?
check "rfc2217: doctor passes every step against ser2net (exit $rc)" "$( [ "$rc" = 0 ] && grep -q '^ok      the device server set its line to 19200 baud$' <<<"$out" && grep -q '^ok      the indicator at address 1 answered: D01KW' <<<"$out"; echo $?)"
[ "$rc" = 0 ] || sed 's/^/      /' <<<"$out"
rc=0
out=$("$vxctl" --device "rfc2217://127.0.0.1:$gone_rfc_port" doctor 2>&1) || rc=$?
check "rfc2217: doctor tells a missing device behind ser2net in its words, with the fix (exit $rc)" "$( [ "$rc" = 2 ] && grep -q '^error   the device server answered "Device open failure: Value or file not found" and hung up$' <<<"$out" && grep -q 'max-connections' <<<"$out"; echo $?)"
[ "$rc" = 2 ] || sed 's/^/      /' <<<"$out"
sleep 0.5
out=$(VX_COM4="rfc2217://127.0.0.1:$rfc_port" "$vxctl" ports --probe 2>&1)
check "ports --probe: VX_COM4 naming ser2net connects and negotiates" "$(grep -Eq "^rfc2217://127.0.0.1:$rfc_port +free +server +COM4$" <<<"$out"; echo $?)"

# A watch across a ser2net restart, over each scheme: the watch reads again by itself, and its
# records show the gap: the loss once, a failed poll per attempt at most, the recovery once.
start_ser2net() {
  ser2net -n -c "$work/ser2net.yaml" -P "$work/ser2net.pid" >>"$work/ser2net.log" 2>&1 &
  s2n_pid=$!
  for _ in $(seq 50); do listening "$rfc_port" "$tcp_port" && return 0; sleep 0.1; done
  return 1
}
stop_ser2net() {
  local pid=$s2n_pid
  s2n_pid=
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
for scheme in rfc2217 tcp; do
  port=$rfc_port
  [ "$scheme" = tcp ] && port=$tcp_port
  sleep 0.5  # ser2net frees the pty after the last client
  "$vxctl" --device "$scheme://127.0.0.1:$port" watch --format ndjson --interval 100 \
    >"$work/watch.ndjson" 2>"$work/watch.err" &
  watch_pid=$!
  for _ in $(seq 50); do [ "$(grep -c '"result":0' "$work/watch.ndjson")" -ge 5 ] && break; sleep 0.1; done
  stop_ser2net
  sleep 1.5
  start_ser2net || { echo "ser2net did not listen again"; cat "$work/ser2net.log"; }
  back=$($py -c 'import time; print(time.time())')
  for _ in $(seq 100); do grep -q '"event":"line recovered"' "$work/watch.ndjson" && break; sleep 0.1; done
  sleep 0.5
  kill -TERM "$watch_pid"
  rc=0
  wait "$watch_pid" || rc=$?
  ok=$(BACK=$back $py - "$work/watch.ndjson" <<'EOF'
import datetime, json, os, sys
recs = [json.loads(l) for l in open(sys.argv[1])]
kinds = [r.get("event", "ok" if r.get("result") == 0 else "failed") for r in recs]
t = lambda r: datetime.datetime.fromisoformat(r["time"].replace("Z", "+00:00")).timestamp()
try:
    lost, back = kinds.index("line lost"), kinds.index("line recovered")
    assert kinds.count("line lost") == 1 and kinds.count("line recovered") == 1, kinds
    assert set(kinds[:lost]) == {"ok"} and "ok" not in kinds[lost:back], kinds
    assert kinds[back + 1] == "ok", kinds
    failed = [r for r in recs[lost:back] if "result" in r]
    assert failed and all(r["result"] < 0 and r["error"] for r in failed), failed
    gap = t(recs[back]) - t(recs[lost])
    assert gap >= 1.4, gap  # the records show the time ser2net was away
    # At most one failed poll per interval (0.1 s), and the line read within the backoff's
    # bound (5 s, here under 2 s) of ser2net listening again.
    assert len(failed) <= gap / 0.1 + 2, (len(failed), gap)
    assert t(recs[back]) - float(os.environ["BACK"]) < 5.0, t(recs[back]) - float(os.environ["BACK"])
    assert "was lost (the device server" in recs[back]["note"], recs[back]["note"]
    print(0)
except (AssertionError, ValueError) as e:
    print("1", e)
EOF
)
  check "$scheme: a watch reads again after ser2net restarts, the gap in its records (exit $rc)" "$( [ "$rc" = 13 ] && [ "$ok" = 0 ] && grep -q 'the line was lost 1 time' "$work/watch.err"; echo $?)"
  [ "$ok" = 0 ] && [ "$rc" = 13 ] || { echo "      $ok"; sed 's/^/      /' "$work/watch.ndjson" "$work/watch.err" | head -40; }
done

# The DLL opens COM ports only: the network backend stays out of it, and in vxctl.exe.
for bits in 32 64; do
  dll=build/win$bits/server/Vm4825X7_RS232.dll
  check "win$bits: the DLL does not import ws2_32" "$( [ -f "$dll" ] && ! objdump -p "$dll" | grep -qi 'DLL Name: ws2_32'; echo $?)"
done

# Winsock: net_check.exe (CVX on the network backend) in the private prefix.
net_check=$PWD/build/win32/tests/net/net_check.exe
if prepare wine-prefix boot_wine </dev/null; then
  for scheme in rfc2217 tcp; do
    port=$rfc_port
    [ "$scheme" = tcp ] && port=$tcp_port
    for _ in 1 2 3 4 5 6 7 8; do
      sleep 0.25
      rc=0
      out=$(timeout 60 wine "$net_check" "$scheme://127.0.0.1:$port" 4800 </dev/null 2>&1) || rc=$?
      [ "$rc" = 1 ] && [[ $out == "open -1"* ]] || break
    done
    want=4800
    [ "$scheme" = tcp ] && want=9600
    got=$(last_rate)
    check "wine: net_check.exe over $scheme, the pty at $got" "$( [ "$rc" = 0 ] && [ "$got" = "$want" ]; echo $?)"
    [ "$rc" = 0 ] || echo "$out" | sed 's/^/      /'
  done
  rc=0
  out=$(timeout 60 wine "$net_check" "rfc2217://127.0.0.1:$(free_port)" 9600 </dev/null 2>&1) || rc=$?
  check "wine: a refused connection gives -1 at open" "$( [ "$rc" = 1 ] && [[ $out == "open -1"* ]]; echo $?)"
fi

# vxctl.exe of each bitness by --device URL: the reading as JSON, the trace through the tap
# in front of the network port, and a refused connection told as a network device's.
wine64=/usr/lib/wine/wine64
vxctl_exe() { # BITS ARGS...: vxctl.exe's output without its CR, stderr into $work/exe.err
  local bits=$1 runner=wine
  shift
  [ "$bits" = 64 ] && runner=$wine64
  timeout 60 "$runner" "$PWD/build/win$bits/tools/vxctl/vxctl.exe" "$@" </dev/null \
    2>"$work/exe.err" | tr -d '\r'
  return "${PIPESTATUS[0]}"
}
# exe_json BITS URL PYTHON-EXPRESSION ARGS...: vxctl.exe exits 0 and its JSON j satisfies the
# expression; a run that ser2net turned away (exit 1) is tried again, as above.
exe_json() {
  local bits=$1 url=$2 expr=$3 rc out
  shift 3
  for _ in 1 2 3 4 5 6 7 8; do
    sleep 0.25
    rc=0
    out=$(vxctl_exe "$bits" --device "$url" "$@") || rc=$?
    [ "$rc" = 1 ] || break
  done
  printf 'exit %s\n%s\n' "$rc" "$out"
  tr -d '\r' <"$work/exe.err"
  [ "$rc" = 0 ] && J=$out $py -c "import json, os, sys; j = json.loads(os.environ['J']); sys.exit(0 if ($expr) else 1)"
}
exe_refused() { # BITS URL: exit 1, and the hint of a device server
  local rc=0
  vxctl_exe "$1" --device "$2" weight || rc=$?
  local err
  err=$(tr -d '\r' <"$work/exe.err")
  printf 'exit %s\n%s\n' "$rc" "$err"
  [ "$rc" = 1 ] && [ "$err" = "vxctl: -1: cannot open $2: connection refused; check the host and the port, and that the device server is running and reachable from here" ]
}
# ser2net writes its words and hangs up at once; a reset that overtakes them on the way (seen
# now and then under Wine's Winsock) leaves nothing to quote, so a run without them is tried
# again, three times at most, and each run's output stays in the log.
exe_said() { # BITS URL EXITS WORDS: one of the exit codes, ser2net's words quoted
  local rc err try
  for try in 1 2 3; do
    rc=0
    vxctl_exe "$1" --device "$2" weight || rc=$?
    err=$(tr -d '\r' <"$work/exe.err")
    printf 'try %s: exit %s\n%s\n' "$try" "$rc" "$err"
    [[ " $3 " == *" $rc "* ]] && [[ $err == *"the device server said \"$4\" and hung up"* ]] && return 0
    sleep 0.5
  done
  return 1
}
exe_doctor() { # BITS URL: every step of doctor passes over Winsock
  local rc=0 out
  out=$(vxctl_exe "$1" --device "$2" --rate 19200 doctor) || rc=$?
  printf 'exit %s\n%s\n' "$rc" "$out"
  [ "$rc" = 0 ] && grep -q '^ok      the device server set its line to 19200 baud$' <<<"$out" &&
    grep -q '^ok      the indicator at address 1 answered: D01KW' <<<"$out"
}
reading='j["weight"].startswith("D01KW") and j["weight"].endswith(" kg\r\n") and set(j["flags"]) == {"zero", "tare", "gross", "hold", "low", "high", "stable"}'
traced='j["exchanges"][0]["frame"] == "D01KW\r\n" and j["exchanges"][0]["accepted"] and j["output"]["weight"] == j["exchanges"][0]["reply"]'
for bits in 32 64; do
  for scheme in rfc2217 tcp; do
    port=$rfc_port
    [ "$scheme" = tcp ] && port=$tcp_port
    run_step "wine-vxctl$bits-$scheme-weight" exe_json $bits "$scheme://127.0.0.1:$port" "$reading" --json weight
    run_step "wine-vxctl$bits-$scheme-refused" exe_refused $bits "$scheme://127.0.0.1:$(free_port)"
  done
  run_step "wine-vxctl$bits-rfc2217-trace" exe_json $bits "rfc2217://127.0.0.1:$rfc_port" "$traced" trace --json weight
  sleep 0.5
  run_step "wine-vxctl$bits-rfc2217-doctor" exe_doctor $bits "rfc2217://127.0.0.1:$rfc_port"
  run_step "wine-vxctl$bits-rfc2217-missing-device" exe_said $bits "rfc2217://127.0.0.1:$gone_rfc_port" 1 "Device open failure: Value or file not found"
  run_step "wine-vxctl$bits-tcp-missing-device" exe_said $bits "tcp://127.0.0.1:$gone_tcp_port" "1 3 4" "Device open failure: Value or file not found"
done

pid=$s2n_pid
s2n_pid=
kill "$pid"
wait "$pid" 2>/dev/null || true
check "ser2net $pid stopped by its pid" "$( ! kill -0 "$pid" 2>/dev/null; echo $?)"

finish
