"""Weighings end to end: captures on request, automatically and after print, refused when the
weight does not settle or is out of range; delivered in id order to a real mosquitto and asked
for again over MQTT and HTTP; journal rows checked with the sqlite3 command line."""
import json
import os
import signal
import sqlite3
import subprocess
import time
import urllib.request

import pytest
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

from conftest import Broker, Consumer, Sim, Vxd, toml_config, wait_until, free_port

STABLE, MOVING, OVER, UNDER = 0x3B, 0x7B, 0x1B, 0x2B


def serve(tmp, cleanup, inds=("a",), extra="", journal=None, **keys):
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
