"""vxd end to end: a real mosquitto, vxsim on ptys, paho-mqtt as the consumer."""
import json
import signal
import subprocess
import time

import paho.mqtt.client as mqtt
import pytest
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

from conftest import (VXD, Broker, Consumer, Sim, Vxd, state_of, toml_config, vxctl_json,
                      wait_until)


def serve(tmp, cleanup, sims=("a",), poll_ms=50, name="gw", extra="", mqtt_extra="", **kw):
    """A broker, one simulator per id, vxd over them and a consumer of everything."""
    broker = Broker(tmp)
    cleanup(broker)
    ss = {}
    for sid in sims:
        ss[sid] = Sim(tmp, sid)
        cleanup(ss[sid])
    inds = [{"id": sid, "port": str(s.link), "poll_ms": poll_ms, **kw} for sid, s in ss.items()]
    vxd = Vxd(tmp, toml_config(f"mqtt://127.0.0.1:{broker.port}", name, inds, mqtt_extra, extra))
    cleanup(vxd)
    consumer = Consumer(broker.port)
    cleanup(consumer)
    return broker, ss, vxd, consumer


def online(consumer, topic, timeout=8, since=0.0):
    return consumer.wait(topic, lambda p: p == b"online", timeout, since)


# The status byte and weight text a change of the simulator shows, and the flags that follow.
CHANGES = [
    ("  +13.75 kg", 0x7B),  # moving
    ("  +12.50 kg", 0x3B),  # gross, stable
    ("   +0.07 kg", 0x3B),  # a value whose digits a careless parse spoils
    ("      12 kg", 0x3B),  # no point: an integer
    ("   -0.40 kg", 0x3A),  # zero
    ("  +99.99 lb", 0x39),  # tare
    ("   +5.00 kg", 0x2B),  # high (over range)
    ("   +5.00 kg", 0x1B),  # low (under range)
    (" --------- ", 0x3B),  # no value
    ("   OL    kg", 0x2B),  # overload: no value, the unit kept
]


def test_state_follows_every_change_and_equals_vxctls_object(tmp, cleanup):
    broker, sims, vxd, consumer = serve(tmp, cleanup)
    sim = sims["a"]
    # A twin that vxctl reads, so the state is compared with vxctl's own object.
    twin = Sim(tmp, "twin")
    cleanup(twin)
    assert online(consumer, "vx/gw/a/availability"), vxd.log()
    last_seq = 0
    for weight, status in CHANGES:
        since = time.monotonic()
        sim.set(weight, status)
        twin.set(weight, status)
        expected = vxctl_json(twin.pty, "weight")
        # Written alike: the same keys in the same order, with the same types.
        j = consumer.wait_json("vx/gw/a/state",
                               lambda j: json.dumps(state_of(j)) == json.dumps(expected), 5, since)
        assert j is not None, (expected, consumer.seen("vx/gw/a/state")[-1:])
        shown = weight.split()[0]
        if j["value"] is not None:
            assert j["value"] == float(shown), (shown, j["value"])
        assert j["seq"] > last_seq
        last_seq = j["seq"]
        assert j["time"].endswith("Z") and len(j["time"]) == 24
        assert 0 <= j["age_ms"] < 1000
    # The state is retained with an expiry of three heartbeats.
    m = consumer.seen("vx/gw/a/state")[-1]
    assert m[4] is None or not hasattr(m[4], "MessageExpiryInterval") or \
        m[4].MessageExpiryInterval <= 90


