"""vxd's HTTP side against urllib and a plain socket: the API holds the states MQTT carries,
commands need the token, the event stream, /metrics as promtool reads it, and the refusals."""
import http.client
import json
import os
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
        ("/api/indicators/a/cmd", "POST", {"Authorization": "Bearer "},
         b'{"cmd":"key","key":"tare"}', 401, "Bearer"),
        ("/api/indicators/a/cmd", "POST", {"Authorization": "Bearer " + TOKEN[:-1]},
         b'{"cmd":"key","key":"tare"}', 401, "wrong token"),
        ("/api/indicators/a/cmd", "POST", {"Authorization": "Bearer " + TOKEN + "x"},
         b'{"cmd":"key","key":"tare"}', 401, "wrong token"),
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
            # No token and a wrong one told apart, as RFC 6750 does.
            assert hdrs.get("WWW-Authenticate") == \
                ('Bearer error="invalid_token"' if words == "wrong token" else "Bearer"), hdrs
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


def test_a_name_given_at_a_reload_reaches_the_stream(plant_factory):
    plant = plant_factory(poll_ms=100)
    ev = Events(plant.http_port)
    try:
        assert wait_until(lambda: ev.events("snapshot"), 3)
        assert json.loads(ev.events("snapshot")[0][1]["data"])[0]["name"] == "a", "the id"
        text = plant.vxd.config.read_text()
        named = text.replace('id = "a"\n', 'id = "a"\nname = "Silo 1, flour"\n')
        assert named != text
        plant.vxd.config.write_text(named)
        plant.vxd.signal(signal.SIGHUP)
        assert wait_until(lambda: [b for _, b in ev.events("indicator")
                                   if json.loads(b["data"])["name"] == "Silo 1, flour"], 5), \
            plant.vxd.log()[-1000:]
        _, view = fetch_json(plant.http_port, "/api/indicators/a")
        assert view["id"] == "a" and view["name"] == "Silo 1, flour"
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


def curl(port, path, *args, host=None):
    """(status, headers lower-cased, body) of one request by curl."""
    cmd = ["curl", "-s", "-i", "--max-time", "10", *args]
    if host is not None:
        cmd += ["-H", f"Host: {host}"]
    out = subprocess.run(cmd + [f"http://127.0.0.1:{port}{path}"], capture_output=True,
                         timeout=20)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    assert lines[0].startswith("HTTP/"), (out.stdout[:200], out.stderr)
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return int(lines[0].split()[1]), headers, body


def test_only_the_gateways_own_names_are_served(plant_factory):
    """A page elsewhere that rebinds its own name to this gateway sends that name as Host:
    refused with 421 on every path, a command among them; the listen address, localhost and
    allowed_hosts are served."""
    plant = plant_factory(token=TOKEN, http_extra='allowed_hosts = ["gw.plant.local"]\n')
    port = plant.http_port
    auth = ["-H", "Authorization: Bearer " + TOKEN, "-d", '{"cmd":"key","key":"tare"}']
    rows = [
        (None, "/api/indicators", [], 200),
        (f"127.0.0.1:{port}", "/api/indicators", [], 200),
        (f"localhost:{port}", "/metrics", [], 200),
        ("localhost", "/", [], 200),
        (f"GW.plant.local:{port}", "/api/info", [], 200),
        ("evil.example", "/api/indicators", [], 421),
        (f"evil.example:{port}", "/", [], 421),
        (f"evil.example:{port}", "/metrics", [], 421),
        (f"evil.example:{port}", "/events", [], 421),
        (f"localhost.evil.example:{port}", "/api/indicators/a/cmd", auth, 421),
        (f"127.0.0.1.nip.example:{port}", "/api/indicators/a", [], 421),
    ]
    for host, path, args, want in rows:
        status, _, body = curl(port, path, *args, host=host)
        assert status == want, (host, path, status, body[:200])
        if want == 421:
            assert "allowed_hosts" in json.loads(body)["error"], body
    assert key_frames(plant.sims["a"]) == [], "a refused command reached the line"
    status, _, _ = curl(port, "/api/indicators/a/cmd", *auth, host=f"localhost:{port}")
    assert status == 200 and key_frames(plant.sims["a"]) == ["KT"]
    assert plant.metric("vxd_http_refused_total", 'reason="host"') == 6


def test_the_page_carries_a_policy_of_its_own_hashes(plant_factory):
    import base64
    import hashlib
    plant = plant_factory()
    status, headers, body = curl(plant.http_port, "/")
    assert status == 200
    csp = {d.split()[0]: d.split()[1:] for d in headers["content-security-policy"].split("; ")}
    page = body.decode()
    for tag in ("script", "style"):
        inline = re.findall(rf"<{tag}>(.*?)</{tag}>", page, re.S)
        assert inline, tag
        want = ["'sha256-" + base64.b64encode(hashlib.sha256(t.encode()).digest()).decode() + "'"
                for t in inline]
        assert csp[f"{tag}-src"] == want, (tag, csp)
    assert "'unsafe-inline'" not in headers["content-security-policy"]
    assert csp["frame-ancestors"] == ["'none'"] and csp["default-src"] == ["'self'"]
    # Every answer carries it, an error too.
    assert "frame-ancestors 'none'" in curl(plant.http_port, "/nowhere")[1]["content-security-policy"]


