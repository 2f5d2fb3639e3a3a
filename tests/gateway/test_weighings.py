"""Weighings end to end: captures on request, automatically and after print, refused when the
weight does not settle or is out of range; delivered in id order to a real mosquitto and asked
for again over MQTT, HTTP and Modbus; the journal's rows read beside vxd with SQLite, read
only."""
import csv
import io
import json
import sqlite3
import struct
import time
import urllib.error
import urllib.request

from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

from conftest import Broker, Consumer, Sim, Vxd, toml_config, wait_until, free_port

STABLE, MOVING, OVER, UNDER = 0x3B, 0x7B, 0x1B, 0x2B


def serve(tmp, cleanup, inds=("a",), extra="", journal=None, **keys):
    """A broker, one simulator per indicator (each at 0 kg, stable) and vxd with a journal;
    keys go into every [[indicator]]."""
    broker = Broker(tmp)
    cleanup(broker)
    sims = {}
    indicators = []
    for n, name in enumerate(inds):
        sims[name] = Sim(tmp, name)
        cleanup(sims[name])
        sims[name].set("   +0.00 kg", STABLE)
        ind = {"id": name, "port": str(sims[name].link), "poll_ms": 50, "capture": "request",
               "unit_id": n + 1}
        ind.update(keys)
        indicators.append(ind)
    journal = journal or tmp / "journal.db"
    text = toml_config(f"mqtt://127.0.0.1:{broker.port}", "gw", indicators,
                       extra=f'[journal]\npath = "{journal}"\n' + extra)
    vxd = Vxd(tmp, text)
    cleanup(vxd)
    consumer = Consumer(broker.port)
    cleanup(consumer)
    for name in inds:
        assert consumer.wait("vx/gw/%s/availability" % name, lambda p: p == b"online", 8), vxd.log()
    return broker, sims, vxd, consumer, journal


def rows(journal):
    with sqlite3.connect(f"file:{journal}?mode=ro", uri=True) as db:
        db.row_factory = sqlite3.Row
        return [dict(r) for r in db.execute("SELECT * FROM record ORDER BY id")]


def capture(consumer, ind="a", by=None, timeout=10):
    props = Properties(PacketTypes.PUBLISH)
    topic = f"vx/gw/{ind}/cmd"
    props.ResponseTopic = f"{topic}/reply-{time.monotonic_ns()}"
    props.CorrelationData = b"c"
    if by is not None:
        props.UserProperty = [("by", by)]
    since = time.monotonic()
    consumer.publish(topic, json.dumps({"cmd": "capture", "id": 7}), properties=props)
    m = consumer.wait(props.ResponseTopic, timeout=timeout, since=since)
    assert m is not None, "no reply to the capture"
    return json.loads(m[2])


def test_a_capture_on_request_waits_for_a_settled_weight_and_is_journalled(tmp, cleanup):
    broker, sims, vxd, consumer, journal = serve(tmp, cleanup)
    sims["a"].set("  +12.50 kg", STABLE)
    time.sleep(0.3)
    reply = capture(consumer, by="operator 7")
    assert reply["result"] == 0, reply
    assert reply["id"] == 7
    w = reply["weighing"]
    # The weight as the indicator sent it, as the state carries it.
    assert (w["id"], w["indicator"], w["value"], w["unit"], w["sign"], w["trigger"], w["by"]) == \
        (1, "a", 12.5, "kg", "+", "request", "operator 7"), w
    assert "  +12.50 kg" in w["weight"] and w["flags"] == "gross stable", w
    assert w["time"].endswith("Z") and len(w["time"]) == 24
    # Answered only once committed: the row is there, with the same hash.
    r = rows(journal)
    assert [(x["id"], x["kind"], x["hash"]) for x in r] == [(1, "weighing", w["hash"])]
    # Published on the weighing topic with its id and the gateway as user properties.
    m = consumer.wait("vx/gw/a/weighing", timeout=5)
    assert m is not None, vxd.log()
    assert json.loads(m[2])["id"] == 1 and not m[3]
    assert dict(m[4].UserProperty) == {"id": "1", "gateway": "gw"}
    assert consumer.wait_json("vx/gw/weighings", lambda j: j == {"last_id": 1, "undelivered": 0})
    # Without a "by", the response topic names the requester.
    sims["a"].set("  +13.00 kg", STABLE)
    time.sleep(0.3)
    reply = capture(consumer)
    assert reply["weighing"]["by"].startswith("vx/gw/a/cmd/reply-"), reply