def test_late_subscriber_sees_retained_state_availability_and_status(tmp, cleanup):
    broker, sims, vxd, consumer = serve(tmp, cleanup)
    assert consumer.wait("vx/gw/a/state", timeout=8), vxd.log()
    late = Consumer(broker.port, topics=("vx/gw/#",))
    cleanup(late)
    got = {t: late.wait(t, timeout=3) for t in
           ("vx/gw/status", "vx/gw/a/availability", "vx/gw/a/state")}
    for topic, m in got.items():
        assert m is not None, topic
        assert m[3], f"{topic} retained"
    assert got["vx/gw/status"][2] == b"online"
    assert got["vx/gw/a/availability"][2] == b"online"
    j = json.loads(got["vx/gw/a/state"][2])
    assert j["value"] == 12.5 and j["flags"]["stable"] == 1
    assert 0 < got["vx/gw/a/state"][4].MessageExpiryInterval <= 90


COMMANDS = [
    ({"cmd": "weight"}, ["weight"]),
    ({"cmd": "key", "key": "tare"}, ["key", "tare"]),
    ({"cmd": "key", "key": "null"}, ["key", "null"]),
    ({"cmd": "key", "key": "print-batching"}, ["key", "print-batching"]),
    ({"cmd": "key", "key": "print-result"}, ["key", "print-result"]),
    ({"cmd": "key", "key": "end"}, ["key", "end"]),
    ({"cmd": "select", "code": 3}, ["select", "3"]),
    ({"cmd": "batching get"}, ["batching", "get"]),
    ({"cmd": "batching set", "values": {"final": 600}, "verify": True},
     ["batching", "set", "final=600", "--verify"]),
    ({"cmd": "system get"}, ["system", "get"]),
    ({"cmd": "system set", "values": {"4": 10}, "verify": True},
     ["system", "set", "4=10", "--verify"]),
]


@pytest.mark.parametrize("protocol", ["v5", "v311"])
def test_every_command_answers_as_vxctl_does(tmp, cleanup, protocol):
    broker, sims, vxd, consumer = serve(tmp, cleanup, poll_ms=200)
    twin = Sim(tmp, "twin")
    cleanup(twin)
    assert online(consumer, "vx/gw/a/availability"), vxd.log()
    old = None
    if protocol == "v311":
        old = Consumer(broker.port, topics=("vx/gw/a/cmd/result",), protocol=mqtt.MQTTv311)
        cleanup(old)
    for n, (body, words) in enumerate(COMMANDS):
        expected = vxctl_json(twin.pty, *words)
        if protocol == "v5":
            reply, corr = consumer.request("vx/gw/a/cmd", {**body, "id": n})
            assert reply is not None, (body, vxd.log()[-2000:])
            assert corr is not None and corr.startswith(b"c"), "correlation data sent back"
        else:
            since = time.monotonic()
            old.publish("vx/gw/a/cmd", json.dumps({**body, "id": f"r{n}"}))
            reply = old.wait_json("vx/gw/a/cmd/result", lambda j: j.get("id") == f"r{n}", 8,
                                  since)
            assert reply is not None, (body, vxd.log()[-2000:])
        assert reply.pop("result") == 0, reply
        assert reply.pop("id") == (n if protocol == "v5" else f"r{n}")
        expected.pop("result", None)
        if body["cmd"] == "weight":
            reply, expected = state_of(reply), state_of(expected)
        assert reply == expected, body
    # What reached the line besides the polls: one exchange per command, none twice.
    codes = [f[3:5] for f in sims["a"].frames() if f[3:5] != "KW"]
    assert codes == ["KT", "KZ", "KB", "KC", "KP", "HE", "HT", "HT", "HA", "HT", "ST", "ST", "SF",
                     "ST"], codes


BAD = [
    ("not JSON", b"{cmd:", -100, "not JSON"),
    ("unknown cmd", b'{"cmd":"tare"}', -100, '"tare" is no command'),
    ("unknown key", b'{"cmd":"key","key":"zero"}', -100, '"key" is one of null, tare'),
    ("batching value out of range", b'{"cmd":"batching set","values":{"final":123456}}', -100,
     "final=123456 does not fit its field: -9999..99999; nothing was sent"),
    ("select code out of range", b'{"cmd":"select","code":-10000}', -100,
     "does not fit its field"),
    ("no such setting", b'{"cmd":"system set","values":{"30":1}}', -6,
     '"30" is no system setting number'),
    ("setting out of range", b'{"cmd":"system set","values":{"1":10}}', -100,
     "system setting 1=10 does not fit its field of 1 character: 0..9"),
    ("over 64 KB", b'{"cmd":"weight","x":"' + b"x" * 70000 + b'"}', -100,
     "a request is at most 65536"),
    ("a misspelt field", b'{"cmd":"batching set","values":{"final":600},"verfy":true}', -100,
     'unknown field "verfy" in a "batching set" request; its fields are cmd, id, values, verify'),
]


