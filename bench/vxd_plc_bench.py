"""vxd's listeners beside MQTT, in one run: a Modbus read of registers 0-14 from pymodbus while
64 indicators poll (median and p99 round trip, and the answer's age); a change of the simulator
to the page in headless Chromium at 1920x1080 through the event stream (median and p99), with
one indicator and with 12; the page's first paint against the stream's first event, on the
machine and with 50 ms of latency per request; 200 event-stream
clients at once, with vxd's CPU and the lines' pace against none. Prints the rows as JSON lines
for render.py.

usage: vxd_plc_bench.py --vxd PATH --vxsim PATH [--quick]"""
import argparse
import json
import os
import random
import shutil
import signal
import socket
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import vxd_bench  # noqa: E402
from vxd_bench import BAUD, Lab, p99, polls_per_s, proc_cpu_s  # noqa: E402
from peers import free_port, listening  # noqa: E402  (vxd_bench put tests/ on the path)

GROUP = "vxd for PLCs and operators: Modbus TCP, the live page, the event stream"


def emit(*args, **kwargs):
    vxd_bench.emit(*args, group=GROUP, **kwargs)


def wait_until(cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.01)
    return cond()


def run_vxd(lab, name, links, poll_ms=0):
    """vxd over the simulators' links with [modbus] and [http] on free ports."""
    modbus, http = free_port(), free_port()
    text = (f'[gateway]\nname = "{name}"\n[mqtt]\nurl = "mqtt://127.0.0.1:{lab.port}"\n'
            f'[modbus]\nlisten = "127.0.0.1:{modbus}"\nmax_clients = 256\n'
            f'[http]\nlisten = "127.0.0.1:{http}"\nmax_clients = 512\nmax_streams = 512\n')
    for i, link in enumerate(links):
        text += (f'[[indicator]]\nid = "i{i}"\nport = "{link}"\npoll_ms = {poll_ms}\n'
                 f'unit_id = {i + 1}\n')
    cfg = lab.tmp / f"{name}.toml"
    cfg.write_text(text)
    p = lab.start([lab.vxd, "--config", str(cfg), "--log-level", "warning"],
                  stdout=subprocess_devnull(), stderr=open(lab.tmp / f"{name}.log", "w"))
    if not wait_until(lambda: listening(modbus) and listening(http), 10):
        raise RuntimeError("vxd did not listen: " + (lab.tmp / f"{name}.log").read_text()[-500:])
    return p, modbus, http


def subprocess_devnull():
    return open(os.devnull, "w")


def bench_modbus(args, count, reads):
    from pymodbus.client import ModbusTcpClient
    lab = Lab(args.vxd, args.vxsim)
    try:
        sims = [lab.sim(f"m{i}") for i in range(count)]
        _, port, _ = run_vxd(lab, "modbus", [s["link"] for s in sims])
        c = ModbusTcpClient("127.0.0.1", port=port, timeout=3)
        if not c.connect():
            raise RuntimeError("cannot connect to vxd's Modbus port")
        if not wait_until(lambda: all(c.read_input_registers(7, 1, slave=u + 1).registers == [0]
                                      for u in range(count)), 20):
            raise RuntimeError("not every indicator came online")
        poll_ms = 1000 / statistics.median(polls_per_s(sims[:4], 2.0))
        rtt, ages = [], []
        for n in range(reads):
            t = time.perf_counter()
            r = c.read_input_registers(0, 15, slave=n % count + 1)
            rtt.append((time.perf_counter() - t) * 1000)
            if r.isError():
                raise RuntimeError(f"read {n}: {r}")
            ages.append(r.registers[8] * 100)
        c.close()
        med = statistics.median(rtt)
        emit(f"Modbus read of registers 0-14 while {count} indicators poll, median (p99)",
             f"{med:.2f} ms ({p99(rtt):.2f} ms)", f"one poll: {poll_ms:.1f} ms",
             f"{med / poll_ms:.3f} polls", note=f"{reads} reads from pymodbus, each unit in turn",
             median_ms=med, p99_ms=p99(rtt), poll_ms=poll_ms)
        emit("the answer's age (register 8), median (max)",
             f"{statistics.median(ages):.0f} ms ({max(ages):.0f} ms)",
             f"one poll: {poll_ms:.1f} ms", "",
             note="register 8 counts in 100 ms steps: 0 means under 100 ms",
             median_ms=statistics.median(ages), max_ms=max(ages))
    finally:
        lab.close()


def browser(profile, width=1920, height=1080):
    from selenium import webdriver
    opts = webdriver.ChromeOptions()
    for a in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}"):
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    driver = webdriver.Chrome(options=opts)
    # The viewport exactly, as a control-room screen has it.
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    return driver


