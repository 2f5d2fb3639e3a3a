"""vxd as a Sparkplug B edge node, end to end: a real mosquitto, vxsim on ptys, and paho-mqtt
as the host application, every payload decoded by the project's schema and by
sparkplug-payload alike."""
import calendar
import datetime
import json
import re
import signal
import sqlite3
import subprocess
import threading
import time

import paho.mqtt.client as mqtt
import pytest
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

from conftest import (VXD, Broker, Consumer, Host, Sim, Vxd, by_alias, metrics_of, toml_config,
                      wait_until)

GROUP, NODE = "plant", "gw"
BASE = f"spBv1.0/{GROUP}"
INT32, BOOLEAN, STRING, DOUBLE = 3, 11, 12, 10

# Every metric of a device and its type, in the order of the births.
DEVICE_METRICS = {
    "Weight": "Double", "Weight Text": "String", "Unit": "String",
    "Status/Stable": "Boolean", "Status/Zero": "Boolean", "Status/Tare": "Boolean",
    "Status/Gross": "Boolean", "Status/Hold": "Boolean", "Status/Low": "Boolean",
    "Status/High": "Boolean", "Status/Overload": "Boolean", "Status/Underload": "Boolean",
    "Age ms": "Int64", "Last Command/Result": "Int32", "Last Command/Error": "String",
    "Commands/Tare": "Boolean", "Commands/Zero": "Boolean", "Commands/Print Result": "Boolean",
    "Commands/Print Batching": "Boolean", "Commands/Start": "Boolean", "Commands/End": "Boolean",
    "Batching/Code": "Int32",
}
# The status byte: a flag is on when its bit is 0.
FLAG_BITS = [("Zero", 0x01), ("Tare", 0x02), ("Gross", 0x04), ("Hold", 0x08), ("Low", 0x10),
             ("High", 0x20), ("Stable", 0x40)]


def expected(text, status):
    """The reading's metrics for a weight text and status byte, worked out from them alone."""
    m = re.fullmatch(r"\s*([+-]?\d+(?:\.\d*)?)\s*([A-Za-z]+)\s*", text)
    flags = {f"Status/{n}": (status & bit) == 0 for n, bit in FLAG_BITS}
    over = m is None and flags["Status/High"]
    return {"Weight": float(m.group(1)) if m else None, "Unit": m.group(2) if m else None, **flags, "Status/Overload": over,
            "Status/Underload": m is None and not over and flags["Status/Low"]}


class Plant:
    """A broker, a simulator per id, a host, and vxd with [sparkplug] over them."""

    def __init__(self, tmp, cleanup, pb, sims=("a",), poll_ms=50, sparkplug="", extra_inds=(),
                 sim_args=(), host_id=None, before=None, journal=False, own_broker=False, **kw):
        """journal: vxd keeps one (self.journal); own_broker: Sparkplug goes through a broker of
        its own (self.sp_broker), so that it can go while the JSON topics stay."""
        self.tmp, self.cleanup, self.pb = tmp, cleanup, pb
        self.broker = Broker(tmp)
        cleanup(self.broker)
        self.sp_broker = self.broker
        if own_broker:
            self.sp_broker = Broker(tmp)
            cleanup(self.sp_broker)
        self.sims = {}
        for sid in sims:
            self.sims[sid] = Sim(tmp, sid, *sim_args)
            cleanup(self.sims[sid])
        self.host = Host(self.sp_broker.port, pb, host_id)
        cleanup(self.host)
        self.consumer = Consumer(self.broker.port, topics=("vx/#",))
        cleanup(self.consumer)
        if before:
            before(self)
        inds = [{"id": sid, "port": str(s.link), "poll_ms": poll_ms, **kw}
                for sid, s in self.sims.items()] + list(extra_inds)
        self.state_file = tmp / "bdseq"
        section = (f'[sparkplug]\ngroup_id = "{GROUP}"\nstate_file = "{self.state_file}"\n'
                   + sparkplug)
        if own_broker:
            section += f'url = "mqtt://127.0.0.1:{self.sp_broker.port}"\n'
        self.journal = tmp / "journal.db"
        if journal:
            section += f'[journal]\npath = "{self.journal}"\n'
        self.config = toml_config(f"mqtt://127.0.0.1:{self.broker.port}", NODE, inds,
                                  extra=section)
        self.vxd = None
        self.start()

    def start(self):
        self.vxd = Vxd(self.tmp, self.config)
        self.cleanup(self.vxd)
        return self.vxd

    def nbirth(self, since=0.0, timeout=8.0):
        p = self.host.wait("NBIRTH", since=since, timeout=timeout)
        assert p, self.vxd.log()[-3000:]
        return p

    def dbirth(self, device, since=0.0, timeout=8.0):
        p = self.host.wait("DBIRTH", device, since=since, timeout=timeout)
        assert p, self.vxd.log()[-3000:]
        return p

    def aliases(self, device):
        """name -> alias of the device's last birth."""
        births = self.host.seen("DBIRTH", device)
        assert births
        return {m["name"]: m["alias"] for m in births[-1][4]["metrics"]}

    def dcmd(self, device, metrics):
        self.host.publish(f"{BASE}/DCMD/{NODE}/{device}", self.host.payload(metrics))

    def outcome(self, device, since, timeout=8.0):
        """(Last Command/Result, Last Command/Error) of the first DDATA since `since` that
        carries them."""
        names = self.aliases(device)
        r, e = names["Last Command/Result"], names["Last Command/Error"]
        p = self.host.wait("DDATA", device, lambda p: r in by_alias(p), timeout, since)
        assert p, self.vxd.log()[-3000:]
        return by_alias(p)[r]["value"], by_alias(p)[e]["value"]


