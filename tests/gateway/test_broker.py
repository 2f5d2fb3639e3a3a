"""vxd when one party on the broker side misbehaves: a request whose response topic cannot be
published to, a broker that takes QoS 1 at most, a connection that goes half-open, a broker's
name that cannot be looked up. Whatever one of them does, the states, the replies to the others
and the watchdog go on."""
import json
import select
import socket
import threading
import time
import urllib.request

import pytest
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

from conftest import Broker, Consumer, Sim, Vxd, free_port, toml_config, wait_until
from test_vxd import online

WINDOW = 16  # kPublishWindow: QoS 1 messages in flight at most


def frames(buffer):
    """The whole MQTT packets at the head of buffer, and what is left."""
    out = []
    while len(buffer) >= 2:
        length, shift, i = 0, 0, 1
        while i < len(buffer) and buffer[i] & 0x80:
            length |= (buffer[i] & 0x7F) << shift
            shift, i = shift + 7, i + 1
        if i >= len(buffer):
            break
        length |= buffer[i] << shift
        end = i + 1 + length
        if end > len(buffer):
            break
        out.append(buffer[:end])
        buffer = buffer[end:]
    return out, buffer


class Proxy:
    """TCP from 127.0.0.1 to a broker; blackhole() makes the connections open now swallow
    what either side sends, as a link gone half-open does, and swallow_acks() makes them drop
    the broker's PUBACKs alone; new connections pass whole."""

    def __init__(self, target_port):
        self.target = target_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.pairs = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            with self.lock:
                socks = [self.listener] + [s for p in self.pairs for s in p["socks"]]
            readable, _, _ = select.select(socks, [], [], 0.05)
            for s in readable:
                if s is self.listener:
                    client, _ = s.accept()
                    upstream = socket.create_connection(("127.0.0.1", self.target), timeout=5)
                    with self.lock:
                        self.pairs.append({"socks": [client, upstream], "dead": False,
                                           "acks": True, "held": b""})
                    continue
                pair = next((p for p in self.pairs if s in p["socks"]), None)
                if pair is None:
                    continue  # its pair was closed earlier in this round
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                other = pair["socks"][1] if s is pair["socks"][0] else pair["socks"][0]
                if not data:
                    with self.lock:
                        self.pairs.remove(pair)
                    for x in pair["socks"]:
                        x.close()
                    continue
                if pair["dead"]:
                    continue
                if s is pair["socks"][1] and not pair["acks"]:
                    whole, pair["held"] = frames(pair["held"] + data)
                    data = b"".join(f for f in whole if f[0] >> 4 != 4)  # 4: PUBACK
                try:
                    other.sendall(data)
                except OSError:
                    with self.lock:
                        self.pairs.remove(pair)
                    for x in pair["socks"]:
                        x.close()

    def blackhole(self):
        with self.lock:
            for p in self.pairs:
                p["dead"] = True

    def swallow_acks(self):
        with self.lock:
            for p in self.pairs:
                p["acks"] = False

    def stop(self):
        self.running = False
        self.thread.join(timeout=5)
        for p in self.pairs:
            for s in p["socks"]:
                s.close()
        self.listener.close()


class Notifications:
    """systemd's notify socket, as vxd sees it under a watchdog of watchdog_s; got() is every
    datagram so far, each with its time."""

    def __init__(self, tmp, watchdog_s):
        self.path = tmp / "notify.sock"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(self.path))
        self.sock.settimeout(0.1)
        # No WATCHDOG_PID: a watchdog for whoever reads the socket, as systemd sets it.
        self.env = {"NOTIFY_SOCKET": str(self.path),
                    "WATCHDOG_USEC": str(int(watchdog_s * 1e6)), "WATCHDOG_PID": None}
        self.messages = []
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                self.messages.append((time.monotonic(), self.sock.recv(4096).decode()))
            except socket.timeout:
                pass

    def watchdog_times(self, since=0.0):
        return [t for t, m in list(self.messages) if m == "WATCHDOG=1" and t >= since]

    def stop(self):
        self.running = False
        self.thread.join(timeout=5)
        self.sock.close()


def request(consumer, topic, body, response_topic):
    props = Properties(PacketTypes.PUBLISH)
    props.ResponseTopic = response_topic
    props.CorrelationData = b"corr"
    consumer.publish(topic, json.dumps(body), properties=props)