def test_streams_have_a_bound_of_their_own_and_hold_no_request_thread(plant_factory):
    """As many streams open as there are request threads, and more up to max_streams: a
    command and /metrics are served at once. Past max_streams a stream is refused with 503
    and Retry-After, and a stream that ends gives its place back."""
    plant = plant_factory(token=TOKEN, http_extra="max_clients = 2\nmax_streams = 4\n")
    clients = [Events(plant.http_port) for _ in range(4)]
    try:
        assert wait_until(lambda: all(c.events("snapshot") for c in clients), 5)
        assert plant.metric("vxd_http_streams") == 4
        t = time.monotonic()
        status, reply = fetch_json(plant.http_port, "/api/indicators/a/cmd", method="POST",
                                   body=b'{"cmd":"key","key":"tare"}',
                                   headers={"Authorization": "Bearer " + TOKEN}, timeout=10)
        assert status == 200 and reply["result"] == 0, reply
        assert time.monotonic() - t < 5
        status, headers, body = curl(plant.http_port, "/events")
        assert status == 503 and headers["retry-after"].isdigit(), (status, headers, body)
        assert "max_streams" in json.loads(body)["error"]
        assert plant.metric("vxd_http_refused_total", 'reason="streams"') == 1
        clients.pop().close()
        assert wait_until(lambda: plant.metric("vxd_http_streams") == 3, 5)
        clients.append(Events(plant.http_port))
        assert wait_until(lambda: clients[-1].events("snapshot"), 5)
    finally:
        for c in clients:
            c.close()


def fds_of(proc):
    return len(os.listdir(f"/proc/{proc.pid}/fd"))


def test_a_flood_of_connections_is_refused_past_the_bound(plant_factory):
    """300 connections that say nothing: two served, two waiting, the rest answered 503 at
    once and closed, so vxd holds a bounded number of descriptors; once they go, it serves."""
    plant = plant_factory(token=TOKEN, http_extra="max_clients = 2\n")
    before = fds_of(plant.vxd.proc)
    socks = []
    try:
        for _ in range(300):
            socks.append(socket.create_connection(("127.0.0.1", plant.http_port), timeout=5))
        time.sleep(0.5)
        held = fds_of(plant.vxd.proc) - before
        assert held <= 2 * 2 + 4, held
        refused = 0
        for s in socks:
            s.settimeout(0.05)
            try:
                if s.recv(4096).startswith(b"HTTP/1.1 503"):
                    refused += 1
            except (socket.timeout, ConnectionError):
                pass
        assert refused >= 290, refused
        print(f"300 silent connections: {held} descriptors held, {refused} answered 503")
    finally:
        for s in socks:
            s.close()
    assert wait_until(lambda: fetch(plant.http_port, "/metrics")[0] == 200, 10)
    assert plant.metric("vxd_http_refused_total", 'reason="busy"') >= 290