def bdseq_of(payload):
    return metrics_of(payload)["bdSeq"]["value"]


def seqs(host, since=0.0):
    """The seq of every message of vxd's but NDEATH, in the order they came."""
    return [m[4]["seq"] for m in host.seen(since=since)
            if m[2] not in ("NDEATH", "STATE", "NCMD", "DCMD")]


def assert_consecutive(values):
    for a, b in zip(values, values[1:]):
        assert b == (a + 1) % 256, values


def key_frames(sim):
    return [f[3:5] for f in sim.frames() if f[3:5] != "KW"]


def test_births_declare_every_metric_then_data_comes_by_exception(tmp, cleanup, pb):
    def first_readings(plant):
        plant.sims["a"].set("  +12.50 kg", 0x3B)

    plant = Plant(tmp, cleanup, pb, sims=("a", "b"), before=first_readings,
                  extra_inds=[{"id": "gone", "port": str(tmp / "no-such-tty"), "poll_ms": 50}])
    nbirth = plant.nbirth()
    assert nbirth["seq"] == 0
    node = metrics_of(nbirth)
    assert node["bdSeq"]["type"] == "Int64" and node["bdSeq"]["value"] == 0
    assert (node["Node Control/Rebirth"]["type"], node["Node Control/Rebirth"]["value"]) == \
        ("Boolean", False)
    assert node["Properties/Software Version"]["value"]
    assert node["Properties/Indicators"]["value"] == 3
    births = {d: plant.dbirth(d) for d in ("a", "b")}
    # Only the indicators online are born.
    time.sleep(1.0)
    assert not plant.host.seen("DBIRTH", "gone")
    aliases = [m["alias"] for m in nbirth["metrics"] if m["alias"] is not None]
    for device, birth in births.items():
        declared = {m["name"]: m["type"] for m in birth["metrics"]}
        assert declared == DEVICE_METRICS
        aliases += [m["alias"] for m in birth["metrics"]]
    assert None not in aliases and len(set(aliases)) == len(aliases), aliases
    a = metrics_of(births["a"])
    for name, value in expected("  +12.50 kg", 0x3B).items():
        assert a[name]["value"] == value, name
    # The text as sent: the JSON state's "weight".
    state = plant.consumer.wait_json("vx/gw/a/state")
    assert a["Weight Text"]["value"] == state["weight"] and "  +12.50 kg" in state["weight"]
    assert a["Weight"]["properties"] == {"engUnit": "kg"}
    assert a["Last Command/Result"]["value"] == 0 and a["Commands/Tare"]["value"] is False

    changes = [("  +13.75 kg", 0x7B), ("   +0.07 kg", 0x3B), ("      12 kg", 0x3B),
               ("   -0.40 kg", 0x3A), ("  +99.99 lb", 0x39), (" --------- ", 0x1B),
               (" --------- ", 0x2B), ("   +5.00 kg", 0x3B)]
    names = plant.aliases("a")
    for text, status in changes:
        since = time.monotonic()
        before_ms = int(time.time() * 1000)
        plant.sims["a"].set(text, status)
        # The JSON topics carry the same change, as before.
        state = plant.consumer.wait_json("vx/gw/a/state", lambda j: text in j["weight"],
                                         since=since)
        assert state, text
        want = {**expected(text, status), "Weight Text": state["weight"]}

        def current():
            got = by_alias(births["a"])  # what the host knows: the birth, then each DDATA
            for m in plant.host.seen("DDATA", "a"):
                for metric in m[4]["metrics"]:
                    got[metric["alias"]] = metric
            return all(got.get(names[n], {}).get("value", "unset") == v
                       for n, v in want.items()), got

        assert wait_until(lambda: current()[0], 5), (text, current()[1])
        for m in plant.host.seen("DDATA", "a", since):
            p = m[4]
            assert all(metric["name"] is None for metric in p["metrics"]), p
            stamps = {metric["timestamp"] for metric in p["metrics"]}
            # Each metric with the reading's own time.
            assert len(stamps) == 1 and before_ms <= stamps.pop() <= int(time.time() * 1000), p
            weight = by_alias(p).get(names["Weight"])
            if weight and weight["value"] is not None:
                assert weight["properties"] == {"engUnit": want["Unit"]}, p
    assert_consecutive(seqs(plant.host))
    # Births and data are not retained.
    assert not [m for m in plant.host.seen() if m[5]]
    plant.host.check()