BAD_RESPONSE_TOPICS = [
    ("reply/+", "wildcard"),
    ("reply/#", "wildcard"),
    ("r" * 1025, "longer than 1024 bytes"),
    ("$SYS/reply", "begins with $"),
    ("vx/gw/a/state", "is one vxd publishes itself"),
]


def test_a_response_topic_that_cannot_be_published_to_is_refused_and_nothing_else_stops(
        tmp, cleanup):
    notes = Notifications(tmp, 1.0)
    cleanup(notes)
    broker = Broker(tmp)
    cleanup(broker)
    sim = Sim(tmp, "a")
    cleanup(sim)
    vxd = Vxd(tmp, toml_config(f"mqtt://127.0.0.1:{broker.port}", "gw",
                               [{"id": "a", "port": str(sim.link), "poll_ms": 50}]),
              env=notes.env)
    cleanup(vxd)
    consumer = Consumer(broker.port)
    cleanup(consumer)
    assert online(consumer, "vx/gw/a/availability"), vxd.log()
    start = time.monotonic()
    for n, (topic, why) in enumerate(BAD_RESPONSE_TOPICS):
        since = time.monotonic()
        request(consumer, "vx/gw/a/cmd", {"cmd": "batching get", "id": f"bad{n}"}, topic)
        refusal = consumer.wait_json("vx/gw/a/cmd/result", lambda j: j.get("id") == f"bad{n}",
                                     5, since)
        assert refusal is not None, (topic[:40], vxd.log()[-3000:])
        assert refusal["result"] < 0 and why in refusal["error"], refusal
        # Later states, and a good request's reply, still leave vxd.
        sim.set(f"  +{20 + n}.00 kg")
        assert consumer.wait_json("vx/gw/a/state", lambda j: j["value"] == 20 + n, 5, since), \
            (topic[:40], vxd.log()[-3000:])
        reply, corr = consumer.request("vx/gw/a/cmd", {"cmd": "batching get", "id": f"ok{n}"})
        assert reply is not None and reply["result"] == 0 and reply["id"] == f"ok{n}", reply
    assert "refused a request: the response topic cannot be published to" in vxd.log()
    # The watchdog was fed throughout, at least once every half of its 1 s: nothing stood in
    # the outbox's way.
    time.sleep(1.0)
    fed = [start] + notes.watchdog_times(start) + [time.monotonic()]
    assert max(b - a for a, b in zip(fed, fed[1:])) < 0.75, (fed, vxd.log()[-2000:])
    assert "the outbox does not drain" not in vxd.log()


# The broker's limit, the QoS vxd is given, the QoS its messages arrive at, what vxd logs.
QOS_CASES = [
    ("max_qos 1", 2, 1, "it takes QoS 1 at most"),
    ("", 0, 0, "connected to"),  # no acknowledgement: handed as libmosquitto writes them out
]


@pytest.mark.parametrize("limit,qos,arrives,said", QOS_CASES)
def test_every_message_goes_at_the_qos_the_broker_takes(tmp, cleanup, limit, qos, arrives, said):
    broker = Broker(tmp, extra="allow_anonymous true\n" + limit)
    cleanup(broker)
    sim = Sim(tmp, "a")
    cleanup(sim)
    vxd = Vxd(tmp, toml_config(f"mqtt://127.0.0.1:{broker.port}", "gw",
                               [{"id": "a", "port": str(sim.link), "poll_ms": 50}],
                               f"qos = {qos}\n"))
    cleanup(vxd)
    consumer = Consumer(broker.port)
    cleanup(consumer)
    assert online(consumer, "vx/gw/a/availability"), vxd.log()[-3000:]
    for n in range(20):
        since = time.monotonic()
        sim.set(f"  +{30 + n}.00 kg")
        assert consumer.wait_json("vx/gw/a/state", lambda j: j["value"] == 30 + n, 5, since), \
            vxd.log()[-3000:]
    reply, corr = consumer.request("vx/gw/a/cmd", {"cmd": "batching get", "id": "q"})
    assert reply is not None and reply["result"] == 0 and corr is not None, vxd.log()[-3000:]
    assert said in vxd.log()
    # The broker's own log: every state it took from vxd came at that QoS.
    took = [l for l in broker.log.read_text().splitlines()
            if "Received PUBLISH from vxd-gw" in l and "'vx/gw/a/state'" in l]
    assert len(took) >= 20 and all(f", q{arrives}," in l for l in took), took[:3]
    assert "dropped a message" not in vxd.log()


