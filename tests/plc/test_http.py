"""vxd's HTTP side against urllib and a plain socket: the API holds the states MQTT carries,
commands need the token, the event stream, /metrics as promtool reads it, and the refusals."""
import http.client
import json
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import Consumer, fetch, fetch_json, key_frames, wait_until

TOKEN = "s3cret-token-for-tests"


class Events:
    """One client of /events, keeping each event and comment with the time it came."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        self.conn.request("GET", "/events")
        self.sock = self.conn.sock
        self.response = self.conn.getresponse()
        self.items = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        block = {}
        try:
            while True:
                line = self.response.readline()  # the chunks decoded
                if not line:
                    return
                line = line.decode().rstrip("\n")
                if line == "":
                    if block:
                        with self.lock:
                            self.items.append((time.monotonic(), block))
                    block = {}
                elif line.startswith(":"):
                    with self.lock:
                        self.items.append((time.monotonic(), {"comment": line[1:].strip()}))
                else:
                    k, _, v = line.partition(": ")
                    block[k] = v
        except (OSError, ValueError, AttributeError):  # closed under the reader
            return

    def events(self, kind=None):
        with self.lock:
            return [(t, b) for t, b in self.items if kind is None or b.get("event") == kind]

    def close(self):
        # The reader holds the stream until its next line: end the connection under it first.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.conn.close()


def test_api_holds_the_states_mqtt_carries(plant_factory):
    plant = plant_factory(ids=("a", "b"))
    consumer = Consumer(plant.broker.port, topics=("vx/gw/+/state",))
    try:
        plant.sims["a"].set("  +17.25 kg", 0x7B)

        def same():
            mqtt = consumer.wait_json("vx/gw/a/state", lambda j: j["value"] == 17.25, 0.1)
            status, view = fetch_json(plant.http_port, "/api/indicators/a")
            if mqtt is None or status != 200 or view["state"] is None:
                return None
            return view if view["state"]["seq"] == mqtt["seq"] else None
        view = wait_until(same, 5)
        assert view, fetch_json(plant.http_port, "/api/indicators/a")
        last = json.loads(consumer.seen("vx/gw/a/state")[-1][2])
        strip = lambda j: {k: v for k, v in j.items() if k != "age_ms"}
        assert strip(view["state"]) == strip(last)
        assert view["online"] is True and view["error"] is None and view["stale"] is False
        assert view["display"] == {"digits": "+17.25", "unit": "kg"}
        status, all_ = fetch_json(plant.http_port, "/api/indicators")
        assert status == 200 and [v["id"] for v in all_] == ["a", "b"]
    finally:
        consumer.close()


# (path, method, headers, body, status expected, what the error says)
def refusals(token_set):
    auth = {"Authorization": "Bearer " + TOKEN}
    rows = [
        ("/api", "GET", {}, None, 404, "no such path"),
        ("/api/indicators/zz", "GET", {}, None, 404, 'no indicator "zz"'),
        ("/api/indicators/a/x", "GET", {}, None, 404, "no such path"),
        ("/api/indicators/A", "GET", {}, None, 404, "no such path"),
        ("/../../etc/passwd", "GET", {}, None, 404, ""),
        ("/events/x", "GET", {}, None, 404, "no such path"),
        ("/metrics", "POST", {}, b"", 404, "no such path"),
        ("/api/indicators/a/cmd", "GET", {}, None, 404, "no such path"),
    ]
    if not token_set:
        rows += [("/api/indicators/a/cmd", "POST", auth, b'{"cmd":"key","key":"tare"}', 403,
                  "token_file")]
        return rows
    return rows + [
        ("/api/indicators/a/cmd", "POST", {}, b'{"cmd":"key","key":"tare"}', 401, "Bearer"),
        ("/api/indicators/a/cmd", "POST", {"Authorization": "Bearer " + TOKEN[:-1]},
         b'{"cmd":"key","key":"tare"}', 401, "Bearer"),
        ("/api/indicators/a/cmd", "POST", {"Authorization": "Bearer " + TOKEN + "x"},
         b'{"cmd":"key","key":"tare"}', 401, "Bearer"),
        ("/api/indicators/a/cmd", "POST", {"Authorization": "Basic " + TOKEN},
         b'{"cmd":"key","key":"tare"}', 401, "Bearer"),
        ("/api/indicators/zz/cmd", "POST", auth, b'{"cmd":"key","key":"tare"}', 404,
         'no indicator "zz"'),
        ("/api/indicators/a/cmd", "POST", auth, b"x" * (64 * 1024 + 1), 413, "64 KB"),
    ]


@pytest.mark.parametrize("token_set", [False, True])
def test_refusals_and_nothing_reaches_the_line(plant_factory, token_set):
    plant = plant_factory(token=TOKEN if token_set else None)
    for path, method, headers, body, status, words in refusals(token_set):
        got, hdrs, text = fetch(plant.http_port, path, method=method, body=body, headers=headers)
        assert got == status, (path, method, headers, got, text[:200])
        try:
            said = json.loads(text).get("error", "")
        except ValueError:
            said = text.decode(errors="replace")
        assert words in said, (path, text[:200])
        if status == 401:
            assert hdrs.get("WWW-Authenticate") == "Bearer"
    assert key_frames(plant.sims["a"]) == []
    _, info = fetch_json(plant.http_port, "/api/info")
    assert info == {"gateway": "gw", "commands": token_set}
    assert TOKEN not in plant.vxd.log()


def test_commands_with_the_token_take_the_mqtt_path(plant_factory):
    plant = plant_factory(token=TOKEN)
    auth = {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"}
    rows = [
        ({"cmd": "key", "key": "tare", "id": 7}, 0, ["KT"]),
        ({"cmd": "select", "code": 3}, 0, ["HE"]),
        ({"cmd": "batching set", "values": {"final": 600}}, 0, ["HT", "HA"]),
        ({"cmd": "batching set", "values": {"final": 123456}}, -100, []),
        ({"cmd": "tare"}, -100, []),
        ("{cmd:", -100, []),
    ]
    for body, result, frames in rows:
        before = key_frames(plant.sims["a"])
        data = (body if isinstance(body, str) else json.dumps(body)).encode()
        status, reply = fetch_json(plant.http_port, "/api/indicators/a/cmd", method="POST",
                                  body=data, headers=auth)
        assert status == 200 and reply["result"] == result, (body, reply)
        if result != 0:
            assert reply["error"], reply
        if isinstance(body, dict) and "id" in body:
            assert reply["id"] == body["id"]
        assert key_frames(plant.sims["a"])[len(before):] == frames, (body, key_frames(plant.sims["a"]))
    # Counted by result, whichever face asked.
    assert plant.metric("vxd_commands_total", 'result="0"') == 3
    assert plant.metric("vxd_commands_total", 'result="-100"') == 3


def test_event_stream_snapshot_changes_and_keep_alive(plant_factory):
    plant = plant_factory(ids=("a", "b"), poll_ms=50)
    ev = Events(plant.http_port)
    try:
        assert ev.response.status == 200
        assert ev.response.getheader("Content-Type").startswith("text/event-stream")
        assert wait_until(lambda: ev.events("snapshot"), 3)
        snap = json.loads(ev.events("snapshot")[0][1]["data"])
        assert [v["id"] for v in snap] == ["a", "b"] and all(v["online"] for v in snap)
        for weight in ("  +11.00 kg", "  +22.00 kg", "  +33.00 kg"):
            plant.sims["a"].set(weight, 0x3B)

            def seen():
                for _, b in ev.events("indicator"):
                    v = json.loads(b["data"])
                    if v["id"] == "a" and v["state"]["weight"].find(weight.strip()) >= 0:
                        return b, v
                return None
            got = wait_until(seen, 3)
            assert got, ev.events()[-3:]
            block, view = got
            assert int(block["id"]) == view["state"]["seq"], "the event id is the seq"
        # b did not change: no event for it after the snapshot.
        assert not [b for _, b in ev.events("indicator") if json.loads(b["data"])["id"] == "b"]
        # Offline is an event too.
        plant.sims["b"].kill()
        assert wait_until(lambda: [b for _, b in ev.events("indicator")
                                   if json.loads(b["data"]) == {**json.loads(b["data"]),
                                                                "id": "b", "online": False}], 5)
        # A keep-alive comment once the stream was quiet for 15 s.
        quiet = ev.events()[-1][0]
        assert wait_until(lambda: [t for t, b in ev.events() if b.get("comment") == "keep-alive"],
                          20, step=0.2), ev.events()[-3:]
        t = [t for t, b in ev.events() if b.get("comment") == "keep-alive"][0]
        assert 14 <= t - quiet <= 17, t - quiet
    finally:
        ev.close()


def test_many_streams_while_the_weights_change(plant_factory):
    """Clients come, read and go while every change of four indicators is streamed: vxd lives
    on and each client sees the last weights."""
    ids = ("a", "b", "c", "d")
    plant = plant_factory(ids=ids, poll_ms=0, http_extra="max_streams = 128\n")
    clients = [Events(plant.http_port) for _ in range(100)]
    try:
        assert wait_until(lambda: all(c.events("snapshot") for c in clients), 10)
        for n in range(60):
            for sid in ids:
                plant.sims[sid].control.write_text(f"weight {n + 100:+8.2f} kg\n")
                plant.sims[sid].proc.send_signal(signal.SIGUSR1)
            if n % 5 == 0:  # some leave and others come while events flow
                clients.pop(0).close()
                clients.append(Events(plant.http_port))
            time.sleep(0.02)
        assert plant.alive(), plant.vxd.log()[-2000:]

        def last_of(c, sid):
            views = [v for _, b in c.events("snapshot") for v in json.loads(b["data"])]
            views += [json.loads(b["data"]) for _, b in c.events("indicator")]
            mine = [v for v in views if v["id"] == sid]
            return mine[-1]["display"]["digits"] if mine and mine[-1]["display"] else None
        assert wait_until(lambda: all(last_of(c, sid) == "+159.00" for c in clients
                                      for sid in ids), 5), \
            {sid: [last_of(c, sid) for c in clients[:3]] for sid in ids}
    finally:
        for c in clients:
            c.close()


def test_metrics_pass_promtool_and_count(plant_factory):
    assert shutil.which("promtool"), "promtool (the prometheus package) is needed"
    plant = plant_factory(ids=("a", "b"), poll_ms=50)
    plant.sims["b"].kill()
    assert wait_until(lambda: plant.metric("vxd_indicator_online", 'indicator="b"') == 0, 5)
    assert wait_until(lambda: plant.metric("vxd_mqtt_connected") == 1, 5)
    _, headers, body = fetch(plant.http_port, "/metrics")
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
    check = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True,
                           timeout=30)
    assert check.returncode == 0, check.stdout + check.stderr
    text = body.decode()
    polls = plant.metric("vxd_indicator_polls_total", 'indicator="a",outcome="ok"')
    assert polls > 0
    assert wait_until(lambda: plant.metric("vxd_indicator_polls_total",
                                           'indicator="a",outcome="ok"') > polls, 2)
    assert plant.metric("vxd_indicator_online", 'indicator="a"') == 1
    # b's failed polls, each under its result code (a closed pty: -3, the write failed).
    codes = re.findall(r'^vxd_indicator_poll_failures_total\{indicator="b",result="(-\d+)"\} (\d+)',
                       text, re.M)
    failed = int(re.search(r'^vxd_indicator_polls_total\{indicator="b",outcome="failed"\} (\d+)',
                           text, re.M).group(1))  # from the same text: b still fails meanwhile
    assert codes and sum(int(n) for _, n in codes) == failed >= 3, (codes, failed)
    count = plant.metric("vxd_indicator_exchange_seconds_count", 'indicator="a"')
    inf = plant.metric("vxd_indicator_exchange_seconds_bucket", 'indicator="a",le="+Inf"')
    assert count >= inf > 0
    assert plant.metric("vxd_indicator_last_success_timestamp_seconds", 'indicator="a"') > \
        time.time() - 5
    assert plant.metric("vxd_mqtt_messages_published_total") > 0
    assert plant.metric("vxd_mqtt_reconnects_total") == 0
    plant.broker.restart()
    assert wait_until(lambda: plant.metric("vxd_mqtt_reconnects_total") == 1, 15)


def test_listeners_bind_loopback_by_default(tmp):
    from conftest import peers
    (tmp / "d.toml").write_text('[modbus]\n[http]\n[[indicator]]\nid = "a"\nport = "/dev/null"\n'
                                'unit_id = 1\n')
    out = subprocess.run([peers.VXD, "--check-config", str(tmp / "d.toml")], capture_output=True,
                         text=True, timeout=10)
    assert out.returncode == 0, out.stderr
    assert "modbus on 127.0.0.1:1502\n" in out.stdout, out.stdout
    assert "http on 127.0.0.1:8080, commands refused (no token_file)" in out.stdout, out.stdout