def test_the_deadband_holds_back_the_weight_not_the_flags(tmp, cleanup, pb):
    plant = Plant(tmp, cleanup, pb, deadband=0.5)
    plant.dbirth("a")
    names = plant.aliases("a")
    rows = [  # (text, status, the metrics the DDATA carries, or None for no DDATA)
        ("  +10.00 kg", 0x3B, {"Weight", "Weight Text"}),
        ("  +10.30 kg", 0x3B, None),
        ("  +11.00 kg", 0x3B, {"Weight", "Weight Text"}),
        ("  +11.00 kg", 0x7B, {"Status/Stable", "Weight Text"}),  # the text holds the status
    ]
    for text, status, carried in rows:
        since = time.monotonic()
        plant.sims["a"].set(text, status)
        p = plant.host.wait("DDATA", "a", since=since, timeout=1.5 if carried is None else 5)
        if carried is None:
            assert p is None, p
            continue
        assert p, (text, plant.vxd.log()[-2000:])
        sent = {n for n, al in names.items() if al in by_alias(p)}
        assert sent == carried | {"Age ms"}, (text, sent)
    plant.host.check()


def test_seq_runs_over_300_changes_and_wraps(tmp, cleanup, pb):
    plant = Plant(tmp, cleanup, pb, poll_ms=10)
    plant.dbirth("a")
    weight = plant.aliases("a")["Weight"]
    for i in range(300):
        since = time.monotonic()
        value = (i % 2) * 100 + i / 100
        plant.sims["a"].set(f"{value:+8.2f} kg".rjust(11), 0x3B)
        assert plant.host.wait("DDATA", "a", lambda p: weight in by_alias(p) and
                               abs(by_alias(p)[weight]["value"] - value) < 1e-9, 5, since), i
    values = seqs(plant.host)
    assert len(values) >= 302 and values[0] == 0
    assert_consecutive(values)
    assert values.count(255) >= 1 and values.count(0) >= 2  # across the wrap
    plant.host.check()


def test_deaths_carry_the_births_bdseq_and_it_lasts_across_restarts(tmp, cleanup, pb):
    plant = Plant(tmp, cleanup, pb)
    first = bdseq_of(plant.nbirth())
    assert first == 0
    # MQTT 5 with clean start, and the will NDEATH at QoS 1, not retained, as the broker saw it.
    assert re.search(rf"as vxd-{NODE}-spb \(p5, c1, k5\)\.\n.*Will message specified "
                     rf"\(\d+ bytes\) \(r0, q1\)\.\n.*\t{BASE}/NDEATH/{NODE}\n",
                     plant.broker.log.read_text()), plant.broker.log.read_text()[-2000:]
    # Killed: the broker publishes the will.
    since = time.monotonic()
    plant.vxd.proc.kill()
    plant.vxd.proc.wait()
    death = plant.host.wait("NDEATH", since=since)
    assert death and bdseq_of(death) == first and death["seq"] is None, death
    assert not plant.host.seen("NDEATH")[-1][5]
    # Started again: the next bdSeq, from the file.
    since = time.monotonic()
    plant.start()
    second = bdseq_of(plant.nbirth(since))
    assert second == first + 1
    # SIGTERM: vxd publishes NDEATH itself before it leaves.
    since = time.monotonic()
    assert plant.vxd.stop() == 0
    death = plant.host.wait("NDEATH", since=since)
    assert death and bdseq_of(death) == second, death
    assert re.search(rf"Received PUBLISH from vxd-{NODE}-spb .*'{BASE}/NDEATH/{NODE}'",
                     plant.broker.log.read_text()), "vxd did not publish its NDEATH itself"
    assert plant.consumer.wait("vx/gw/status", lambda p: p == b"offline", since=since)
    # Across the wrap.
    plant.state_file.write_text("255\n")
    since = time.monotonic()
    plant.start()
    assert bdseq_of(plant.nbirth(since)) == 255
    assert plant.state_file.read_text() == "0\n"
    plant.host.check()