def weighings(journal):
    return [r for r in rows(journal) if r["kind"] == "weighing"]


def test_auto_takes_one_weighing_per_load(tmp, cleanup):
    broker, sims, vxd, consumer, journal = serve(tmp, cleanup, capture="auto",
                                                 capture_threshold=5.0)
    sim = sims["a"]
    loads = [("  +12.50 kg", 12.5), ("  +20.00 kg", 20.0)]
    for n, (text, value) in enumerate(loads, 1):
        sim.set(text, MOVING)  # rises, still moving: nothing yet
        time.sleep(0.4)
        assert len(weighings(journal)) == n - 1
        sim.set(text, STABLE)  # settles: taken once however long it stays
        assert wait_until(lambda: len(weighings(journal)) == n, 5), vxd.log()
        time.sleep(0.5)
        got = weighings(journal)
        assert len(got) == n and got[-1]["value"] == value and got[-1]["trigger"] == "auto", got
        # A dip that stays above the threshold is the same load.
        sim.set("   +6.00 kg", STABLE)
        time.sleep(0.4)
        sim.set(text, STABLE)
        time.sleep(0.4)
        assert len(weighings(journal)) == n
        sim.set("   +0.00 kg", STABLE)  # falls below: the next load counts
        time.sleep(0.4)
    assert wait_until(lambda: len(consumer.seen("vx/gw/a/weighing")) == 2, 5)
    assert [json.loads(m[2])["value"] for m in consumer.seen("vx/gw/a/weighing")] == [12.5, 20.0]


def test_a_weighing_after_print_result_pressed_through_vxd(tmp, cleanup):
    broker, sims, vxd, consumer, journal = serve(tmp, cleanup, capture_on_print=True)
    sims["a"].set("  +33.10 kg", STABLE)
    time.sleep(0.3)
    reply, _ = consumer.request("vx/gw/a/cmd", {"cmd": "key", "key": "print-result"})
    assert reply["result"] == 0, reply
    assert wait_until(lambda: weighings(journal), 5), vxd.log()
    w = weighings(journal)
    assert [(x["trigger"], x["value"]) for x in w] == [("print", 33.1)]
    # The key itself is an event, before its weighing.
    kinds = [(r["kind"], r["cmd"]) for r in rows(journal)]
    assert kinds[0] == ("event", '{"cmd": "key", "key": "print-result"}'), kinds
    # Another key takes no weighing.
    consumer.request("vx/gw/a/cmd", {"cmd": "key", "key": "print-batching"})
    time.sleep(0.5)
    assert len(weighings(journal)) == 1


# A reading that is never taken, and the cause the request is answered with.
REFUSED = [
    ("moving", "  +12.50 kg", MOVING, -104, "the weight did not settle within 1 s"),
    ("overload", " --------- ", OVER, -114, "overload"),
    ("underload", " --------- ", UNDER, -114, "underload"),
    ("no number", " --------- ", STABLE, -114, "no number"),
]


def test_a_capture_that_cannot_be_taken_stores_nothing(tmp, cleanup):
    broker, sims, vxd, consumer, journal = serve(tmp, cleanup, capture_timeout_ms=1000)
    for name, text, status, result, words in REFUSED:
        sims["a"].set(text, status)
        time.sleep(0.3)
        started = time.monotonic()
        reply = capture(consumer)
        took = time.monotonic() - started
        assert reply["result"] == result and words in reply["error"], (name, reply)
        # Out of range is answered at the next poll, not after the time-out.
        if result == -114:
            assert took < 0.9, (name, took)
    assert rows(journal) == []


def test_captures_are_off_unless_asked_for(tmp, cleanup):
    broker, sims, vxd, consumer, journal = serve(tmp, cleanup, capture="off",
                                                 capture_on_print=True)
    reply = capture(consumer)
    assert reply["result"] == -100 and "captures are off" in reply["error"], reply


