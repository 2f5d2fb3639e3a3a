"""vxd's lines when one misbehaves: a lost line waits for its next attempt and costs nothing
meanwhile; a flood of requests leaves the polls their turn; a request whose requester gave up
is never sent; a PLC's retry of a press joins the first; every thread of vxd --sim blocks the
stop signals."""
import json
import os
import re
import signal
import socket
import struct
import threading
import time
import urllib.request

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

from conftest import Broker, Consumer, Sim, Vxd, free_port, toml_config, wait_until
from test_vxd import online


def plant(tmp, cleanup, sim_args=(), poll_ms=0, extra=""):
    """A broker, one simulator "a", vxd with /metrics on a free port, and a consumer."""
    broker = Broker(tmp)
    cleanup(broker)
    sim = Sim(tmp, "a", *sim_args)
    cleanup(sim)
    http = free_port()
    extra = f'[http]\nlisten = "127.0.0.1:{http}"\n' + extra
    ind = {"id": "a", "port": str(sim.link), "poll_ms": poll_ms, "unit_id": 1}
    vxd = Vxd(tmp, toml_config(f"mqtt://127.0.0.1:{broker.port}", "gw", [ind], extra=extra))
    cleanup(vxd)
    consumer = Consumer(broker.port)
    cleanup(consumer)
    assert online(consumer, "vx/gw/a/availability", 10), vxd.log()
    return broker, sim, vxd, consumer, http


def polls(http, outcome):
    with urllib.request.urlopen(f"http://127.0.0.1:{http}/metrics", timeout=5) as r:
        text = r.read().decode()
    m = re.search(r'^vxd_indicator_polls_total\{indicator="a",outcome="%s"\} (\S+)$' % outcome,
                  text, re.M)
    assert m, text
    return float(m.group(1))


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_lost_line_costs_nothing_while_it_waits_for_its_next_attempt(tmp, cleanup):
    broker, sim, vxd, consumer, http = plant(tmp, cleanup, poll_ms=0)
    since = time.monotonic()
    sim.kill()
    assert consumer.wait("vx/gw/a/availability", lambda p: p == b"offline", 5, since), vxd.log()
    time.sleep(0.5)
    failed0, cpu0, t0 = polls(http, "failed"), cpu_seconds(vxd.proc.pid), time.monotonic()
    errors0 = len(consumer.seen("vx/gw/a/error"))
    time.sleep(3.0)
    failed1, cpu1, t1 = polls(http, "failed"), cpu_seconds(vxd.proc.pid), time.monotonic()
    share = (cpu1 - cpu0) / (t1 - t0)
    # The layer's backoff doubles from 100 ms to 5 s: a handful of attempts in 3 s, each one
    # failed poll; a worker that spins makes a million and takes a whole core.
    assert share < 0.2, f"vxd took {share:.0%} of a core while its only line was lost"
    assert failed1 - failed0 <= 10, (failed0, failed1)
    # Errors only when the cause changes; the countdown is a field of its own.
    errors = [json.loads(m[2]) for m in consumer.seen("vx/gw/a/error")]
    assert len(errors) - errors0 <= 1, errors[errors0:]
    for e in errors:
        assert "retry_in_ms" in e and "again in" not in e["error"], e
    for a, b in zip(errors, errors[1:]):
        assert (a["result"], a["error"]) != (b["result"], b["error"]), (a, b)
    with urllib.request.urlopen(f"http://127.0.0.1:{http}/api/indicators/a", timeout=5) as r:
        view = json.loads(r.read())
    assert view["error"]["retry_in_ms"] > 0 and "again in" not in view["error"]["error"], view
    # Started again at the same link: the layer's next attempt finds it.
    since = time.monotonic()
    sim.start()
    assert online(consumer, "vx/gw/a/availability", 10, since), vxd.log()[-3000:]


def test_a_flood_of_requests_leaves_the_polls_their_turn(tmp, cleanup):
    # Replies paced at 9600 baud: some 30 exchanges a second, fewer than the flood asks for.
    broker, sim, vxd, consumer, http = plant(tmp, cleanup, sim_args=("--pace", "9600"))
    time.sleep(1.0)
    ok0, t0 = polls(http, "ok"), time.monotonic()
    time.sleep(2.0)
    unloaded = (polls(http, "ok") - ok0) / (time.monotonic() - t0)
    assert unloaded > 5, unloaded

    flooder = mqtt.Client(client_id="flood", protocol=mqtt.MQTTv5)
    flooder.connect("127.0.0.1", broker.port)
    flooder.loop_start()
    cleanup(type("Stop", (), {"stop": lambda self: (flooder.loop_stop(), flooder.disconnect())})())
    flooding = threading.Event()
    flooding.set()

    def flood():
        n = 0
        while flooding.is_set():
            flooder.publish("vx/gw/a/cmd", json.dumps({"cmd": "weight", "id": n}), qos=0)
            n += 1
            time.sleep(0.01)  # 100 a second

    t = threading.Thread(target=flood)
    t.start()
    try:
        time.sleep(1.5)  # the queue fills
        ok0, t0 = polls(http, "ok"), time.monotonic()
        time.sleep(3.0)
        loaded = (polls(http, "ok") - ok0) / (time.monotonic() - t0)
    finally:
        flooding.clear()
        t.join()
    # One job between two polls: the polls keep about half the line; draining the queue
    # before each poll left them one in 65.
    assert loaded > 0.35 * unloaded, (unloaded, loaded)
    replies = [json.loads(m[2]) for m in consumer.seen("vx/gw/a/cmd/result")]
    answered = [r for r in replies if r["result"] == 0]
    busy = [r for r in replies if r["result"] == -110]
    assert answered and busy, replies[-5:]
    assert busy[0]["error"].startswith("busy: the line has 64 requests waiting"), busy[0]