def test_an_indicator_gone_and_back_is_dead_then_born_again(tmp, cleanup, pb):
    plant = Plant(tmp, cleanup, pb, sims=("a", "b"))
    plant.dbirth("a")
    plant.dbirth("b")
    since = time.monotonic()
    plant.sims["a"].kill()
    death = plant.host.wait("DDEATH", "a", since=since, timeout=15)
    assert death and death["metrics"] == [], plant.vxd.log()[-2000:]
    assert plant.consumer.wait("vx/gw/a/availability", lambda p: p == b"offline", since=since)
    since = time.monotonic()
    plant.sims["a"].start()
    birth = plant.dbirth("a", since=since, timeout=15)
    assert {m["name"] for m in birth["metrics"]} == set(DEVICE_METRICS)
    assert not plant.host.seen("DDEATH", "b")
    assert_consecutive(seqs(plant.host))
    plant.host.check()


def test_births_wait_for_the_primary_host(tmp, cleanup, pb):
    plant = Plant(tmp, cleanup, pb, host_id="scada", sparkplug='primary_host_id = "scada"\n',
                  before=lambda p: p.host.state(False))
    assert plant.host.wait("NBIRTH", timeout=2.0) is None
    since = time.monotonic()
    plant.host.state(True)
    first = bdseq_of(plant.nbirth(since))
    plant.dbirth("a", since=since)
    # A STATE older than the one taken is no news.
    since = time.monotonic()
    plant.host.state(False, timestamp=1, retain=False)
    assert plant.host.wait("NDEATH", since=since, timeout=1.5) is None
    # Offline: vxd leaves with its NDEATH, connects again, and waits.
    plant.host.state(False)
    death = plant.host.wait("NDEATH", since=since)
    assert death and bdseq_of(death) == first, death
    assert wait_until(lambda: plant.vxd.log().count(f"as vxd-{NODE}-spb") >= 2, 8)
    assert plant.host.wait("NBIRTH", since=since, timeout=1.5) is None
    since = time.monotonic()
    plant.host.state(True)
    assert bdseq_of(plant.nbirth(since)) == first + 1
    plant.dbirth("a", since=since)
    plant.host.check()


def test_rebirth_sends_every_birth_again_with_the_same_bdseq(tmp, cleanup, pb):
    plant = Plant(tmp, cleanup, pb, sims=("a", "b"))
    bdseq = bdseq_of(plant.nbirth())
    plant.dbirth("a")
    plant.dbirth("b")
    for rebirth in ["Node Control/Rebirth", 1]:  # by name and by its alias
        since = time.monotonic()
        plant.host.publish(f"{BASE}/NCMD/{NODE}",
                           plant.host.payload([(rebirth, BOOLEAN, False)]))
        assert plant.host.wait("NBIRTH", since=since, timeout=1.0) is None
        plant.host.publish(f"{BASE}/NCMD/{NODE}", plant.host.payload([(rebirth, BOOLEAN, True)]))
        again = plant.nbirth(since)
        assert again["seq"] == 0 and bdseq_of(again) == bdseq
        plant.dbirth("a", since)
        plant.dbirth("b", since)
        assert_consecutive(seqs(plant.host, since))
    plant.host.check()


COMMANDS = [  # (metric, datatype, value, the frames it sends)
    ("Commands/Tare", BOOLEAN, True, ["KT"]),
    ("Commands/Zero", BOOLEAN, True, ["KZ"]),
    ("Commands/Print Result", BOOLEAN, True, ["KC"]),
    ("Commands/Print Batching", BOOLEAN, True, ["KB"]),
    ("Commands/End", BOOLEAN, True, ["KP"]),
    ("Commands/Start", BOOLEAN, True, ["KS"]),
    ("Batching/Code", INT32, 3, ["HE"]),
    ("Batching/Code", None, 7, ["HE"]),  # a host that gives no datatype
]
BAD_COMMANDS = [  # (metric, datatype, value, words of the error)
    ("Commands/Jump", BOOLEAN, True, '"Commands/Jump" is no command metric; the commands are'),
    ("Weight", DOUBLE, 1.5, '"Weight" is no command metric'),
    ("Commands/Tare", STRING, "yes", "Commands/Tare is a Boolean: true presses the key"),
    ("Commands/Tare", BOOLEAN, False, "Commands/Tare false presses nothing"),
    ("Batching/Code", BOOLEAN, True, "Batching/Code is an Int32"),
    ("Batching/Code", STRING, 3, "Batching/Code is an Int32"),
    ("Batching/Code", INT32, -10000, "does not fit its field"),
    ("Batching/Code", INT32, 100000, "does not fit its field"),
]


