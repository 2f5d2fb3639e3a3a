"""vxd's log against hostile requests, through mosquitto: a command word that holds a newline
and a journal priority stays one escaped line of vxd's standard error, and a flood of bad
requests is answered in full but logged a bounded number of times."""
import json

import pytest

from conftest import Broker, Consumer, Sim, Vxd, toml_config, wait_until

# JOURNAL_STREAM makes vxd write the journal's form: each line starts with its <priority>.
JOURNAL = {"JOURNAL_STREAM": "8:12345"}


def start(tmp, cleanup):
    broker = Broker(tmp)
    cleanup(broker)
    sim = Sim(tmp, "a")
    cleanup(sim)
    vxd = Vxd(tmp, toml_config(f"mqtt://127.0.0.1:{broker.port}", "gw",
                               [{"id": "a", "port": str(sim.link), "poll_ms": 50}]), env=JOURNAL)
    cleanup(vxd)
    consumer = Consumer(broker.port, topics=("vx/gw/a/cmd/result", "vx/gw/a/availability"))
    cleanup(consumer)
    assert consumer.wait("vx/gw/a/availability", lambda p: p == b"online", 10), vxd.log()
    return vxd, consumer


@pytest.mark.parametrize("word, shown", [
    ("weight\n<0>forged", r"weight\n<0>forged"),
    ("weight\r<3>forged", r"weight\r<3>forged"),
    ("weight\u001b[2J\u0000", r"weight\x1b[2J\x00"),
])
def test_a_hostile_command_word_is_one_escaped_line(tmp, cleanup, word, shown):
    vxd, consumer = start(tmp, cleanup)
    consumer.publish("vx/gw/a/cmd", json.dumps({"cmd": word, "id": 1}))
    reply = consumer.wait_json("vx/gw/a/cmd/result", lambda j: j.get("id") == 1, 8)
    assert reply and reply["result"] == -100, reply
    assert wait_until(lambda: "refused a request" in vxd.log(), 5), vxd.log()
    vxd.stop()
    lines = vxd.log().splitlines()
    refused = [l for l in lines if "refused a request" in l]
    assert len(refused) == 1 and shown in refused[0], refused
    assert refused[0].startswith("<6>")
    # Every line is one of vxd's, with a priority of its own at the start.
    assert all(l[:3] in ("<3>", "<4>", "<6>", "<7>") for l in lines), lines
    assert sum("forged" in l for l in lines) <= 1, lines


def test_a_flood_of_bad_requests_is_answered_and_logged_a_few_times(tmp, cleanup):
    vxd, consumer = start(tmp, cleanup)
    for n in range(200):
        consumer.publish("vx/gw/a/cmd", json.dumps({"cmd": f"no-such-{n}", "id": n}))
    assert consumer.wait_json("vx/gw/a/cmd/result", lambda j: j.get("id") == 199, 15)
    ids = {json.loads(m[2]).get("id") for m in consumer.seen("vx/gw/a/cmd/result")}
    assert ids == set(range(200))
    vxd.stop()
    refused = [l for l in vxd.log().splitlines() if "refused a request" in l]
    # The first is written, the rest of the minute only counted.
    assert len(refused) == 1 and "no-such-0" in refused[0], refused
