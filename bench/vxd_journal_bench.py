"""vxd's weighings against their references, in one run with a real mosquitto: a capture
request to its reply (median, p99) against one poll period; 64 indicators capturing by
themselves at once, the records booked per second against the loads offered (none lost); and
the replay of 10,000 records after an outage of the broker, records per second against
mosquitto_pub's own throughput for the same payloads. Prints the rows as JSON lines for
render.py.

usage: vxd_journal_bench.py --vxd PATH --vxsim PATH [--quick]"""
import argparse
import json
import sqlite3
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

sys.path.insert(0, str(Path(__file__).resolve().parent))
from vxd_bench import BAUD, Consumer, Lab, emit, p99, polls_per_s, wait_until  # noqa: E402
from peers import free_port, listening  # noqa: E402

GROUP = "vxd: weighings (the journal on disk, mosquitto on 127.0.0.1, paho-mqtt)"
STABLE = 0x3B


def run_vxd(lab, name, sims, broker_port, **keys):
    cfg = lab.tmp / f"{name}.toml"
    text = (f'[gateway]\nname = "{name}"\n[mqtt]\nurl = "mqtt://127.0.0.1:{broker_port}"\n'
            f'[journal]\npath = "{lab.tmp / (name + ".db")}"\n')
    for i, s in enumerate(sims):
        text += f'[[indicator]]\nid = "i{i}"\nport = "{s["link"]}"\n'
        for k, v in keys.items():
            text += f"{k} = {json.dumps(v)}\n"
    cfg.write_text(text)
    return lab.start([lab.vxd, "--config", str(cfg), "--log-level", "warning"],
                     stdout=subprocess.DEVNULL, stderr=open(lab.tmp / f"{name}.log", "w"))


def set_weight(sim, weight):
    sim["control"].write_text(f"weight {weight}\nstatus 0x{STABLE:02x}\n")
    sim["proc"].send_signal(10)  # SIGUSR1


def booked(lab, name):
    try:
        with sqlite3.connect(f"file:{lab.tmp / (name + '.db')}?mode=ro", uri=True) as db:
            return db.execute("SELECT count(*) FROM record WHERE kind = 'weighing'").fetchone()[0]
    except sqlite3.Error:
        return 0


def bench_request(args, captures):
    lab = Lab(args.vxd, args.vxsim)
    try:
        sim = lab.sim("one")
        run_vxd(lab, "one", [sim], lab.port, capture="request")
        consumer = Consumer(lab.port, "bench/#")
        time.sleep(1.0)
        poll_ms = 1000 / statistics.median(polls_per_s([sim], 2.0))
        rt = []
        for n in range(captures):
            props = Properties(PacketTypes.PUBLISH)
            props.ResponseTopic = f"bench/capture/{n}"
            props.CorrelationData = str(n).encode()
            since = time.monotonic()
            consumer.c.publish("vx/one/i0/cmd", json.dumps({"cmd": "capture"}), qos=1,
                               properties=props)
            m = consumer.wait(lambda m: m[1] == props.ResponseTopic, 10)
            if m is None or json.loads(m[2]).get("result") != 0:
                raise RuntimeError(f"capture {n} failed: {m and m[2]!r}")
            rt.append((m[0] - since) * 1000)
            time.sleep(0.05)
        med = statistics.median(rt)
        emit("capture request to reply, median (p99)", f"{med:.1f} ms ({p99(rt):.1f} ms)",
             f"one poll: {poll_ms:.1f} ms", f"{med / poll_ms:.2f} polls", group=GROUP,
             note=f"{captures} captures of a steady weight over MQTT 5 at {BAUD} baud: the "
                  "next poll settles it, then the commit (WAL, synchronous = FULL)",
             median_ms=med, p99_ms=p99(rt), poll_ms=poll_ms)
        consumer.close()
    finally:
        lab.close()


def offer_loads(sims, rounds, up_s, down_s):
    """Each round puts a load on every scale, stable, then takes it off: one load each."""
    for r in range(rounds):
        for s in sims:
            set_weight(s, f"{20 + r % 50:+8.2f} kg")
        time.sleep(up_s)
        for s in sims:
            set_weight(s, "   +0.00 kg")
        time.sleep(down_s)


