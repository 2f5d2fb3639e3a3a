"""vxd's listeners beside MQTT, in one run: a Modbus read of registers 0-14 from pymodbus while
64 indicators poll (median and p99 round trip, and the answer's age); a change of the simulator
to the page in headless Chromium through the event stream (median and p99); 200 event-stream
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


def browser(profile):
    from selenium import webdriver
    opts = webdriver.ChromeOptions()
    for a in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}"):
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    return webdriver.Chrome(options=opts)


def bench_page(args, changes):
    lab = Lab(args.vxd, args.vxsim)
    driver = None
    try:
        sim = lab.sim("page")
        _, _, http = run_vxd(lab, "page", [sim["link"]])
        poll_ms = 1000 / statistics.median(polls_per_s([sim], 2.0))
        driver = browser(lab.tmp / "chromium")
        driver.get(f"http://127.0.0.1:{http}/")
        if not wait_until(lambda: driver.execute_script(
                "return document.querySelector('#tile-i0 .weight') !== null"), 10):
            raise RuntimeError("the page showed no tile")
        driver.execute_script("""
          window.seen = [];
          new MutationObserver(() => { const w = document.querySelector('#tile-i0 .weight');
            window.seen.push([Date.now(), w.textContent]); })
            .observe(document.getElementById('tiles'),
                     {subtree: true, childList: true, characterData: true});""")
        lags = []
        for n in range(changes):
            digits = f"+{n % 900 + 100}.{n % 10}0"
            sim["control"].write_text(f"weight {digits:>8} kg\n")
            time.sleep(random.uniform(0.03, 0.09))  # the change lands anywhere in a poll
            t = time.time() * 1000
            sim["proc"].send_signal(signal.SIGUSR1)
            at = wait_until(lambda: next((a for a, text in driver.execute_script(
                "return window.seen") if text == digits and a >= t), None), 5)
            if not at:
                raise RuntimeError(f"the page did not show {digits} within 5 s")
            lags.append(at - t)
        med = statistics.median(lags)
        ok = med <= poll_ms + 100
        emit("change to page (the event stream, headless Chromium), median (p99)",
             f"{med:.1f} ms ({p99(lags):.1f} ms)", f"one poll: {poll_ms:.1f} ms",
             f"{med / poll_ms:.2f} polls", "median within one poll + 100 ms",
             "met" if ok else "missed", f"{changes} changes at {BAUD} baud", median_ms=med,
             p99_ms=p99(lags), poll_ms=poll_ms)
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
    count, reads, changes, clients, window = (8, 50, 5, 20, 1.0) if args.quick else \
        (64, 2000, 40, 200, 5.0)
    for name, run in (("Modbus read while indicators poll", lambda: bench_modbus(args, count, reads)),
                      ("change to page", lambda: bench_page(args, changes)),
                      ("event-stream clients", lambda: bench_streams(args, 8, clients, window))):
        try:
            run()
        except Exception as e:
            emit(name, "did not run", "", "", status="error", note=str(e))


if __name__ == "__main__":
    main()