def test_every_changing_command_is_an_event_with_its_result_and_requester(tmp, cleanup):
    http = free_port()
    (tmp / "ops.token").write_text("s3cret\n")
    broker, sims, vxd, consumer, journal = serve(
        tmp, cleanup, extra=f'[http]\nlisten = "127.0.0.1:{http}"\ntoken_file = "ops.token"\n')
    assert wait_until(lambda: _get(http, "/api/indicators")[0] == 200, 5)
    props = Properties(PacketTypes.PUBLISH)
    props.UserProperty = [("by", "shift lead")]
    props.ResponseTopic = "req/1"
    consumer.publish("vx/gw/a/cmd", json.dumps({"cmd": "key", "key": "tare"}), properties=props)
    assert consumer.wait("req/1", timeout=5)
    # A refused value reaches no line and is no event; a read is no event either.
    consumer.request("vx/gw/a/cmd", {"cmd": "batching set", "values": {"nosuch": 1}})
    consumer.request("vx/gw/a/cmd", {"cmd": "batching get"})
    status, body = _post(http, "/api/indicators/a/cmd", {"cmd": "select", "code": 3}, "s3cret")
    assert status == 200 and body["result"] == 0, body
    status, body = _post(http, "/api/indicators/a/cmd", {"cmd": "system set", "values": {"4": 10}},
                         "s3cret")
    assert status == 200, body
    # A retry by the same requester joins the first: one command on the line, one event.
    props = Properties(PacketTypes.PUBLISH)
    props.ResponseTopic = "req/2"
    props.CorrelationData = b"start-1"
    for _ in range(2):
        consumer.publish("vx/gw/a/cmd", json.dumps({"cmd": "key", "key": "start"}),
                         properties=props)
        time.sleep(0.3)
    assert wait_until(lambda: len(consumer.seen("req/2")) == 2, 10)
    events = [(r["cmd"], r["result"], r["by"]) for r in rows(journal) if r["kind"] == "event"]
    assert events == [
        ('{"cmd": "key", "key": "tare"}', 0, "shift lead"),
        ('{"cmd": "select", "code": 3}', 0, "token ops.token"),
        ('{"cmd": "system set", "values": {"4": 10}}', body["result"], "token ops.token"),
        ('{"cmd": "key", "key": "start"}', 0, "req/2"),
    ], events
    # Each on the event topic too, in id order.
    assert wait_until(lambda: len(consumer.seen("vx/gw/a/event")) == 4, 5)
    assert [json.loads(m[2])["id"] for m in consumer.seen("vx/gw/a/event")] == [1, 2, 3, 4]