def cpu_and_switches(pid):
    """(CPU seconds, context switches) of every thread of pid so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    switches = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except FileNotFoundError:
            pass
    return cpu, switches


def test_out_of_descriptors_it_waits_quietly_and_serves_again(plant_factory):
    """With its limit of open files lowered (prlimit) and connections held until accept
    fails, vxd waits for descriptors instead of trying in a loop: its CPU and its wake-ups
    stay low. Once the connections go, it serves again."""
    assert shutil.which("prlimit"), "prlimit (util-linux) is needed"
    plant = plant_factory(poll_ms=1000, http_extra="max_clients = 64\n")
    pid = plant.vxd.proc.pid
    # One stream served and ended first: UndefinedBehaviorSanitizer (the sanitize run) probes
    # an object's memory through a pipe the first time it checks its type, and without a
    # descriptor it would take a sound stream for a broken one.
    ev = Events(plant.http_port)
    assert wait_until(lambda: ev.events("snapshot"), 5)
    ev.close()
    assert wait_until(lambda: plant.metric("vxd_http_streams") == 0, 5)
    limit = fds_of(plant.vxd.proc) + 8
    subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={limit}:{limit}"], check=True)
    socks = []
    try:
        # Held open with a request each, so that vxd keeps them: the limit is reached.
        for _ in range(40):
            try:  # a full backlog stops the opening
                s = socket.create_connection(("127.0.0.1", plant.http_port), timeout=1)
            except OSError:
                break
            socks.append(s)
            s.sendall(b"GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n")
        assert wait_until(lambda: fds_of(plant.vxd.proc) >= limit, 5), \
            (fds_of(plant.vxd.proc), plant.vxd.log()[-3000:])
        time.sleep(0.5)
        cpu0, sw0 = cpu_and_switches(pid)
        time.sleep(3)
        cpu1, sw1 = cpu_and_switches(pid)
        share, rate = (cpu1 - cpu0) / 3, (sw1 - sw0) / 3
        print(f"out of descriptors: {share * 100:.1f} % of a core, {rate:.0f} wake-ups/s")
        assert share < 0.05 and rate < 200, (share, rate)
        assert plant.alive()
        assert "cannot take a connection: Too many open files" in plant.vxd.log()
    finally:
        for s in socks:
            s.close()
    assert wait_until(lambda: fetch(plant.http_port, "/api/info", timeout=2)[0] == 200, 10), \
        plant.vxd.log()[-2000:]
    assert "taking connections again" in plant.vxd.log()


def test_a_stream_client_that_stops_reading_is_dropped(plant_factory):
    """A client of /events that never reads, with a small receive buffer: once the buffers
    are full, vxd gives up on it within its write time-out (10 s), thread and all."""
    plant = plant_factory(ids=("a", "b"), poll_ms=0)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    s.connect(("127.0.0.1", plant.http_port))
    s.sendall(b"GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n")
    try:
        assert wait_until(lambda: plant.metric("vxd_http_streams") == 1, 5)
        t0 = time.monotonic()
        n = 0
        # The weights change every 20 ms: the stream has more to say than the client takes.
        while plant.metric("vxd_http_streams") == 1 and time.monotonic() - t0 < 40:
            for sim in plant.sims.values():
                sim.control.write_text(f"weight {n % 900 + 100:+8.2f} kg\n")
                sim.proc.send_signal(signal.SIGUSR1)
            n += 1
            time.sleep(0.02)
        took = time.monotonic() - t0
        print(f"a stalled stream client dropped after {took:.1f} s")
        assert plant.metric("vxd_http_streams") == 0, "still held after 40 s"
        assert took < 10 + 15, took
        assert plant.alive()
    finally:
        s.close()


def test_a_failing_poll_reaches_the_stream_at_once(plant_factory):
    """The simulator stopped (no reply, still online for two more polls): the stream says the
    poll fails as soon as the API does, and again when it answers, not at its next second."""
    plant = plant_factory(poll_ms=50)
    sim = plant.sims["a"]
    ev = Events(plant.http_port)
    try:
        assert wait_until(lambda: ev.events("snapshot"), 3)
        lags = []
        for _ in range(4):
            for stop in (True, False):
                since = time.monotonic()
                sim.proc.send_signal(signal.SIGSTOP if stop else signal.SIGCONT)

                def api():
                    _, v = fetch_json(plant.http_port, "/api/indicators/a", timeout=2)
                    return time.monotonic() if (v["error"] is not None) == stop else None

                def streamed():
                    for t, b in ev.events("indicator"):
                        if t >= since and (json.loads(b["data"])["error"] is not None) == stop:
                            return t
                    return None
                seen_api = wait_until(api, 10, step=0.005)
                seen_stream = wait_until(streamed, 5, step=0.005)
                assert seen_api and seen_stream, (stop, ev.events()[-3:])
                lags.append(seen_stream - seen_api)
                if stop:
                    assert fetch_json(plant.http_port, "/api/indicators/a")[1]["online"]
        print("stream after the API: " + ", ".join(f"{l * 1000:.0f} ms" for l in lags))
        assert max(lags) < 0.25, lags
    finally:
        sim.proc.send_signal(signal.SIGCONT)
        ev.close()


def soft_nofile(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return None


def test_vxd_raises_its_limit_of_open_files_to_what_it_may_hold(tmp, cleanup):
    """Started with a soft limit under what [http] and [modbus] may hold, vxd raises it (to
    32 + 4 per indicator + 2 * max_clients + max_streams + 4 + Modbus' max_clients + 2);
    with a hard limit under that, it goes as far as it can and says so."""
    from conftest import Broker, peers, toml_config
    assert shutil.which("prlimit"), "prlimit (util-linux) is needed"
    broker = Broker(tmp)
    cleanup(broker)
    extra = (f'[modbus]\nlisten = "127.0.0.1:{peers.free_port()}"\nmax_clients = 10\n'
             f'[http]\nlisten = "127.0.0.1:{peers.free_port()}"\nmax_clients = 100\n'
             "max_streams = 20\n")
    conf = tmp / "limit.toml"
    conf.write_text(toml_config(f"mqtt://127.0.0.1:{broker.port}", "gw",
                                [{"id": "a", "port": "/dev/null", "unit_id": 1}], extra=extra))
    need = 32 + 4 + (2 * 100 + 20 + 4) + (10 + 2)
    for soft, hard, want, warned in ((64, 4096, need, False), (64, 200, 200, True)):
        err = tmp / f"limit-{hard}.stderr"
        with open(err, "w") as out:
            proc = subprocess.Popen(["prlimit", f"--nofile={soft}:{hard}", "--", peers.VXD,
                                     "--config", str(conf)], stdout=subprocess.DEVNULL,
                                    stderr=out)
        try:
            assert wait_until(lambda: "http: the page" in err.read_text(), 10), err.read_text()
            assert soft_nofile(proc.pid) == want, (hard, err.read_text())
            said = f"the limit of open files is {hard}, under the {need}" in err.read_text()
            assert said == warned, err.read_text()
        finally:
            proc.terminate()
            proc.wait(timeout=10)