def test_bad_requests_get_their_cause_and_nothing_reaches_the_line(tmp, cleanup):
    broker, sims, vxd, consumer = serve(tmp, cleanup)
    assert online(consumer, "vx/gw/a/availability"), vxd.log()
    for name, payload, result, says in BAD:
        reply, corr = consumer.request("vx/gw/a/cmd", payload)
        assert reply is not None, name
        assert reply["result"] == result, (name, reply)
        assert says in reply["error"], (name, reply)
    # The simulator saw polls only.
    assert [f for f in sims["a"].frames() if not f.startswith("D01KW")] == []


def test_retained_request_is_answered_once_never_acted_on_and_its_clear_is_ignored(tmp, cleanup):
    broker = Broker(tmp)
    cleanup(broker)
    sims = {i: Sim(tmp, i) for i in ("a", "b")}
    for s in sims.values():
        cleanup(s)
    consumer = Consumer(broker.port)
    cleanup(consumer)
    # One retained before vxd starts: it comes from the broker's store at the subscription.
    consumer.publish("vx/gw/a/cmd", b'{"cmd":"key","key":"tare","id":7}', retain=True)
    vxd = Vxd(tmp, toml_config(f"mqtt://127.0.0.1:{broker.port}", "gw",
                               [{"id": i, "port": str(s.link), "poll_ms": 50}
                                for i, s in sims.items()]))
    cleanup(vxd)
    assert online(consumer, "vx/gw/b/availability"), vxd.log()
    j = consumer.wait_json("vx/gw/a/cmd/result", timeout=5)
    assert j == {"result": -113, "id": 7, "error": "a retained request on vx/gw/a/cmd is not acted "
                 "on; send requests without retain (and clear it with an empty retained message)"}
    # Clearing one (here on b, which never had one) is answered and warned about by no one.
    since = time.monotonic()
    consumer.publish("vx/gw/b/cmd", b"", retain=True)
    # One retained while it runs, with a response topic: one reply, there.
    props = Properties(PacketTypes.PUBLISH)
    props.ResponseTopic = "plant/replies"
    consumer.publish("vx/gw/a/cmd", b'{"cmd":"key","key":"null"}', retain=True, properties=props)
    assert consumer.wait_json("plant/replies", lambda j: j["result"] == -113, 5, since)
    time.sleep(1.0)
    assert len(consumer.seen("plant/replies")) == 1
    assert len(consumer.seen("vx/gw/a/cmd/result")) == 1, "one reply per delivery"
    assert consumer.seen("vx/gw/b/cmd/result") == []
    assert "a retained request on vx/gw/b/cmd" not in vxd.log()
    assert [f for s in sims.values() for f in s.frames() if not f.startswith("D01KW")] == []
    # Both refused; the second, within a minute of the first, only counted in the log.
    assert vxd.log().count("a retained request on vx/gw/a/cmd is not acted on") == 1, vxd.log()
    # A request without retain still runs.
    reply, _ = consumer.request("vx/gw/a/cmd", {"cmd": "key", "key": "tare"})
    assert reply == {"key": "tare", "result": 0}