def bench_auto(args, count, rounds):
    lab = Lab(args.vxd, args.vxsim)
    try:
        sims = [lab.sim(f"s{i}") for i in range(count)]
        for s in sims:
            set_weight(s, "   +0.00 kg")
        run_vxd(lab, "many", sims, lab.port, capture="auto", capture_threshold=5.0)
        consumer = Consumer(lab.port, "vx/many/+/weighing")
        time.sleep(2.0)
        started = time.monotonic()
        offer_loads(sims, rounds, 0.25, 0.15)
        took = time.monotonic() - started
        offered = count * rounds
        wait_until(lambda: len(consumer.got) >= offered, 10)
        got = booked(lab, "many")
        delivered = len({json.loads(m[2])["id"] for m in consumer.got})
        lost = offered - got
        emit(f"{count} indicators capturing automatically at once, records/s",
             f"{got / took:.1f} records/s ({got} of {offered} loads)",
             f"loads offered: {offered / took:.1f}/s", f"{got / offered:.2f} of the loads",
             "none lost", "met" if lost == 0 and delivered == got else "missed", group=GROUP,
             note=f"each on a line of its own at {BAUD} baud, {rounds} loads each; "
                  f"{delivered} delivered to the consumer",
             records_per_s=got / took, offered_per_s=offered / took, lost=lost)
        consumer.close()
    finally:
        lab.close()


class Counter(Consumer):
    """A consumer that notes when each message of a topic filter came, repeats dropped by id."""

    def __init__(self, port, topic, by_id=True):
        self.first = self.last = None
        self.in_order = True  # each new id above every one before it
        self.top = 0
        self.seen = set()
        self.payloads = []
        self.lock = threading.Lock()
        self.by_id = by_id
        super().__init__(port, topic)

    def on_message(self, client, userdata, msg):
        now = time.monotonic()
        with self.lock:
            key = json.loads(msg.payload)["id"] if self.by_id else len(self.payloads)
            if key in self.seen:
                return
            self.in_order = self.in_order and key > self.top
            self.top = max(self.top, key)
            self.seen.add(key)
            self.payloads.append(msg.payload)
            self.first = self.first or now
            self.last = now


def bench_replay(args, records):
    lab = Lab(args.vxd, args.vxsim)
    try:
        count = 64
        sims = [lab.sim(f"r{i}", paced=False) for i in range(count)]
        for s in sims:
            set_weight(s, "   +0.00 kg")
        away = free_port()  # no broker there yet: the outage
        run_vxd(lab, "replay", sims, away, capture="auto", capture_threshold=5.0)
        time.sleep(1.0)
        rounds = 0
        while booked(lab, "replay") < records:
            offer_loads(sims, 1, 0.06, 0.04)
            rounds += 1
            if rounds > 4 * records // count + 50:
                raise RuntimeError(f"only {booked(lab, 'replay')} records booked")
        total = booked(lab, "replay")
        conf = lab.tmp / "away.conf"
        conf.write_text(f"listener {away} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        "max_queued_messages 1000000\nmax_inflight_messages 0\n")
        lab.start(["mosquitto", "-c", str(conf)], stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL)
        if not wait_until(lambda: listening(away), 10):
            raise RuntimeError("the second mosquitto did not start")
        books = Counter(away, "vx/replay/+/weighing")
        if not wait_until(lambda: len(books.seen) >= total, 120):
            raise RuntimeError(f"{len(books.seen)} of {total} records after 120 s")
        vxd_rate = (total - 1) / (books.last - books.first)
        # mosquitto_pub with the same payloads, one a line, at QoS 1.
        lines = lab.tmp / "payloads.txt"
        lines.write_bytes(b"\n".join(books.payloads) + b"\n")
        ref = Counter(away, "bench/ref", by_id=False)
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(away), "-t", "bench/ref",
                        "-q", "1", "-l"], stdin=open(lines, "rb"), check=True, timeout=300)
        wait_until(lambda: len(ref.seen) >= total, 60)
        pub_rate = (len(ref.seen) - 1) / (ref.last - ref.first)
        emit(f"replay after an outage of {total} records, records/s", f"{vxd_rate:.0f} records/s",
             f"mosquitto_pub -l -q 1: {pub_rate:.0f} messages/s", f"{vxd_rate / pub_rate:.2f} x",
             "every record, in id order", "met" if len(books.seen) == total and books.in_order else "missed",
             group=GROUP,
             note="from the first record at the consumer to the last, each read from the "
                  "journal and acknowledged into its mark; the same payloads from one "
                  "mosquitto_pub",
             records=total, records_per_s=vxd_rate, reference_per_s=pub_rate)
        books.close()
        ref.close()
    finally:
        lab.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vxd", required=True)
    ap.add_argument("--vxsim", required=True)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    captures, count, rounds, records = (5, 8, 3, 1000) if args.quick else (40, 64, 10, 10000)
    for name, run in [("capture request to reply", lambda: bench_request(args, captures)),
                      (f"{count} indicators capturing", lambda: bench_auto(args, count, rounds)),
                      ("replay after an outage", lambda: bench_replay(args, records))]:
        try:
            run()
        except Exception as e:
            emit(name, "did not run", "", "", status="error", note=str(e), group=GROUP)


if __name__ == "__main__":
    main()