def test_each_command_reaches_the_line_and_bad_ones_never_do(tmp, cleanup, pb):
    plant = Plant(tmp, cleanup, pb, poll_ms=100)
    plant.dbirth("a")
    sim = plant.sims["a"]
    for metric, kind, value, frames in COMMANDS:
        before = key_frames(sim)
        since = time.monotonic()
        plant.dcmd("a", [(metric, kind, value)])
        assert plant.outcome("a", since) == (0, ""), metric
        assert key_frames(sim)[len(before):] == frames, (metric, key_frames(sim))
    # By alias alone, as a host that took the birth's aliases sends it.
    before, since = key_frames(sim), time.monotonic()
    plant.dcmd("a", [(plant.aliases("a")["Commands/Tare"], BOOLEAN, True)])
    assert plant.outcome("a", since) == (0, "")
    assert key_frames(sim)[len(before):] == ["KT"]
    for metric, kind, value, words in BAD_COMMANDS:
        before, since = key_frames(sim), time.monotonic()
        plant.dcmd("a", [(metric, kind, value)])
        result, error = plant.outcome("a", since)
        assert result == -100 and words in error, (metric, value, error)
        time.sleep(0.3)
        assert key_frames(sim) == before, (metric, value)
    since = time.monotonic()
    plant.host.publish(f"{BASE}/DCMD/{NODE}/a", b"\x0a\xff")
    assert plant.outcome("a", since) == (-100, "the DCMD's payload is no Sparkplug payload")
    # The outcome is part of the next birth.
    since = time.monotonic()
    plant.host.publish(f"{BASE}/NCMD/{NODE}",
                       plant.host.payload([("Node Control/Rebirth", BOOLEAN, True)]))
    birth = metrics_of(plant.dbirth("a", since))
    assert birth["Last Command/Result"]["value"] == -100
    assert birth["Last Command/Error"]["value"] == "the DCMD's payload is no Sparkplug payload"
    plant.host.check()


def test_a_storm_of_commands_leaves_the_polls_their_pace(tmp, cleanup, pb):
    # Replies paced at 9600 baud: fewer exchanges a second than the storm asks for.
    plant = Plant(tmp, cleanup, pb, poll_ms=0, sim_args=("--pace", "9600"))
    plant.dbirth("a")
    sim = plant.sims["a"]
    polls = lambda: sum(1 for f in sim.frames() if f[3:5] == "KW")  # noqa: E731
    time.sleep(0.5)
    p0, t0 = polls(), time.monotonic()
    time.sleep(2.0)
    unloaded = (polls() - p0) / (time.monotonic() - t0)
    assert unloaded > 5, unloaded
    storming = threading.Event()
    storming.set()
    storm = mqtt.Client(client_id="storm", protocol=mqtt.MQTTv5)
    storm.connect("127.0.0.1", plant.broker.port)
    storm.loop_start()
    payload = plant.host.payload([("Batching/Code", INT32, 3)])

    def run():
        while storming.is_set():
            storm.publish(f"{BASE}/DCMD/{NODE}/a", payload, qos=0)
            time.sleep(0.01)  # 100 a second

    t = threading.Thread(target=run)
    since = time.monotonic()
    t.start()
    try:
        time.sleep(1.5)  # the queue fills
        p0, t0 = polls(), time.monotonic()
        time.sleep(3.0)
        loaded = (polls() - p0) / (time.monotonic() - t0)
    finally:
        storming.clear()
        t.join()
        storm.loop_stop()
        storm.disconnect()
    # The polls keep about half the line (the worker's rule), with a margin.
    assert loaded > 0.35 * unloaded, (unloaded, loaded)
    names = plant.aliases("a")
    results = [by_alias(m[4])[names["Last Command/Result"]]["value"]
               for m in plant.host.seen("DDATA", "a", since)
               if names["Last Command/Result"] in by_alias(m[4])]
    assert 0 in results and -110 in results, results[-10:]
    assert_consecutive(seqs(plant.host))
    plant.host.check()