def expiring(seconds, topic):
    props = Properties(PacketTypes.PUBLISH)
    props.MessageExpiryInterval = seconds
    props.ResponseTopic = topic
    props.CorrelationData = topic.encode()
    return props


def test_a_request_whose_deadline_passed_is_answered_expired_and_never_sent(tmp, cleanup):
    broker, sim, vxd, consumer, http = plant(tmp, cleanup, poll_ms=50)
    since = time.monotonic()
    # start holds the line for its 3 s; the tare behind it lives 1 s.
    consumer.publish("vx/gw/a/cmd", json.dumps({"cmd": "key", "key": "start", "id": "s"}),
                     properties=expiring(30, "t/start"))
    assert wait_until(lambda: any(f.startswith("D01KS") for f in sim.frames()), 5)
    consumer.publish("vx/gw/a/cmd", json.dumps({"cmd": "key", "key": "tare", "id": "t"}),
                     properties=expiring(1, "t/tare"))
    tare = consumer.wait_json("t/tare", timeout=8, since=since)
    start = consumer.wait_json("t/start", timeout=8, since=since)
    assert start == {"key": "start", "result": 0, "id": "s"}, start
    assert tare is not None and tare["result"] == -111 and tare["id"] == "t", tare
    assert tare["error"].startswith("expired:"), tare
    time.sleep(0.5)
    assert not any(f.startswith("D01KT") for f in sim.frames()), "the expired tare was sent"


def write_coil(port, unit, coil, timeout):
    """Modbus TCP write single coil (function 5) to 1; the reply's function byte, or None
    when none came within timeout (the connection is closed then, as a PLC does)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(struct.pack(">HHHBBHH", 7, 0, 6, unit, 5, coil, 0xFF00))
        try:
            reply = s.recv(260)
        except socket.timeout:
            return None
        return reply[7] if len(reply) > 7 else None
    finally:
        s.close()


def test_a_plcs_retry_of_a_press_joins_the_first(tmp, cleanup):
    modbus = free_port()
    broker, sim, vxd, consumer, http = plant(
        tmp, cleanup, poll_ms=50,
        extra=f'[modbus]\nlisten = "127.0.0.1:{modbus}"\nwritable = true\n')
    assert wait_until(lambda: socket.socket().connect_ex(("127.0.0.1", modbus)) == 0, 5)
    # The PLC gives up on its start after 1 s (the line holds it 3 s) and writes it again on
    # a new connection: the indicator sees one start, and the retry's reply comes with it.
    assert write_coil(modbus, 1, 4, timeout=1.0) is None
    assert write_coil(modbus, 1, 4, timeout=8.0) == 5, vxd.log()[-2000:]
    time.sleep(0.5)
    starts = [f for f in sim.frames() if f.startswith("D01KS")]
    assert len(starts) == 1, starts


def blocked_signals(pid):
    """Each thread of pid but the main one (which waits for them, so they show unblocked
    while it does): its name and its mask of blocked signals."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        if int(tid) == pid:
            continue
        status = open(f"/proc/{pid}/task/{tid}/status").read()
        name = re.search(r"^Name:\s*(.*)$", status, re.M).group(1)
        out[f"{tid} {name}"] = int(re.search(r"^SigBlk:\s*([0-9a-f]+)$", status, re.M).group(1),
                                   16)
    return out


def test_every_thread_of_vxd_sim_blocks_the_stop_signals(tmp, cleanup):
    broker = Broker(tmp)
    cleanup(broker)
    (tmp / "sim.toml").write_text(toml_config(f"mqtt://127.0.0.1:{broker.port}", "gw", []))
    vxd = Vxd(tmp, (tmp / "sim.toml").read_text(), args=("--sim", "2"))
    cleanup(vxd)
    consumer = Consumer(broker.port)
    cleanup(consumer)
    assert online(consumer, "vx/gw/sim2/availability", 10), vxd.log()
    # The simulators' threads too: a signal must reach only the main loop's wait, or a
    # SIGTERM ends vxd without its offline messages.
    want = sum(1 << (s - 1) for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP))
    masks = blocked_signals(vxd.proc.pid)
    assert len(masks) > 2, masks
    unblocked = [t for t, m in masks.items() if m & want != want]
    assert not unblocked, unblocked
    assert vxd.stop() == 0
    assert "stopped; every indicator and the gateway published offline" in vxd.log()


def test_a_state_that_waited_for_the_broker_tells_its_age(tmp, cleanup):
    from datetime import datetime, timezone
    port = free_port()
    sim = Sim(tmp, "a")
    cleanup(sim)
    # One poll in 20 s: the state of the first waits while no broker listens.
    vxd = Vxd(tmp, toml_config(f"mqtt://127.0.0.1:{port}", "gw",
                               [{"id": "a", "port": str(sim.link), "poll_ms": 20000}]))
    cleanup(vxd)
    assert wait_until(lambda: len(sim.frames()) >= 1, 5), vxd.log()
    time.sleep(2.5)
    broker = Broker(tmp, port=port)
    cleanup(broker)
    consumer = Consumer(port, topics=("vx/gw/a/state",))
    cleanup(consumer)
    m = consumer.wait("vx/gw/a/state", timeout=15)
    assert m is not None, vxd.log()
    j = json.loads(m[2])
    taken = datetime.strptime(j["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
    seen_ms = (datetime.now(timezone.utc) - taken).total_seconds() * 1000
    # Its age at the send: the time it waited, not the moment it was made.
    assert j["age_ms"] >= 2000, j
    assert j["age_ms"] <= seen_ms + 100, (j, seen_ms)
    assert len(sim.frames()) == 1, "the state is the first poll's"