@pytest.mark.parametrize("protocol", ["v5", "v311"])
def test_a_request_for_an_indicator_not_served_is_answered_no_such_indicator(tmp, cleanup,
                                                                             protocol):
    broker, sims, vxd, consumer = serve(tmp, cleanup)
    assert online(consumer, "vx/gw/a/availability"), vxd.log()
    body = {"cmd": "weight", "id": "q"}
    if protocol == "v5":
        reply, corr = consumer.request("vx/gw/silo9/cmd", body)
        assert corr is not None
    else:
        old = Consumer(broker.port, topics=("vx/gw/silo9/cmd/result",), protocol=mqtt.MQTTv311)
        cleanup(old)
        old.publish("vx/gw/silo9/cmd", json.dumps(body))
        reply = old.wait_json("vx/gw/silo9/cmd/result", timeout=5)
    assert reply == {"result": -112, "id": "q",
                     "error": "no such indicator: vx/gw serves no indicator silo9"}, vxd.log()


def test_sigterm_publishes_offline_and_exits_0_within_2_s(tmp, cleanup):
    broker, sims, vxd, consumer = serve(tmp, cleanup, sims=("a", "b"))
    for i in ("a", "b"):
        assert online(consumer, f"vx/gw/{i}/availability"), vxd.log()
    since = time.monotonic()
    start = time.monotonic()
    vxd.signal(signal.SIGTERM)
    vxd.proc.wait(timeout=5)
    took = time.monotonic() - start
    assert vxd.proc.returncode == 0
    assert took < 2.0, took
    for topic in ("vx/gw/a/availability", "vx/gw/b/availability", "vx/gw/status"):
        assert consumer.wait(topic, lambda p: p == b"offline", 2, since), topic
    # A clean disconnect: the broker does not publish the will, a second offline.
    time.sleep(1.0)
    assert len(consumer.seen("vx/gw/status", since)) == 1, consumer.seen("vx/gw/status", since)
    # The broker keeps offline for a late consumer.
    late = Consumer(broker.port, topics=("vx/gw/#",))
    cleanup(late)
    assert late.wait("vx/gw/status", lambda p: p == b"offline", 3)
    assert late.wait("vx/gw/a/availability", lambda p: p == b"offline", 3)


