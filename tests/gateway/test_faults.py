"""vxd when things go wrong: the broker killed and started again, absent at start, a
simulator killed while the others run on, SIGHUP with a bad and with a changed file."""
import json
import re
import signal
import time

import pytest

from conftest import Broker, Consumer, Sim, Vxd, toml_config, wait_until
from test_vxd import online, serve


def test_broker_killed_and_started_again(tmp, cleanup):
    broker, sims, vxd, consumer = serve(tmp, cleanup, sims=("a", "b"))
    for i in ("a", "b"):
        assert online(consumer, f"vx/gw/{i}/availability"), vxd.log()
    # A slow command (start waits 3 s for its answer) is under way when the broker dies.
    consumer.publish("vx/gw/a/cmd", json.dumps({"cmd": "key", "key": "start", "id": "slow"}))
    assert wait_until(lambda: any(f.startswith("D01KS") for f in sims["a"].frames()), 5)
    consumer.close()
    broker.restart()
    since = time.monotonic()
    back = Consumer(broker.port, topics=("vx/#",))
    cleanup(back)
    # The broker kept nothing: what arrives was published again by vxd.
    assert back.wait("vx/gw/status", lambda p: p == b"online", 10), vxd.log()
    for i in ("a", "b"):
        assert online(back, f"vx/gw/{i}/availability", 5), i
        assert back.wait(f"vx/gw/{i}/state", timeout=5), i
    reply = back.wait_json("vx/gw/a/cmd/result", lambda j: j.get("id") == "slow", 8, since)
    assert reply == {"key": "start", "result": 0, "id": "slow"}, vxd.log()
    assert "connected again to" in vxd.log()
    # While it was away, only the latest state per topic waited: a change now arrives once.
    s = back.wait("vx/gw/a/state", timeout=1)
    assert s is not None


def test_broker_absent_at_start(tmp, cleanup):
    from conftest import free_port
    port = free_port()
    sim = Sim(tmp, "a")
    cleanup(sim)
    vxd = Vxd(tmp, toml_config(f"mqtt://127.0.0.1:{port}", "gw",
                               [{"id": "a", "port": str(sim.link), "poll_ms": 50}]))
    cleanup(vxd)
    assert wait_until(lambda: "cannot reach the broker at mqtt://127.0.0.1:%d" % port in vxd.log(),
                      5), vxd.log()
    assert "trying again in" in vxd.log()
    # Polling went on meanwhile.
    assert wait_until(lambda: len(sim.frames()) > 5, 5)
    sim.set("  +42.00 kg")
    broker = Broker(tmp, port=port)
    cleanup(broker)
    consumer = Consumer(port)
    cleanup(consumer)
    assert consumer.wait("vx/gw/status", lambda p: p == b"online", 15), vxd.log()
    j = consumer.wait_json("vx/gw/a/state", lambda j: j["value"] == 42.0, 5)
    assert j is not None
    assert vxd.proc.poll() is None


def poll_rate(sim, seconds):
    n0 = len(sim.frames())
    time.sleep(seconds)
    return (len(sim.frames()) - n0) / seconds


def test_one_simulator_killed_goes_offline_while_the_others_keep_their_pace(tmp, cleanup):
    broker, sims, vxd, consumer = serve(tmp, cleanup, sims=("a", "b", "c"), poll_ms=100)
    for i in "abc":
        assert online(consumer, f"vx/gw/{i}/availability"), vxd.log()
    before = poll_rate(sims["a"], 2.0)
    since = time.monotonic()
    sims["b"].kill()
    off = consumer.wait("vx/gw/b/availability", lambda p: p == b"offline", 10, since)
    assert off is not None, vxd.log()
    # Within three polls: each failed poll ends by its read's deadline (about 620 ms).
    assert off[0] - since < 3 * (0.1 + 0.62) + 0.5, off[0] - since
    err = consumer.wait_json("vx/gw/b/error", timeout=1, since=since)
    assert err is not None and err["result"] < 0 and err["error"], err
    # A request to it is answered at once, with the cause, and waits for no poll.
    start = time.monotonic()
    reply, _ = consumer.request("vx/gw/b/cmd", {"cmd": "key", "key": "tare", "id": "late"})
    assert reply is not None and reply["result"] < 0 and reply["id"] == "late", reply
    assert reply["error"].startswith("the indicator is offline: "), reply
    assert time.monotonic() - start < 0.5
    during = poll_rate(sims["a"], 2.0)
    assert during > 0.8 * before, (before, during)
    assert consumer.seen("vx/gw/a/availability", since) == []
    # Started again at the same link: back online.
    since = time.monotonic()
    sims["b"].start()
    back = online(consumer, "vx/gw/b/availability", 15, since)
    assert back, vxd.log()[-3000:]
    assert consumer.wait("vx/gw/b/state", timeout=5, since=since)
    # Its coming back is logged as its going was, with how long it was away.
    assert wait_until(lambda: re.search(r"b is online again after (\d+) s", vxd.log()), 2)
    away = int(re.search(r"b is online again after (\d+) s", vxd.log()).group(1))
    assert abs(away - (back[0] - off[0])) <= 1.5, (away, back[0] - off[0])
    assert vxd.log().index("b is offline: ") < vxd.log().index("b is online again")
    assert "a is online again" not in vxd.log(), "the others never went"