def change_to_page(args, count, changes):
    """Lags (ms) from a change of one simulator's weight, at a random point of a poll, to its
    digits on the page at 1920x1080 with `count` indicators, and the poll period."""
    lab = Lab(args.vxd, args.vxsim)
    driver = None
    try:
        sims = [lab.sim(f"page{i}") for i in range(count)]
        _, _, http = run_vxd(lab, f"page{count}", [s["link"] for s in sims])
        poll_ms = 1000 / statistics.median(polls_per_s(sims[:4], 2.0))
        driver = browser(lab.tmp / "chromium")
        driver.get(f"http://127.0.0.1:{http}/")
        if not wait_until(lambda: driver.execute_script(
                "return document.querySelectorAll('#tiles .tile').length") == count, 10):
            raise RuntimeError(f"the page did not show {count} tiles")
        driver.execute_script("""
          window.seen = [];
          new MutationObserver(() => {
              for (const w of document.querySelectorAll('.tile'))
                window.seen.push([Date.now(), w.dataset.id,
                                  w.querySelector('.weight').textContent]); })
            .observe(document.getElementById('tiles'),
                     {subtree: true, childList: true, characterData: true});""")
        lags = []
        for n in range(changes):
            k = random.randrange(count)
            digits = f"+{n % 900 + 100}.{n % 10}0"
            sims[k]["control"].write_text(f"weight {digits:>8} kg\n")
            time.sleep(random.uniform(0.03, 0.09))  # the change lands anywhere in a poll
            t = time.time() * 1000
            sims[k]["proc"].send_signal(signal.SIGUSR1)
            at = wait_until(lambda: next((a for a, tile, text in driver.execute_script(
                "return window.seen") if tile == f"i{k}" and text == digits and a >= t), None), 5)
            if not at:
                raise RuntimeError(f"the page did not show {digits} on i{k} within 5 s")
            lags.append(at - t)
            driver.execute_script("window.seen = [];")
        return lags, poll_ms
    finally:
        if driver is not None:
            driver.quit()
        lab.close()


def bench_page(args, changes, many):
    one, poll_ms = change_to_page(args, 1, changes)
    med = statistics.median(one)
    ok = med <= poll_ms + 100
    emit("change to page (the event stream, headless Chromium, 1920x1080), median (p99)",
         f"{med:.1f} ms ({p99(one):.1f} ms)", f"one poll: {poll_ms:.1f} ms",
         f"{med / poll_ms:.2f} polls", "median within one poll + 100 ms",
         "met" if ok else "missed", f"{changes} changes at {BAUD} baud", median_ms=med,
         p99_ms=p99(one), poll_ms=poll_ms)
    lags, poll_ms = change_to_page(args, many, changes)
    m = statistics.median(lags)
    emit(f"change to page with {many} indicators on the screen (1920x1080), median (p99)",
         f"{m:.1f} ms ({p99(lags):.1f} ms)", f"one indicator: {med:.1f} ms",
         f"{m / med:.2f} x", note=f"{changes} changes, each of one indicator at random; "
         f"one poll: {poll_ms:.1f} ms", median_ms=m, p99_ms=p99(lags), one_ms=med,
         poll_ms=poll_ms)


def served(url):
    import urllib.request
    with urllib.request.urlopen(url, timeout=5) as r:
        return r.read()


FIRST = """
  const fcp = performance.getEntriesByName('first-contentful-paint')[0];
  const ev = performance.getEntriesByName('vxd:first-event')[0];
  const nav = performance.getEntriesByType('navigation')[0];
  return fcp && ev && nav ? [fcp.startTime, ev.startTime, nav.responseEnd] : null;
"""