def test_a_half_open_connection_holds_at_most_the_window_for_the_reconnect(tmp, cleanup):
    broker = Broker(tmp)
    cleanup(broker)
    proxy = Proxy(broker.port)
    cleanup(proxy)
    sim = Sim(tmp, "a")
    cleanup(sim)
    notes = Notifications(tmp, 2.0)
    cleanup(notes)
    vxd = Vxd(tmp, toml_config(f"mqtt://127.0.0.1:{proxy.port}", "gw",
                               [{"id": "a", "port": str(sim.link), "poll_ms": 20}]),
              env=notes.env)
    cleanup(vxd)
    consumer = Consumer(broker.port, topics=("vx/gw/a/state",))
    cleanup(consumer)
    assert consumer.wait("vx/gw/a/state", timeout=8), vxd.log()[-3000:]
    proxy.blackhole()
    cut = time.monotonic()
    # A state for every change while the link swallows everything, until vxd sees it gone
    # (two keepalives of 5 s at most).
    changes = 0
    end = time.monotonic() + 20
    while "lost the broker" not in vxd.log() and time.monotonic() < end:
        sim.set(f"  +{100 + changes % 800}.0 kg")
        changes += 1
    assert "lost the broker" in vxd.log(), vxd.log()[-3000:]
    assert changes > 3 * WINDOW, changes
    last = 100 + (changes - 1) % 800
    since = time.monotonic()
    assert wait_until(lambda: "connected again" in vxd.log(), 10), vxd.log()[-3000:]
    assert consumer.wait_json("vx/gw/a/state", lambda j: j["value"] == last, 5, since), \
        vxd.log()[-3000:]
    time.sleep(1.0)
    # What arrived after the reconnect: the window sent again, the latest and a heartbeat's
    # worth, never every state of the outage.
    states = consumer.seen("vx/gw/a/state", since)
    assert len(states) <= WINDOW + 3, (changes, len(states))
    # A broker that stopped answering is no fault of vxd's: the watchdog was fed all along,
    # at least once every half of its 2 s.
    fed = [cut] + notes.watchdog_times(cut) + [time.monotonic()]
    assert max(b - a for a, b in zip(fed, fed[1:])) < 1.5, fed
    assert "the outbox does not drain" not in vxd.log()


def test_a_broker_name_that_cannot_be_looked_up_leaves_the_page_and_modbus_serving(
        tmp, cleanup):
    sim = Sim(tmp, "a")
    cleanup(sim)
    http_port, modbus_port = free_port(), free_port()
    extra = (f'[http]\nlisten = "127.0.0.1:{http_port}"\n'
             f'[modbus]\nlisten = "127.0.0.1:{modbus_port}"\n')
    vxd = Vxd(tmp, toml_config("mqtt://broker.invalid:1883", "gw",
                               [{"id": "a", "port": str(sim.link), "poll_ms": 50, "unit_id": 1}], "",
                               extra))
    cleanup(vxd)
    assert wait_until(lambda: "cannot look up the broker's host broker.invalid" in vxd.log(), 10), \
        vxd.log()
    assert "trying again in" in vxd.log()

    def metrics():
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{http_port}/metrics", timeout=2) as r:
                return r.read().decode()
        except OSError:
            return ""

    text = wait_until(lambda: (m := metrics()) and 'vxd_indicator_polls_total{indicator="a",'
                      'outcome="ok"}' in m and m, 10)
    assert text and "vxd_mqtt_connected 0" in text, text
    with socket.create_connection(("127.0.0.1", modbus_port), timeout=2):
        pass
    assert vxd.proc.poll() is None