def test_sighup_with_a_bad_file_keeps_running_and_a_good_one_changes_only_what_changed(tmp, cleanup):
    broker, sims, vxd, consumer = serve(tmp, cleanup, sims=("a", "b"))
    for i in ("a", "b"):
        assert online(consumer, f"vx/gw/{i}/availability"), vxd.log()
    good = vxd.config.read_text()
    vxd.config.write_text(good + "[[indicator]]\nid = \"c\"\nport = \"/dev/null\"\nrate = 7\n")
    vxd.signal(signal.SIGHUP)
    assert wait_until(lambda: "the running configuration is kept" in vxd.log(), 5), vxd.log()
    line = [l for l in vxd.log().splitlines() if "kept" in l][0]
    assert f"{vxd.config}:" in line and "rate 7 is outside 50..4000000" in line
    since = time.monotonic()
    sims["a"].set("  +77.00 kg")
    assert consumer.wait_json("vx/gw/a/state", lambda j: j["value"] == 77.0, 5, since)
    # Now a good file: b removed, c added on a simulator of its own, a untouched.
    c = Sim(tmp, "c")
    cleanup(c)
    seq_a = consumer.wait_json("vx/gw/a/state", since=since)["seq"]
    text = good.split("[[indicator]]")[0] + "[[indicator]]" + good.split("[[indicator]]")[1]
    text += f'[[indicator]]\nid = "c"\nport = "{c.link}"\npoll_ms = 50\n'
    vxd.config.write_text(text)
    since = time.monotonic()
    vxd.signal(signal.SIGHUP)
    assert online(consumer, "vx/gw/c/availability", 8, since), vxd.log()
    assert consumer.wait("vx/gw/b/availability", lambda p: p == b"offline", 5, since)
    assert consumer.wait("vx/gw/b/state", lambda p: p == b"", 5, since), "retained state cleared"
    sims["a"].set("  +78.00 kg")
    j = consumer.wait_json("vx/gw/a/state", lambda j: j["value"] == 78.0, 5, since)
    assert j["seq"] > seq_a, "a kept running: its sequence went on"
    assert consumer.seen("vx/gw/a/availability", since) == []
    assert "configuration reloaded: 2 indicators, 1 line started anew" in vxd.log()
    assert consumer.wait_json("vx/gw/indicators", lambda j: [i["id"] for i in j] == ["a", "c"],
                              5, since), "the list follows the reload"
    # a changed: its line starts anew, and its seq goes on from where it was.
    seq_a = consumer.seen("vx/gw/a/state")[-1]
    seq_a = json.loads(seq_a[2])["seq"]
    vxd.config.write_text(text.replace("poll_ms = 50", "poll_ms = 60", 1))
    since = time.monotonic()
    vxd.signal(signal.SIGHUP)
    assert wait_until(lambda: vxd.log().count("configuration reloaded") == 2, 8), vxd.log()
    assert vxd.log().count("configuration reloaded: 2 indicators, 1 line started anew") == 2
    j = consumer.wait_json("vx/gw/a/state", timeout=5, since=since)
    assert j is not None and j["seq"] == seq_a + 1, (seq_a, j)


def test_indicators_behind_ser2net_and_ser2net_restarting(tmp, cleanup):
    from conftest import Ser2net
    broker = Broker(tmp)
    cleanup(broker)
    local, remote = Sim(tmp, "local"), Sim(tmp, "remote")
    cleanup(local)
    cleanup(remote)
    s2n = Ser2net(tmp, remote, "remote")
    cleanup(s2n)
    inds = [{"id": "local", "port": str(local.link), "poll_ms": 100},
            {"id": "remote", "port": f"rfc2217://127.0.0.1:{s2n.port}", "poll_ms": 100}]
    vxd = Vxd(tmp, toml_config(f"mqtt://127.0.0.1:{broker.port}", "gw", inds))
    cleanup(vxd)
    consumer = Consumer(broker.port)
    cleanup(consumer)
    assert online(consumer, "vx/gw/remote/availability", 10), vxd.log()
    since = time.monotonic()
    remote.set("  +31.00 kg")
    assert consumer.wait_json("vx/gw/remote/state", lambda j: j["value"] == 31.0, 5, since)
    reply, _ = consumer.request("vx/gw/remote/cmd", {"cmd": "batching get"})
    assert reply["result"] == 0 and reply["final"] == 500, reply
    # ser2net goes away and comes back on the same port: offline, then online with a state.
    since = time.monotonic()
    s2n.stop()
    assert consumer.wait("vx/gw/remote/availability", lambda p: p == b"offline", 10, since), \
        vxd.log()[-3000:]
    local_rate = poll_rate(local, 1.5)
    assert local_rate > 5, local_rate
    since = time.monotonic()
    s2n.start()
    assert online(consumer, "vx/gw/remote/availability", 15, since), vxd.log()[-3000:]
    assert consumer.wait("vx/gw/remote/state", timeout=5, since=since)
    assert consumer.seen("vx/gw/local/availability", since) == []


@pytest.mark.parametrize("section", ["modbus", "http"])
def test_sighup_with_a_listener_moved_says_it_is_not_applied_and_serves_on(tmp, cleanup, section):
    from peers import free_port, listening
    broker = Broker(tmp)
    cleanup(broker)
    sim = Sim(tmp, "a")
    cleanup(sim)
    old, new = free_port(), free_port()
    text = toml_config(f"mqtt://127.0.0.1:{broker.port}", "gw",
                       [{"id": "a", "port": str(sim.link), "unit_id": 1}],
                       extra=f'[{section}]\nlisten = "127.0.0.1:{old}"\n')
    vxd = Vxd(tmp, text)
    cleanup(vxd)
    assert wait_until(lambda: listening(old), 8), vxd.log()
    vxd.config.write_text(text.replace(str(old), str(new)))
    vxd.signal(signal.SIGHUP)
    assert wait_until(lambda: "configuration reloaded" in vxd.log(), 8), vxd.log()
    assert f"the change of [{section}] is not applied: it takes effect when vxd starts again" \
        in vxd.log()
    assert listening(old) and not listening(new)
    assert vxd.proc.poll() is None