def test_a_broker_restart_brings_a_new_bdseq_and_every_birth(tmp, cleanup, pb):
    plant = Plant(tmp, cleanup, pb)
    first = bdseq_of(plant.nbirth())
    plant.dbirth("a")
    plant.broker.restart()
    # A host of its own on the broker at once, so that it is there before vxd's births.
    host = Host(plant.broker.port, pb)
    cleanup(host)
    consumer = Consumer(plant.broker.port, topics=("vx/#",))
    cleanup(consumer)
    nbirth = host.wait("NBIRTH", timeout=15)
    assert nbirth and nbirth["seq"] == 0, plant.vxd.log()[-2000:]
    assert 1 <= (bdseq_of(nbirth) - first) % 256 < 60
    assert host.wait("DBIRTH", "a")
    assert_consecutive(seqs(host))
    # The JSON topics as before.
    assert consumer.wait("vx/gw/status", lambda p: p == b"online", timeout=15)
    since = time.monotonic()
    plant.sims["a"].set("  +42.00 kg", 0x3B)
    assert consumer.wait_json("vx/gw/a/state", lambda j: "  +42.00 kg" in j["weight"],
                              since=since)
    host.check()


BAD_CONFIG = [  # ([sparkplug] lines, line, column, words)
    ("", 1, 1, "[sparkplug] needs a group_id"),
    ('group_id = "a/b"\n', 2, 12, 'group_id "a/b" is one topic level'),
    ('group_id = "a+"\n', 2, 12, 'group_id "a+" is one topic level'),
    ('group_id = "p"\nedge_node_id = "n#"\n', 3, 16, 'edge_node_id "n#" is one topic level'),
    ('group_id = "p"\nprimary_host_id = ""\n', 3, 19, "primary_host_id \"\" is one topic level"),
    ('group_id = "p"\nqos = 1\n', 3, 1, 'unknown key "qos" in [sparkplug]'),
    ('group_id = "p"\nkeepalive_s = 2\n', 3, 15, "keepalive_s 2 is outside its range"),
    ('group_id = "p"\nurl = "http://x"\n', 3, 7, "[sparkplug] url \"http://x\": the scheme is"),
    ('group_id = "p"\nca_file = "ca.pem"\n', 3, 11, "[sparkplug] ca_file is for TLS"),
    ('group_id = "p"\nclient_id = "vxd-gw"\n', 3, 13, "is [mqtt]'s"),
    ('group_id = "p"\npassword_file = "pw"\n', 3, 17, "password_file needs a username"),
    ('group_id = 5\n', 2, 12, "group_id is a string"),
]


@pytest.mark.parametrize("lines,line,column,words", BAD_CONFIG)
def test_bad_configuration_is_refused_with_its_place(tmp, lines, line, column, words):
    path = tmp / "vxd.toml"
    path.write_text("[sparkplug]\n" + lines + '[gateway]\nname = "gw"\n')
    out = subprocess.run([VXD, "--check-config", str(path)], capture_output=True, text=True,
                         timeout=10)
    assert out.returncode == 78, out
    assert out.stderr.startswith(f"{path}:{line}:{column}: "), out.stderr
    assert words in out.stderr, out.stderr


def test_where_bdseq_is_kept(tmp):
    path = tmp / "vxd.toml"
    path.write_text('[gateway]\nname = "gw"\n[sparkplug]\ngroup_id = "p"\n')
    for env, folder in [({}, "/var/lib/vxd"), ({"STATE_DIRECTORY": str(tmp)}, str(tmp))]:
        out = subprocess.run([VXD, "--check-config", str(path)], capture_output=True,
                             text=True, timeout=10,
                             env={"PATH": "/usr/bin:/bin", **env})
        assert out.returncode == 0, out
        assert f"bdSeq in {folder}/sparkplug-bdseq" in out.stdout, out.stdout
        assert "as vxd-gw-spb, node spBv1.0/p/+/gw" in out.stdout, out.stdout
    # A file vxd cannot write stops it at start, before any connection.
    path.write_text('[gateway]\nname = "gw"\n[mqtt]\nurl = "mqtt://127.0.0.1:1"\n'
                    f'[sparkplug]\ngroup_id = "p"\nstate_file = "{tmp}/none/bdseq"\n')
    out = subprocess.run([VXD, "--config", str(path)], capture_output=True, text=True,
                         timeout=10)
    assert out.returncode == 69, out
    assert f"{tmp}/none/bdseq.new" in out.stderr and "state_file" in out.stderr, out.stderr


# --- weighings, with a journal ---

WEIGHING_METRICS = {"Weighing/Id": "UInt64", "Weighing/Value": "Double",
                    "Weighing/Unit": "String", "Weighing/Time": "DateTime"}
STABLE = 0x3B