def bench_first_paint(args, count, loads, latency_ms):
    """Navigation to the first paint, which holds the tiles served with the page, against
    navigation to the event stream's first event, at 1920x1080 with `count` indicators; with
    latency_ms added to every request (Chromium's own network emulation)."""
    lab = Lab(args.vxd, args.vxsim)
    driver = None
    try:
        sims = [lab.sim(f"first{i}") for i in range(count)]
        _, _, http = run_vxd(lab, "first", [s["link"] for s in sims])
        url = f"http://127.0.0.1:{http}/"
        if not wait_until(lambda: served(url).count(b'<section class="tile" id=')
                          == count, 10):
            raise RuntimeError(f"the served page did not hold {count} live tiles")
        driver = browser(lab.tmp / "chromium")
        if latency_ms:
            driver.execute_cdp_cmd("Network.enable", {})
            driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
                "offline": False, "latency": latency_ms, "downloadThroughput": -1,
                "uploadThroughput": -1})
        paints, events = [], []
        for _ in range(loads):
            driver.get("about:blank")
            driver.get(url)
            got = wait_until(lambda: driver.execute_script(FIRST), 10)
            if not got:
                raise RuntimeError("no first paint or no first event")
            paints.append(got[0])
            events.append(got[1])
        p, e = statistics.median(paints), statistics.median(events)
        where = f"{latency_ms} ms of latency per request" if latency_ms else "on the same machine"
        emit(f"first paint with {count} tiles, {where}, median (p99)",
             f"{p:.1f} ms ({p99(paints):.1f} ms)", f"the stream's first event: {e:.1f} ms",
             f"{e - p:.1f} ms earlier",
             note=f"{loads} navigations, headless Chromium at 1920x1080; "
             "both from the start of the navigation", median_ms=p, p99_ms=p99(paints),
             first_event_ms=e, first_event_p99_ms=p99(events), latency_ms=latency_ms)
    finally:
        if driver is not None:
            driver.quit()
        lab.close()


class StreamClients:
    """n clients of /events, each a socket whose bytes are read and counted."""

    def __init__(self, port, n):
        self.bytes = 0
        self.lock = threading.Lock()
        self.socks = []
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.socks.append(s)
        self.stop = False
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        import selectors
        sel = selectors.DefaultSelector()
        for s in self.socks:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
        while not self.stop:
            for key, _ in sel.select(0.2):
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(key.fileobj)
                    continue
                with self.lock:
                    self.bytes += len(data)

    def close(self):
        self.stop = True
        self.thread.join(2)
        for s in self.socks:
            s.close()


def bench_streams(args, count, clients, window):
    lab = Lab(args.vxd, args.vxsim)
    try:
        sims = [lab.sim(f"s{i}") for i in range(count)]
        vxd, _, http = run_vxd(lab, "streams", [s["link"] for s in sims])
        time.sleep(2.0)
        stop = threading.Event()

        def changer():
            # Every indicator changes its weight five times a second: the events keep flowing.
            n = 0
            while not stop.is_set():
                for s in sims:
                    s["control"].write_text(f"weight {n % 900 + 100:+8.2f} kg\n")
                    s["proc"].send_signal(signal.SIGUSR1)
                n += 1
                stop.wait(0.2)
        t = threading.Thread(target=changer, daemon=True)
        t.start()

        def measure():
            cpu0, t0 = proc_cpu_s(vxd.pid), time.monotonic()
            rates = polls_per_s(sims, window)
            return (proc_cpu_s(vxd.pid) - cpu0) / (time.monotonic() - t0), statistics.median(rates)
        cpu_none, pace_none = measure()
        streams = StreamClients(http, clients)
        time.sleep(1.0)
        cpu_many, pace_many = measure()
        got = streams.bytes
        streams.close()
        stop.set()
        t.join(2)
        ratio = pace_many / pace_none
        ok = abs(1 - ratio) <= 0.05
        emit(f"{clients} event-stream clients: the lines' pace ({count} indicators), polls/s",
             f"{pace_many:.1f}", f"no client: {pace_none:.1f}", f"{ratio:.3f} x",
             "unchanged within 5 %", "met" if ok else "missed", f"{window:.0f} s windows",
             pace=pace_many, pace_none=pace_none)
        emit(f"{clients} event-stream clients: vxd's CPU", f"{cpu_many * 100:.1f} % of a core",
             f"no client: {cpu_none * 100:.1f} %", f"+{(cpu_many - cpu_none) * 100:.1f} points",
             note=f"every indicator changing 5 times a second; {got / 1024:.0f} KiB streamed",
             cpu=cpu_many, cpu_none=cpu_none)
    finally:
        lab.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vxd", required=True)
    ap.add_argument("--vxsim", required=True)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    count, reads, changes, clients, window, loads = (8, 50, 5, 20, 1.0, 3) if args.quick else \
        (64, 2000, 40, 200, 5.0, 30)
    for name, run in (("Modbus read while indicators poll", lambda: bench_modbus(args, count, reads)),
                      ("change to page", lambda: bench_page(args, changes, 12)),
                      ("first paint", lambda: bench_first_paint(args, 12, loads, 0)),
                      ("first paint with latency", lambda: bench_first_paint(args, 12, loads, 50)),
                      ("event-stream clients", lambda: bench_streams(args, 8, clients, window))):
        try:
            run()
        except Exception as e:
            emit(name, "did not run", "", "", status="error", note=str(e))


if __name__ == "__main__":
    main()
