"""vxd with one party misbehaving, each figure beside the same vxd without it, in one run: the
CPU with one line lost and poll_ms = 0 (against the line up), the lines' polls per second under
100 requests a second (against none), and a command's round trip over HTTP with 300 event
streams and 64 idle Modbus connections open (against none). Prints the rows as JSON lines for
render.py.

usage: vxd_hostile_bench.py --vxd PATH --vxsim PATH [--quick]"""
import argparse
import json
import re
import socket
import statistics
import sys
import threading
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import vxd_bench  # noqa: E402
from vxd_bench import Lab, proc_cpu_s  # noqa: E402
from vxd_plc_bench import wait_until  # noqa: E402
from peers import free_port, listening  # noqa: E402  (vxd_bench put tests/ on the path)

GROUP = "vxd with a hostile party: a lost line, a flood of commands, idle clients"
TOKEN = "bench-token-0123456789"


def emit(*args, **kwargs):
    vxd_bench.emit(*args, group=GROUP, **kwargs)


def run_vxd(lab, name, links, extra_http=""):
    modbus, http = free_port(), free_port()
    (lab.tmp / f"{name}.token").write_text(TOKEN + "\n")
    text = (f'[gateway]\nname = "{name}"\n[mqtt]\nurl = "mqtt://127.0.0.1:{lab.port}"\n'
            f'[modbus]\nlisten = "127.0.0.1:{modbus}"\nmax_clients = 128\n'
            f'[http]\nlisten = "127.0.0.1:{http}"\ntoken_file = "{name}.token"\n{extra_http}')
    for i, link in enumerate(links):
        text += f'[[indicator]]\nid = "i{i}"\nport = "{link}"\npoll_ms = 0\nunit_id = {i + 1}\n'
    cfg = lab.tmp / f"{name}.toml"
    cfg.write_text(text)
    p = lab.start([lab.vxd, "--config", str(cfg), "--log-level", "warning"],
                  stdout=open(lab.tmp / f"{name}.out", "w"),
                  stderr=open(lab.tmp / f"{name}.log", "w"))
    if not wait_until(lambda: listening(modbus) and listening(http), 10):
        raise RuntimeError("vxd did not listen: " + (lab.tmp / f"{name}.log").read_text()[-500:])
    return p, modbus, http


def ok_polls(http, ind="i0"):
    body = urllib.request.urlopen(f"http://127.0.0.1:{http}/metrics", timeout=10).read().decode()
    m = re.search(r'vxd_indicator_polls_total\{[^}]*indicator="' + ind +
                  r'"[^}]*outcome="ok"[^}]*\} ([0-9.e+]+)', body)
    return float(m.group(1)) if m else 0.0


def cpu_over(pid, seconds):
    c0, t0 = proc_cpu_s(pid), time.monotonic()
    time.sleep(seconds)
    return (proc_cpu_s(pid) - c0) / (time.monotonic() - t0)


def bench_lost_line(args, window):
    lab = Lab(args.vxd, args.vxsim)
    try:
        sim = lab.sim("lost")
        vxd, _, http = run_vxd(lab, "lost", [sim["link"]])
        if not wait_until(lambda: ok_polls(http) > 0, 10):
            raise RuntimeError("the indicator never answered")
        up = cpu_over(vxd.pid, window)
        lab.stop(sim["proc"])  # the line is lost: its device is gone
        time.sleep(1.0)
        lost = cpu_over(vxd.pid, window)
        emit(f"vxd's CPU over {window:.0f} s, one line lost, poll_ms = 0",
             f"{lost * 100:.2f} % of a core", f"the line up: {up * 100:.2f} %",
             f"{lost / up:.3f} x" if up > 0 else "", "under 1 % of a core",
             "met" if lost < 0.01 else "missed", cpu_lost=lost, cpu_up=up)
    finally:
        lab.close()