def take(plant, ind, text):
    """A weighing of `text` on request over the JSON cmd topic; the journal's record."""
    plant.sims[ind].set(text, STABLE)
    assert plant.consumer.wait_json(f"vx/gw/{ind}/state", lambda j: text in j["weight"],
                                    since=time.monotonic() - 0.05)
    props = Properties(PacketTypes.PUBLISH)
    props.ResponseTopic = f"vx/gw/{ind}/cmd/reply-{time.monotonic_ns()}"
    props.CorrelationData = b"c"
    since = time.monotonic()
    plant.consumer.publish(f"vx/gw/{ind}/cmd", json.dumps({"cmd": "capture"}), properties=props)
    m = plant.consumer.wait(props.ResponseTopic, timeout=10, since=since)
    assert m is not None, "no reply to the capture"
    reply = json.loads(m[2])
    assert reply["result"] == 0, reply
    return reply["weighing"]


def journal_weighings(plant):
    with sqlite3.connect(f"file:{plant.journal}?mode=ro", uri=True) as db:
        db.row_factory = sqlite3.Row
        return [dict(r) for r in
                db.execute("SELECT * FROM record WHERE kind = 'weighing' ORDER BY id")]


def iso_ms(text):
    """A journal time, "2026-12-25T10:11:00.123Z", in ms since the epoch."""
    t = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")
    return calendar.timegm(t.timetuple()) * 1000 + t.microsecond // 1000


def weighings_sent(host, since=0.0):
    """(device, name -> metric) of every weighing DDATA the host saw since `since`."""
    out = []
    for m in host.seen("DDATA", since=since):
        births = host.seen("DBIRTH", m[3])
        names = {x["alias"]: x["name"] for x in births[-1][4]["metrics"]}
        metrics = {names[x["alias"]]: x for x in m[4]["metrics"]}
        if "Weighing/Id" in metrics:
            assert set(metrics) == set(WEIGHING_METRICS), m[4]  # a DDATA of its own
            out.append((m[3], metrics))
    return out


def ids_of(sent):
    return [w["Weighing/Id"]["value"] for _, w in sent]


def historical_of(sent):
    """Each weighing's is_historical, the same on its four metrics."""
    flags = [{m["historical"] for m in w.values()} for _, w in sent]
    assert all(len(f) == 1 for f in flags), flags
    return [f.pop() for f in flags]


def test_each_weighing_is_a_ddata_of_its_own_equal_to_its_record(tmp, cleanup, pb):
    plant = Plant(tmp, cleanup, pb, sims=("a", "b"), journal=True, capture="request")
    birth = plant.dbirth("a")
    plant.dbirth("b")
    # Declared in the birth, with no value before the first weighing.
    assert {m["name"]: m["type"] for m in birth["metrics"]} == {**DEVICE_METRICS,
                                                                **WEIGHING_METRICS}
    assert [metrics_of(birth)[n]["value"] for n in WEIGHING_METRICS] == [None] * 4
    for ind, text in [("a", "  +12.50 kg"), ("b", "   +7.25 lb"), ("a", " +1300.5 kg")]:
        take(plant, ind, text)
    # A key pressed through a DCMD is booked as an event: no weighing DDATA.
    since = time.monotonic()
    plant.dcmd("a", [("Commands/Tare", BOOLEAN, True)])
    assert plant.outcome("a", since) == (0, "")
    records = journal_weighings(plant)
    assert len(records) == 3
    assert wait_until(lambda: len(weighings_sent(plant.host)) >= 3, 5), plant.vxd.log()[-2000:]
    time.sleep(0.5)
    sent = weighings_sent(plant.host)
    assert [(d, w["Weighing/Id"]["value"]) for d, w in sent] == \
        [(r["indicator"], r["id"]) for r in records]
    for (_, w), r in zip(sent, records):
        assert {n: m["type"] for n, m in w.items()} == WEIGHING_METRICS
        assert (w["Weighing/Value"]["value"], w["Weighing/Unit"]["value"],
                w["Weighing/Time"]["value"]) == (r["value"], r["unit"], iso_ms(r["time"])), r
        # Each metric stamped with the reading's own time.
        assert {m["timestamp"] for m in w.values()} == {iso_ms(r["time"])}
    assert historical_of(sent) == [False] * 3
    assert_consecutive(seqs(plant.host))
    plant.host.check()