def test_check_config(tmp):
    good = tmp / "good.toml"
    good.write_text('[gateway]\nname = "gw"\n[[indicator]]\nid = "a"\nport = "/dev/ttyS0"\n')
    out = subprocess.run([VXD, "--check-config", str(good)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert "vx/gw/a/state" in out.stdout and "vx/gw/status" in out.stdout
    bad = tmp / "bad.toml"
    bad.write_text('[gateway]\nname = "gw"\n[[indicator]]\nid = "a"\nport = "/dev/ttyS0"\n'
                   'rate = 9601\npolll_ms = 5\n')
    out = subprocess.run([VXD, "--check-config", str(bad)], capture_output=True, text=True)
    assert out.returncode == 78
    assert out.stderr.startswith(f"{bad}:7:1: unknown key \"polll_ms\" in [[indicator]]"), \
        out.stderr
    # vxd refuses to start on it the same way.
    out = subprocess.run([VXD, "--config", str(bad)], capture_output=True, text=True, timeout=10)
    assert out.returncode == 78 and f"{bad}:7:1:" in out.stderr


def test_home_assistant_discovery_announced_and_again_when_it_comes_online(tmp, cleanup):
    broker, sims, vxd, consumer = serve(tmp, cleanup, extra="[homeassistant]\nenabled = true\n")
    assert online(consumer, "vx/gw/a/availability"), vxd.log()
    base = "homeassistant/{}/gw_a/{}/config"
    wanted = {("sensor", "weight"), ("binary_sensor", "stable"), ("binary_sensor", "low"),
              ("binary_sensor", "high"), ("button", "null"), ("button", "tare")}
    configs = {}
    for comp, obj in wanted:
        m = consumer.wait(base.format(comp, obj), timeout=3)
        assert m is not None, (comp, obj)
        configs[(comp, obj)] = json.loads(m[2])
    # Announced again with the unit once the first reading showed it.
    weight = consumer.wait_json(base.format("sensor", "weight"),
                                lambda j: j.get("unit_of_measurement") == "kg", 3)
    assert weight is not None and weight["device_class"] == "weight", weight
    assert weight["state_topic"] == "vx/gw/a/state"
    assert weight["state_class"] == "measurement"
    assert [a["topic"] for a in weight["availability"]] == ["vx/gw/status",
                                                           "vx/gw/a/availability"]
    assert weight["availability_mode"] == "all"
    tare = configs[("button", "tare")]
    assert tare["command_topic"] == "vx/gw/a/cmd"
    # The button's payload is a request vxd runs.
    since = time.monotonic()
    consumer.publish(tare["command_topic"], tare["payload_press"])
    assert wait_until(lambda: any(f.startswith("D01KT") for f in sims["a"].frames()), 3)
    # Home Assistant restarts: everything is announced again.
    consumer.publish("homeassistant/status", b"online")
    assert consumer.wait(base.format("sensor", "weight"), timeout=3, since=since)
    assert consumer.wait(base.format("button", "null"), timeout=3, since=since)


def test_sigterm_disconnects_cleanly_so_the_broker_sends_no_will(tmp, cleanup):
    broker = Broker(tmp)
    cleanup(broker)
    consumer = Consumer(broker.port)
    cleanup(consumer)
    # Its own simulators: the state and the stop come at once, with acknowledgements in flight.
    vxd = Vxd(tmp, toml_config(f"mqtt://127.0.0.1:{broker.port}", "gw", []), args=("--sim", "2"))
    cleanup(vxd)
    assert online(consumer, "vx/gw/sim2/availability"), vxd.log()
    since = time.monotonic()
    vxd.signal(signal.SIGTERM)
    assert vxd.proc.wait(timeout=3) == 0
    time.sleep(1.0)
    assert [m[2] for m in consumer.seen("vx/gw/status", since)] == [b"offline"]
    assert "Received DISCONNECT from vxd-gw" in broker.log.read_text()


def test_a_response_topic_that_vxd_publishes_itself_is_refused(tmp, cleanup):
    from paho.mqtt.packettypes import PacketTypes
    from paho.mqtt.properties import Properties
    broker, sims, vxd, consumer = serve(tmp, cleanup)
    assert online(consumer, "vx/gw/a/availability"), vxd.log()
    since = time.monotonic()
    props = Properties(PacketTypes.PUBLISH)
    props.ResponseTopic = "vx/gw/a/availability"
    props.CorrelationData = b"x"
    consumer.publish("vx/gw/a/cmd", b'{"cmd":"key","key":"tare","id":9}', properties=props)
    reply = consumer.wait_json("vx/gw/a/cmd/result", timeout=5, since=since)
    assert reply["result"] == -100 and reply["id"] == 9, reply
    assert "is one vxd publishes itself" in reply["error"]
    time.sleep(0.3)
    assert [m[2] for m in consumer.seen("vx/gw/a/availability", since)] == []
    assert not any(f.startswith("D01KT") for f in sims["a"].frames())


def retained(port, topic="vx/#", settle=1.0):
    """What the broker keeps under topic, as a subscriber that comes now finds it."""
    late = Consumer(port, topics=(topic,))
    time.sleep(settle)
    late.close()
    return {m[1]: m[2] for m in late.seen() if m[3]}


def test_a_restart_clears_the_retained_topics_of_indicators_no_longer_served_and_no_others(
        tmp, cleanup):
    broker = Broker(tmp)
    cleanup(broker)
    sims = {i: Sim(tmp, i) for i in ("a", "b", "c")}
    for s in sims.values():
        cleanup(s)
    consumer = Consumer(broker.port)
    cleanup(consumer)
    # Another gateway's indicator of the same id, and a topic beside ours that is not vxd's.
    consumer.publish("vx/gw2/c/availability", b"online", retain=True)
    consumer.publish("vx/gw2/c/state", b'{"value":1}', retain=True)
    consumer.publish("vx/gw/c/notes", b"kept", retain=True)
    url = f"mqtt://127.0.0.1:{broker.port}"

    def config(ids):
        return toml_config(url, "gw", [{"id": i, "port": str(sims[i].link), "poll_ms": 50}
                                       for i in ids])

    first = Vxd(tmp, config("abc"), name="first")
    cleanup(first)
    for i in "abc":
        assert online(consumer, f"vx/gw/{i}/availability"), first.log()
        assert consumer.wait(f"vx/gw/{i}/state", timeout=5)
    assert first.stop() == 0
    before = retained(broker.port)
    assert before["vx/gw/c/availability"] == b"offline" and "vx/gw/c/state" in before
    second = Vxd(tmp, config("ab"), name="second")
    cleanup(second)
    assert wait_until(lambda: "indicator c is not served here" in second.log(), 8), second.log()
    time.sleep(2.5)  # past the 2 s vxd listens
    after = retained(broker.port)
    assert "vx/gw/c/availability" not in after and "vx/gw/c/state" not in after, after
    for i in "ab":
        assert after[f"vx/gw/{i}/availability"] == b"online"
        assert json.loads(after[f"vx/gw/{i}/state"])["value"] == 12.5
    assert after["vx/gw2/c/availability"] == b"online"
    assert after["vx/gw2/c/state"] == b'{"value":1}'
    assert after["vx/gw/c/notes"] == b"kept"
    assert second.log().count("is not served here") == 1, second.log()
    # The list of what this gateway serves, retained.
    listed = json.loads(after["vx/gw/indicators"])
    assert listed == [{"id": i, "name": i, "port": str(sims[i].link), "address": 1,
                       "unit_id": None, "online": True} for i in "ab"]


def test_the_list_of_indicators_follows_their_coming_and_going(tmp, cleanup):
    broker, sims, vxd, consumer = serve(tmp, cleanup, sims=("a", "b"))

    def listed(cond, since=0.0):
        return consumer.wait_json("vx/gw/indicators",
                                  lambda j: cond({i["id"]: i["online"] for i in j}), 8, since)

    assert listed(lambda o: o == {"a": True, "b": True}), vxd.log()
    since = time.monotonic()
    sims["b"].kill()
    assert listed(lambda o: o == {"a": True, "b": False}, since), vxd.log()
    since = time.monotonic()
    assert vxd.stop() == 0
    assert listed(lambda o: o == {"a": False, "b": False}, since)
    kept = json.loads(retained(broker.port, "vx/gw/indicators")["vx/gw/indicators"])
    assert [(i["id"], i["online"]) for i in kept] == [("a", False), ("b", False)]


@pytest.mark.parametrize("section", ["modbus", "http"])
def test_a_listener_that_cannot_bind_ends_vxd_before_it_connects_to_the_broker(tmp, cleanup,
                                                                                section):
    import socket
    broker = Broker(tmp)
    cleanup(broker)
    sim = Sim(tmp, "a")
    cleanup(sim)
    # The port held by a socket of the test's own.
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    try:
        vxd = Vxd(tmp, toml_config(f"mqtt://127.0.0.1:{broker.port}", "gw",
                                   [{"id": "a", "port": str(sim.link), "unit_id": 1}],
                                   extra=f'[{section}]\nlisten = "127.0.0.1:{port}"\n'))
        cleanup(vxd)
        assert vxd.proc.wait(timeout=10) == 69, vxd.log()
    finally:
        taken.close()
    assert f"[{section}] listen 127.0.0.1:{port}: cannot bind: Address already in use" in \
        vxd.log(), vxd.log()
    assert "stopped before connecting to the broker" in vxd.log()
    # The broker never saw it: no client, no retained status.
    assert "vxd-gw" not in broker.log.read_text(), broker.log.read_text()
    assert retained(broker.port, "vx/#", settle=0.5) == {}