def bench_flood(args, window, rate):
    lab = Lab(args.vxd, args.vxsim)
    try:
        sim = lab.sim("flood")
        vxd, _, http = run_vxd(lab, "flood", [sim["link"]])
        if not wait_until(lambda: ok_polls(http) > 0, 10):
            raise RuntimeError("the indicator never answered")

        def polls_per_s():
            p0, t0 = ok_polls(http), time.monotonic()
            time.sleep(window)
            return (ok_polls(http) - p0) / (time.monotonic() - t0)
        calm = polls_per_s()
        import paho.mqtt.client as mqtt
        c = mqtt.Client(client_id=f"flood{time.monotonic_ns()}", protocol=mqtt.MQTTv5)
        c.connect("127.0.0.1", lab.port)
        c.loop_start()
        stop = threading.Event()

        def flood():
            n = 0
            start = time.monotonic()
            while not stop.is_set():
                c.publish("vx/flood/i0/cmd", json.dumps({"cmd": "weight", "id": n}), qos=0)
                n += 1
                stop.wait(max(0.0, start + n / rate - time.monotonic()))
        t = threading.Thread(target=flood, daemon=True)
        t.start()
        time.sleep(1.0)
        loaded = polls_per_s()
        stop.set()
        t.join(2)
        c.loop_stop()
        c.disconnect()
        ratio = loaded / calm if calm else 0
        emit(f"polls/s of a line under {rate} requests a second", f"{loaded:.1f}",
             f"no requests: {calm:.1f}", f"{ratio:.2f} x", "at least half of none",
             "met" if ratio >= 0.5 else "missed", f"{window:.0f} s windows; weight requests",
             polls=loaded, polls_none=calm)
    finally:
        lab.close()


def open_streams(http, n):
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", http), timeout=10)
        s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        socks.append(s)
    return socks


def drain(socks, stop):
    import selectors
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    while not stop.is_set():
        for key, _ in sel.select(0.2):
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)


def round_trips(http, trips):
    out = []
    for _ in range(trips):
        req = urllib.request.Request(
            f"http://127.0.0.1:{http}/api/indicators/i0/cmd",
            data=json.dumps({"cmd": "weight"}).encode(), method="POST",
            headers={"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"})
        t = time.perf_counter()
        with urllib.request.urlopen(req, timeout=35) as r:
            r.read()
        out.append((time.perf_counter() - t) * 1000)
    return out


def bench_busy_listeners(args, trips, streams, idle):
    lab = Lab(args.vxd, args.vxsim)
    socks = []
    stop = threading.Event()
    try:
        sim = lab.sim("busy")
        _, modbus, http = run_vxd(lab, "busy", [sim["link"]],
                                  f"max_clients = 512\nmax_streams = {streams + 16}\n")
        if not wait_until(lambda: ok_polls(http) > 0, 10):
            raise RuntimeError("the indicator never answered")
        none = statistics.median(round_trips(http, trips))
        socks = open_streams(http, streams)
        reader = threading.Thread(target=drain, args=(list(socks), stop), daemon=True)
        reader.start()
        socks += [socket.create_connection(("127.0.0.1", modbus), timeout=10) for _ in range(idle)]
        time.sleep(1.0)
        busy = statistics.median(round_trips(http, trips))
        ratio = busy / none
        emit(f"a command's round trip over HTTP, {streams} event streams and {idle} idle Modbus "
             "connections open, median", f"{busy:.1f} ms", f"none open: {none:.1f} ms",
             f"{ratio:.2f} x", "within 10 % of none", "met" if ratio <= 1.10 else "missed",
             f"{trips} weight requests each", median_ms=busy, median_none_ms=none)
    finally:
        stop.set()
        for s in socks:
            s.close()
        lab.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vxd", required=True)
    ap.add_argument("--vxsim", required=True)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    window, trips = (2.0, 5) if args.quick else (10.0, 40)
    streams, idle = (30, 8) if args.quick else (300, 64)
    for name, run in (("one line lost", lambda: bench_lost_line(args, window)),
                      ("a flood of requests", lambda: bench_flood(args, window, 100)),
                      ("busy listeners", lambda: bench_busy_listeners(args, trips, streams,
                                                                      idle))):
        try:
            run()
        except Exception as e:
            emit(name, "did not run", "", "", status="error", note=str(e))


if __name__ == "__main__":
    main()