def test_weighings_booked_while_sparkplug_is_away_follow_as_historical(tmp, cleanup, pb):
    plant = Plant(tmp, cleanup, pb, journal=True, own_broker=True, capture="request")
    plant.dbirth("a")
    take(plant, "a", "  +10.00 kg")
    assert wait_until(lambda: len(weighings_sent(plant.host)) == 1, 5), plant.vxd.log()[-2000:]
    # The Sparkplug broker goes; the JSON topics stay, and weighings go on being booked.
    plant.sp_broker.kill()
    for text in ("  +11.00 kg", "  +12.00 kg", "  +13.00 kg"):
        take(plant, "a", text)
    plant.sp_broker.start()
    host = Host(plant.sp_broker.port, pb)
    cleanup(host)
    assert host.wait("DBIRTH", "a", timeout=20), plant.vxd.log()[-2000:]
    assert wait_until(lambda: len(weighings_sent(host)) == 3, 5), plant.vxd.log()[-2000:]
    take(plant, "a", "  +14.00 kg")
    assert wait_until(lambda: len(weighings_sent(host)) == 4, 5), plant.vxd.log()[-2000:]
    time.sleep(0.5)
    before, after = weighings_sent(plant.host), weighings_sent(host)
    # In id order, every one once: the live ones live, those of the outage historical.
    assert [r["id"] for r in journal_weighings(plant)] == ids_of(before) + ids_of(after)
    assert ids_of(before) + ids_of(after) == [1, 2, 3, 4, 5]
    assert historical_of(before) + historical_of(after) == [False, True, True, True, False]
    assert [w["Weighing/Value"]["value"] for _, w in after] == [11.0, 12.0, 13.0, 14.0]
    # After the births of their connection.
    first = next(m for m in host.seen("DDATA") if weighings_sent(host, m[0]))
    assert host.seen("NBIRTH")[0][0] < host.seen("DBIRTH", "a")[0][0] <= first[0]
    assert_consecutive(seqs(host))
    host.check()


def test_weighings_sent_are_not_sent_again_after_a_restart(tmp, cleanup, pb):
    plant = Plant(tmp, cleanup, pb, journal=True, capture="request")
    mark = tmp / "sparkplug-weighings"
    plant.dbirth("a")
    take(plant, "a", "  +10.00 kg")
    take(plant, "a", "  +11.00 kg")
    assert wait_until(lambda: ids_of(weighings_sent(plant.host)) == [1, 2], 5)
    assert plant.vxd.stop() == 0
    assert mark.read_text() == "2\n"
    # Stopped, or killed once the mark has moved: nothing already sent goes again.
    term = lambda v: v.stop()  # noqa: E731
    kill = lambda v: (v.proc.kill(), v.proc.wait())  # noqa: E731
    for n, stop in [(3, term), (4, kill), (5, None)]:
        since = time.monotonic()
        plant.start()
        plant.dbirth("a", since=since)
        take(plant, "a", f"  +{10 + n}.00 kg")
        assert wait_until(lambda: ids_of(weighings_sent(plant.host, since)) == [n], 5)
        assert wait_until(lambda: mark.read_text() == f"{n}\n", 5)
        time.sleep(0.5)
        assert ids_of(weighings_sent(plant.host, since)) == [n]
        assert historical_of(weighings_sent(plant.host, since)) == [False]
        if stop:
            stop(plant.vxd)
    plant.host.check()


def test_a_weighing_of_an_offline_indicator_waits_for_its_birth(tmp, cleanup, pb):
    plant = Plant(tmp, cleanup, pb, sims=("a", "b"), journal=True, capture="request")
    mark = tmp / "sparkplug-weighings"
    plant.dbirth("a")
    plant.dbirth("b")
    take(plant, "a", "  +10.00 kg")
    take(plant, "b", "  +20.00 kg")
    assert wait_until(lambda: ids_of(weighings_sent(plant.host)) == [1, 2], 5)
    assert plant.vxd.stop() == 0
    # Rewound by hand, and b away when vxd comes back: a's goes at once, b's at b's birth.
    mark.write_text("0\n")
    plant.sims["b"].kill()
    since = time.monotonic()
    plant.start()
    plant.dbirth("a", since=since)
    assert wait_until(lambda: ids_of(weighings_sent(plant.host, since)) == [1], 5)
    take(plant, "a", "  +11.00 kg")
    assert wait_until(lambda: ids_of(weighings_sent(plant.host, since)) == [1, 3], 5)
    # The mark stops short of b's, which is not sent yet.
    time.sleep(0.5)
    assert mark.read_text() == "1\n"
    back = time.monotonic()
    plant.sims["b"].start()
    plant.dbirth("b", since=back, timeout=15)
    assert wait_until(lambda: len(weighings_sent(plant.host, since)) == 3, 5)
    sent = weighings_sent(plant.host, since)
    assert [(d, w["Weighing/Id"]["value"]) for d, w in sent] == [("a", 1), ("a", 3), ("b", 2)]
    assert historical_of(sent) == [True, False, True]
    assert wait_until(lambda: mark.read_text() == "3\n", 5)
    assert_consecutive(seqs(plant.host, since))
    plant.host.check()