def _get(port, path, headers=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.headers.get("Content-Type"), r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read()
    except OSError:
        return None, None, b""


def _post(port, path, body, token):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}",
                                 data=json.dumps(body).encode(), method="POST",
                                 headers={"Authorization": f"Bearer {token}"})
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def test_the_faces_capture_and_ask_for_the_records_again(tmp, cleanup):
    http, modbus = free_port(), free_port()
    (tmp / "ops.token").write_text("s3cret\n")
    broker, sims, vxd, consumer, journal = serve(
        tmp, cleanup,
        extra=f'[http]\nlisten = "127.0.0.1:{http}"\ntoken_file = "ops.token"\n'
              f'[modbus]\nlisten = "127.0.0.1:{modbus}"\nwritable = true\n')
    assert wait_until(lambda: _get(http, "/api/indicators")[0] == 200, 5)
    sims["a"].set("  +12.50 kg", STABLE)
    time.sleep(0.3)
    # HTTP: with the token only.
    status, body = _post(http, "/api/indicators/a/capture", {}, "wrong")
    assert status == 401
    status, body = _post(http, "/api/indicators/a/capture", {}, "s3cret")
    assert status == 200 and body["weighing"]["by"] == "token ops.token", body
    # Modbus: coil 6 of the unit captures; registers 15..20 hold the last weighing.
    from pymodbus.client import ModbusTcpClient
    plc = ModbusTcpClient("127.0.0.1", port=modbus, timeout=10)
    assert plc.connect()
    sims["a"].set("   +7.25 kg", STABLE)
    time.sleep(0.3)
    r = plc.write_coil(6, True, slave=1)
    assert not r.isError(), r
    regs = plc.read_input_registers(15, count=6, slave=1).registers
    wid = regs[0] << 16 | regs[1]
    value = struct.unpack(">f", struct.pack(">HH", regs[2], regs[3]))[0]
    seconds = regs[4] << 16 | regs[5]
    assert (wid, value) == (2, 7.25), regs
    assert abs(seconds - time.time()) < 10
    w = weighings(journal)
    assert w[-1]["by"] == "127.0.0.1" and w[-1]["id"] == 2, w
    # A coil capture that cannot settle is an exception, as a key that fails.
    sims["a"].set("   +7.25 kg", MOVING)
    time.sleep(0.2)
    assert plc.write_coil(6, True, slave=1).isError()
    plc.close()
    # The records again: over MQTT on the gateway's cmd topic, over HTTP as JSON and CSV.
    reply, _ = consumer.request("vx/gw/cmd", {"cmd": "weighings", "since": 1, "limit": 10})
    assert reply["result"] == 0 and [r["id"] for r in reply["records"]] == [2], reply
    reply, _ = consumer.request("vx/gw/cmd", {"cmd": "weighings", "limit": 1001})
    assert reply["result"] == -100, reply
    status, ctype, body = _get(http, "/api/weighings?since=0&limit=1")
    assert status == 200 and [r["id"] for r in json.loads(body)["records"]] == [1], body
    status, ctype, body = _get(http, "/api/weighings", {"Accept": "text/csv"})
    table = list(csv.DictReader(io.StringIO(body.decode(), newline="")))
    assert status == 200 and ctype.startswith("text/csv"), (status, ctype)
    assert [(r["id"], r["by"], r["value"]) for r in table] == \
        [("1", "token ops.token", "12.5"), ("2", "127.0.0.1", "7.25")], table
    assert table[0]["weight"] == w[0]["weight"]  # the line break inside survives the quoting
    assert _get(http, "/api/weighings?limit=0")[0] == 400


def test_a_retry_of_a_capture_joins_it_and_books_one_weighing(tmp, cleanup):
    broker, sims, vxd, consumer, journal = serve(tmp, cleanup)
    sims["a"].set("  +12.50 kg", MOVING)
    props = Properties(PacketTypes.PUBLISH)
    props.ResponseTopic = "vx/gw/a/cmd/reply-retry"
    props.CorrelationData = b"same"
    since = time.monotonic()
    for _ in range(2):  # the requester's retry: the same correlation data and response topic
        consumer.publish("vx/gw/a/cmd", json.dumps({"cmd": "capture"}), properties=props)
        time.sleep(0.2)
    sims["a"].set("  +12.50 kg", STABLE)
    assert wait_until(lambda: len(consumer.seen(props.ResponseTopic, since)) == 2, 5)
    replies = [json.loads(m[2]) for m in consumer.seen(props.ResponseTopic, since)]
    assert [r["weighing"]["id"] for r in replies] == [1, 1], replies
    time.sleep(0.3)
    assert len(weighings(journal)) == 1


def test_a_capture_ends_with_its_requesters_deadline(tmp, cleanup):
    broker, sims, vxd, consumer, journal = serve(tmp, cleanup)  # capture_timeout_ms 5000
    sims["a"].set("  +12.50 kg", MOVING)
    props = Properties(PacketTypes.PUBLISH)
    props.ResponseTopic = "vx/gw/a/cmd/reply-expiry"
    props.CorrelationData = b"e"
    props.MessageExpiryInterval = 1
    since = time.monotonic()
    consumer.publish("vx/gw/a/cmd", json.dumps({"cmd": "capture"}), properties=props)
    m = consumer.wait(props.ResponseTopic, timeout=4, since=since)
    assert m is not None, "no answer at the requester's deadline"
    reply = json.loads(m[2])
    assert reply["result"] == -111 and "expired" in reply["error"], reply
    sims["a"].set("  +12.50 kg", STABLE)  # settling after it was answered books nothing
    time.sleep(0.5)
    assert rows(journal) == []