def test_a_reply_the_broker_would_refuse_is_dropped_counted_and_logged_and_the_rest_goes_on(
        tmp, cleanup):
    # The broker takes packets of 300 bytes at most: a state fits, and so does the request
    # below, but its reply (the system records and the long id back) does not.
    broker = Broker(tmp, extra="allow_anonymous true\nmax_packet_size 300")
    cleanup(broker)
    sim = Sim(tmp, "a")
    cleanup(sim)
    http_port = free_port()
    vxd = Vxd(tmp, toml_config(f"mqtt://127.0.0.1:{broker.port}", "gw",
                               [{"id": "a", "port": str(sim.link), "poll_ms": 50}], "",
                               f'[http]\nlisten = "127.0.0.1:{http_port}"\n'))
    cleanup(vxd)
    consumer = Consumer(broker.port)
    cleanup(consumer)
    assert online(consumer, "vx/gw/a/availability"), vxd.log()[-3000:]
    for n in range(3):
        request(consumer, "vx/gw/a/cmd", {"cmd": "system get", "id": f"{n}" + "x" * 150},
                "reply/big")
    assert wait_until(lambda: "dropped a message to reply/big" in vxd.log(), 8), \
        vxd.log()[-3000:]
    line = next(l for l in vxd.log().splitlines() if "dropped a message to reply/big" in l)
    assert "oversize_packet" in line, line
    since = time.monotonic()
    sim.set("  +44.00 kg")
    assert consumer.wait_json("vx/gw/a/state", lambda j: j["value"] == 44.0, 5, since), \
        vxd.log()[-3000:]
    reply, _ = consumer.request("vx/gw/a/cmd", {"cmd": "key", "key": "tare", "id": "small"})
    assert reply is not None and reply["result"] == 0, vxd.log()[-3000:]
    assert consumer.seen("reply/big") == []
    with urllib.request.urlopen(f"http://127.0.0.1:{http_port}/metrics", timeout=2) as r:
        text = r.read().decode()
    assert 'vxd_mqtt_publishes_dropped_total{cause="oversize_packet"} 3' in text, text
    # Logged once; the later two are only counted.
    assert vxd.log().count("dropped a message to reply/big") == 1


def test_a_broker_named_by_host_name_is_reached_and_under_tls_checked_against_the_name(
        tmp, cleanup):
    from test_security import make_ca, make_server_cert
    make_ca(tmp, "plant-ca")
    tls = make_server_cert(tmp, "plant-ca")  # names localhost and 127.0.0.1
    plain, secure = Broker(tmp), Broker(tmp, tls=tls)
    cleanup(plain)
    cleanup(secure)
    sim = Sim(tmp, "a")
    cleanup(sim)
    inds = [{"id": "a", "port": str(sim.link), "poll_ms": 50}]
    for name, url, extra, broker in (
            ("plain", f"mqtt://localhost:{plain.port}", "", plain),
            ("tls", f"mqtts://localhost:{secure.port}", f'ca_file = "{tls["ca"]}"\n', secure)):
        vxd = Vxd(tmp, toml_config(url, f"gw{name}", inds, extra), name=name)
        cleanup(vxd)
        consumer = Consumer(plain.port) if broker is plain else None
        if consumer:
            cleanup(consumer)
            assert online(consumer, f"vx/gw{name}/a/availability"), vxd.log()[-3000:]
        assert wait_until(lambda: f"connected to {url}" in vxd.log(), 10), vxd.log()[-3000:]
        vxd.stop()


def test_a_broker_that_acknowledges_nothing_is_left_and_connected_to_again(tmp, cleanup):
    broker = Broker(tmp)
    cleanup(broker)
    proxy = Proxy(broker.port)
    cleanup(proxy)
    sim = Sim(tmp, "a")
    cleanup(sim)
    vxd = Vxd(tmp, toml_config(f"mqtt://127.0.0.1:{proxy.port}", "gw",
                               [{"id": "a", "port": str(sim.link), "poll_ms": 20}]))
    cleanup(vxd)
    consumer = Consumer(broker.port, topics=("vx/gw/a/state",))
    cleanup(consumer)
    assert consumer.wait("vx/gw/a/state", timeout=8), vxd.log()[-3000:]
    # The pings are answered, the publishes reach the broker, no PUBACK comes back.
    proxy.swallow_acks()
    changes = 0
    end = time.monotonic() + 25
    while "acknowledged none" not in vxd.log() and time.monotonic() < end:
        sim.set(f"  +{100 + changes % 800}.0 kg")
        changes += 1
    assert "acknowledged none of the 16 messages in flight in 10 s" in vxd.log(), \
        vxd.log()[-3000:]
    since = time.monotonic()
    sim.set("   +55.0 kg")
    assert consumer.wait_json("vx/gw/a/state", lambda j: j["value"] == 55.0, 10, since), \
        vxd.log()[-3000:]
    assert "connected again" in vxd.log()
