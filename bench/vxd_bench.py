"""vxd against a real mosquitto, with a paho-mqtt consumer, in one run: from a change of the
simulator to the consumer's receipt (median and p99) against the poll period; 64 indicators on
ptys and 16 behind ser2net on one vxd against one alone, with vxd's CPU per indicator and its
RSS; vxd's CPU per poll against the framed exchange's own (the native row, --exchange-cpu-from);
a line of 8 indicators against 8 x the wire's floor; the same job written with pyserial and
paho-mqtt, side by side; and the round trip of a key tare request. Prints the rows as JSON lines
for render.py.

usage: vxd_bench.py --vxd PATH --vxsim PATH [--quick] [--exchange-cpu-from NATIVE.jsonl]"""
import argparse
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from peers import free_port, listening  # noqa: E402

GROUP = "vxd: indicators on MQTT (mosquitto on 127.0.0.1, a paho-mqtt consumer)"
BAUD = 9600  # every simulator paces its replies as a line at this rate does


def emit(figure, measured, reference, compare, target="show", status="shown", note="",
         group=GROUP, **values):
    print(json.dumps({"group": group, "figure": figure, "measured": measured,
                      "reference": reference, "compare": compare, "target": target,
                      "status": status, "note": note, "values": values}), flush=True)


def wait_until(cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.01)
    return cond()


class Lab:
    """What one run starts, stopped by PID at the end: the broker, simulators, ser2net, vxd."""

    def __init__(self, vxd, vxsim):
        self.vxd, self.vxsim = vxd, vxsim
        self.tmp = Path(tempfile.mkdtemp(prefix="vxd-bench."))
        self.procs = []
        self.port = free_port()
        conf = self.tmp / "mosquitto.conf"
        conf.write_text(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n"
                        "persistence false\nmax_queued_messages 100000\n"
                        + ("user root\n" if os.geteuid() == 0 else ""))
        self.start(["mosquitto", "-c", str(conf)], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
        if not wait_until(lambda: listening(self.port), 10):
            raise RuntimeError("mosquitto did not start")

    def start(self, args, **kw):
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def sim(self, name, paced=True):
        link = self.tmp / f"tty-{name}"
        control = self.tmp / f"control-{name}"
        log = self.tmp / f"sim-{name}.log"
        pace = ["--pace", str(BAUD)] if paced else []
        p = self.start([self.vxsim, "--link", str(link), *pace, "--log", str(log),
                        "--control", str(control)], stdout=subprocess.PIPE, text=True)
        if not p.stdout.readline().startswith("vxsim: "):
            raise RuntimeError("vxsim did not start")
        return {"link": link, "control": control, "log": log, "proc": p}

    def ser2net(self, sims, name):
        """One ser2net with an RFC 2217 accepter in front of each simulator; their ports."""
        exe = shutil.which("ser2net") or "/usr/sbin/ser2net"
        ports, lines = [], ["%YAML 1.1", "---"]
        for i, s in enumerate(sims):
            port = free_port()
            ports.append(port)
            lines += [f"connection: &c{i}", f"    accepter: telnet(rfc2217),tcp,127.0.0.1,{port}",
                      "    enable: on", f"    connector: serialdev,{s['link']},9600n81,local",
                      "    options:", "        chardelay: false"]
        conf = self.tmp / f"ser2net-{name}.yaml"
        conf.write_text("\n".join(lines) + "\n")
        self.start([exe, "-n", "-d", "-c", str(conf), "-P", str(self.tmp / f"ser2net-{name}.pid")],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: all(listening(p) for p in ports), 15):
            raise RuntimeError("ser2net did not listen")
        return ports

    def run_vxd(self, name, ports, addresses=None):
        cfg = self.tmp / f"{name}.toml"
        text = f'[gateway]\nname = "{name}"\n[mqtt]\nurl = "mqtt://127.0.0.1:{self.port}"\n'
        for i, port in enumerate(ports):
            text += f'[[indicator]]\nid = "i{i}"\nport = "{port}"\n'
            if addresses:
                text += f"address = {addresses[i]}\n"
        cfg.write_text(text)
        return self.start([self.vxd, "--config", str(cfg), "--log-level", "warning"],
                          stdout=subprocess.DEVNULL, stderr=open(self.tmp / f"{name}.log", "w"))

    def stop(self, p):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def close(self):
        for p in reversed(self.procs):
            self.stop(p)
        shutil.rmtree(self.tmp, ignore_errors=True)


class Consumer:
    def __init__(self, port, topic):
        self.got = []
        self.cv = threading.Condition()
        self.c = mqtt.Client(client_id=f"bench{time.monotonic_ns()}", protocol=mqtt.MQTTv5)
        self.c.on_message = self.on_message
        ready = threading.Event()
        self.c.on_connect = lambda cl, u, f, rc, p=None: (cl.subscribe(topic, qos=1), ready.set())
        self.c.connect("127.0.0.1", port)
        self.c.loop_start()
        ready.wait(5)
        time.sleep(0.2)

    def on_message(self, client, userdata, msg):
        with self.cv:
            self.got.append((time.monotonic(), msg.topic, msg.payload))
            self.cv.notify_all()

    def wait(self, pred, timeout):
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for m in self.got:
                    if pred(m):
                        return m
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()


def frames(sim):
    return sim["log"].read_text().count("vxsim: frame ") if sim["log"].exists() else 0


def polls_per_s(sims, seconds):
    before = [frames(s) for s in sims]
    time.sleep(seconds)
    return [(frames(s) - b) / seconds for s, b in zip(sims, before)]


def change_latency(sim, consumer, topic, changes, key):
    """The time from each change of the simulator to the consumer's receipt of a state with it."""
    out = []
    for n in range(changes):
        weight = f"{n % 900 + 100:+8.2f} kg"
        expect = float(weight.split()[0])
        sim["control"].write_text(f"weight {weight}\n")
        time.sleep(random.uniform(0.03, 0.09))  # the change lands anywhere in a poll
        since = time.monotonic()
        sim["proc"].send_signal(signal.SIGUSR1)
        m = consumer.wait(lambda m: m[0] >= since and m[1] == topic and
                          key(m[2]) == expect, 5)
        if m is None:
            raise RuntimeError(f"no state with {weight} within 5 s")
        out.append((m[0] - since) * 1000)
    return out


def p99(xs):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(0.99 * (len(xs) - 1))))]


def vxd_value(payload):
    return json.loads(payload)["value"]


def script_value(payload):
    return float(json.loads(payload)["value"])


def proc_cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def bench_latency_and_round_trip(args, changes, trips):
    lab = Lab(args.vxd, args.vxsim)
    try:
        sim = lab.sim("one")
        lab.run_vxd("one", [sim["link"]])
        consumer = Consumer(lab.port, "vx/one/#")
        if not consumer.wait(lambda m: m[1] == "vx/one/i0/state", 10):
            raise RuntimeError("vxd published no state")
        poll_ms = 1000 / statistics.median(polls_per_s([sim], 2.0))
        lat = change_latency(sim, consumer, "vx/one/i0/state", changes, vxd_value)
        med = statistics.median(lat)
        met = med <= poll_ms + 2
        emit("change to message, median (p99)", f"{med:.1f} ms ({p99(lat):.1f} ms)",
             f"one poll: {poll_ms:.1f} ms", f"{med / poll_ms:.2f} polls",
             "median within one poll + 2 ms", "met" if met else "missed",
             f"{changes} changes at {BAUD} baud; a change lands anywhere in a poll, so the poll "
             "under way may still read the old weight" if not met else f"{changes} changes",
             median_ms=med, p99_ms=p99(lat), poll_ms=poll_ms)
        # Command round trip, key tare, MQTT 5 with correlation data.
        rt = []
        for n in range(trips):
            props = Properties(PacketTypes.PUBLISH)
            props.ResponseTopic = f"bench/reply/{n}"
            props.CorrelationData = str(n).encode()
            consumer.c.subscribe(props.ResponseTopic, qos=1)
            time.sleep(0.05)
            since = time.monotonic()
            consumer.c.publish("vx/one/i0/cmd", json.dumps({"cmd": "key", "key": "tare"}), qos=1,
                               properties=props)
            m = consumer.wait(lambda m: m[1] == props.ResponseTopic, 5)
            if m is None:
                raise RuntimeError("no reply to key tare within 5 s")
            rt.append((m[0] - since) * 1000)
        emit("command round trip, key tare (median)", f"{statistics.median(rt):.1f} ms",
             f"one poll: {poll_ms:.1f} ms", f"{statistics.median(rt) / poll_ms:.2f} polls",
             note=f"{trips} requests; the key's exchange waits 100 ms for its reply",
             median_ms=statistics.median(rt))
        consumer.close()
        return poll_ms, med, p99(lat)
    finally:
        lab.close()


def bench_script(args, changes, window):
    lab = Lab(args.vxd, args.vxsim)
    try:
        sim = lab.sim("script")
        script = lab.start([sys.executable, str(ROOT / "bench/pyserial_mqtt_gateway.py"),
                            str(sim["link"]), str(lab.port), "script/state"],
                           stdout=subprocess.PIPE, text=True)
        consumer = Consumer(lab.port, "script/state")
        if not consumer.wait(lambda m: True, 10):
            raise RuntimeError("the pyserial script published nothing")
        rate = statistics.median(polls_per_s([sim], window))
        lat = change_latency(sim, consumer, "script/state", changes, script_value)
        consumer.close()
        return rate, statistics.median(lat), p99(lat)
    finally:
        lab.close()


def bench_scale(args, ptys, behind, window):
    lab = Lab(args.vxd, args.vxsim)
    try:
        # One alone of each kind, on a vxd of its own: the reference of its kind.
        alone = {}
        for kind in ("pty", "ser2net"):
            sim = lab.sim(f"alone-{kind}", paced=kind == "pty")
            name = str(sim["link"]) if kind == "pty" else \
                f"rfc2217://127.0.0.1:{lab.ser2net([sim], f'alone-{kind}')[0]}"
            p = lab.run_vxd(f"alone{kind}", [name])
            time.sleep(1.0)
            alone[kind] = statistics.median(polls_per_s([sim], window))
            lab.stop(p)
        sims = [lab.sim(f"p{i}") for i in range(ptys)]
        # Behind ser2net the replies come at once: a paced reply reaches the network read in
        # pieces that it does not wait for (a finding of its own, below).
        remote = [lab.sim(f"n{i}", paced=False) for i in range(behind)]
        ports = lab.ser2net(remote, "many")
        names = [str(s["link"]) for s in sims] + [f"rfc2217://127.0.0.1:{p}" for p in ports]
        consumer = Consumer(lab.port, "vx/many/+/availability")
        vxd = lab.run_vxd("many", names)
        time.sleep(2.0)
        online = {m[1] for m in consumer.got if m[2] == b"online"}
        consumer.close()
        cpu0, t0 = proc_cpu_s(vxd.pid), time.monotonic()
        rates = polls_per_s(sims + remote, window)
        cpu = (proc_cpu_s(vxd.pid) - cpu0) / (time.monotonic() - t0)
        rss = proc_rss_kb(vxd.pid)
        n = len(rates)
        for kind, count, part in (("pty", ptys, rates[:ptys]), ("ser2net", behind, rates[ptys:])):
            worst, med = min(part), statistics.median(part)
            ok = worst >= 0.95 * alone[kind]
            where = "on ptys, paced" if kind == "pty" else "behind ser2net, replies at once"
            emit(f"polls/s per indicator, {count} {where} of {n} on one vxd, worst (median)",
                 f"{worst:.1f} ({med:.1f})", f"one alone {where}: {alone[kind]:.1f}",
                 f"{worst / alone[kind]:.2f} x", "within 5 % of one alone",
                 "met" if ok else "missed",
                 f"{window:.0f} s window; {len(online)} of {n} online", worst=worst, median=med,
                 alone=alone[kind], online=len(online))
        emit(f"vxd CPU per indicator, {n} indicators", f"{cpu / n * 100:.2f} % of a core",
             f"all {n}: {cpu * 100:.1f} %", "", cpu_per_indicator=cpu / n)
        emit(f"vxd RSS, {n} indicators", f"{rss / 1024:.1f} MiB", "", "", rss_kb=rss)
    finally:
        lab.close()


def bench_cpu_per_poll(args, count, window, exchange_us):
    """vxd's CPU per poll with every indicator on a paced pty, as its lines are at 9600 baud."""
    if not exchange_us:
        raise RuntimeError("no native row of the exchange's CPU (--exchange-cpu-from)")
    lab = Lab(args.vxd, args.vxsim)
    try:
        sims = [lab.sim(f"c{i}") for i in range(count)]
        vxd = lab.run_vxd("cpu", [str(s["link"]) for s in sims])
        time.sleep(2.0)
        cpu0, t0 = proc_cpu_s(vxd.pid), time.monotonic()
        polls = sum(polls_per_s(sims, window))
        cpu = (proc_cpu_s(vxd.pid) - cpu0) / (time.monotonic() - t0)
        per_poll = cpu / polls * 1e6 if polls else float("inf")
        emit(f"vxd CPU per poll, {count} indicators on ptys paced at {BAUD} baud",
             f"{per_poll:.0f} us ({cpu * 100:.1f} % of a core, {polls:.0f} polls/s)",
             f"the weight exchange alone, framed, paced at {BAUD}: {exchange_us:.0f} us of the "
             "calling thread's CPU (the native row, same run)",
             f"{per_poll / exchange_us:.2f} x", "within 1.5 x the exchange's own",
             "met" if per_poll <= 1.5 * exchange_us else "missed", f"{window:.0f} s window",
             cpu_per_poll_us=per_poll, exchange_us=exchange_us, polls_per_s=polls, cpu=cpu)
    finally:
        lab.close()


def bench_line_of_eight(args, window):
    """Eight indicators on one line: one simulator answering every address on one pty."""
    lab = Lab(args.vxd, args.vxsim)
    try:
        sim = lab.sim("drop")
        count = 8
        consumer = Consumer(lab.port, "vx/drop/+/state")
        lab.run_vxd("drop", [sim["link"]] * count, addresses=list(range(1, count + 1)))
        if not wait_until(lambda: len({m[1] for m in consumer.got}) == count, 10):
            raise RuntimeError(f"{len({m[1] for m in consumer.got})} of {count} published a state")
        consumer.close()
        rate = polls_per_s([sim], window)[0]
        cycle = count * 1000 / rate
        floor = count * 22 * 10 * 1000 / BAUD
        rel = (cycle - floor) / floor * 100
        emit(f"a line of {count} indicators at {BAUD} baud, one cycle",
             f"{cycle:.1f} ms ({rate:.1f} polls/s on the line)",
             f"{count} x the floor: {count} x 22 x 10 / {BAUD} = {floor:.1f} ms", f"{rel:+.2f} %",
             "within 5 %", "met" if rel <= 5 else "missed",
             f"{window:.0f} s window; addresses 1 to {count}, polled in turn", cycle_ms=cycle,
             floor_ms=floor, percent=rel)
    finally:
        lab.close()


def exchange_cpu_us(path):
    """The native row of the framed weight exchange's CPU, paced as vxd's lines are."""
    if not path:
        return None
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("{"):
                r = json.loads(line)
                if r["figure"].startswith("KW weight, framed reads, simulator paced"):
                    return r["values"]["cpu_ms"] * 1000
    return None


def bench_paced_behind_ser2net(args, window):
    """Whether a reply paced at the line's rate survives the way through ser2net."""
    lab = Lab(args.vxd, args.vxsim)
    try:
        sim = lab.sim("paced-net")
        port = lab.ser2net([sim], "paced")[0]
        consumer = Consumer(lab.port, "vx/paced/#")
        lab.run_vxd("paced", [f"rfc2217://127.0.0.1:{port}"])
        time.sleep(window + 1.0)
        states = [m for m in consumer.got if m[1] == "vx/paced/i0/state"]
        errors = [m for m in consumer.got if m[1] == "vx/paced/i0/error"]
        consumer.close()
        note = json.loads(errors[-1][2])["error"][:80] if errors else ""
        emit(f"one indicator behind ser2net, replies paced at {BAUD} baud",
             f"{len(states)} states, {'offline' if errors and not states else 'online'}",
             "the same paced simulator on a pty: online", "",
             "online", "met" if states else "missed", note, states=len(states))
    finally:
        lab.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vxd", required=True)
    ap.add_argument("--vxsim", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--exchange-cpu-from",
                    help="the native rows (JSON lines), for vxd's CPU per poll")
    args = ap.parse_args()
    changes, trips, window = (5, 3, 1.0) if args.quick else (60, 30, 5.0)
    ptys, behind = (8, 2) if args.quick else (64, 16)
    try:
        poll_ms, med, tail = bench_latency_and_round_trip(args, changes, trips)
    except Exception as e:
        emit("change to message", "did not run", "", "", status="error", note=str(e))
        poll_ms = None
    try:
        rate, s_med, s_p99 = bench_script(args, changes, window)
        if poll_ms:
            ahead = med < s_med and tail < s_p99
            emit("vxd against the pyserial + paho-mqtt script, change to message, median (p99)",
                 f"vxd: {med:.1f} ms ({tail:.1f} ms)", f"script: {s_med:.1f} ms ({s_p99:.1f} ms)",
                 f"{med - s_med:+.1f} ms ({tail - s_p99:+.1f} ms)",
                 "ahead of the script: lower median and p99", "met" if ahead else "missed",
                 f"one indicator each, the same simulator settings, {changes} changes",
                 median_ms=med, p99_ms=tail, script_median_ms=s_med, script_p99_ms=s_p99)
        else:
            emit("pyserial + paho-mqtt script, change to message, median (p99)",
                 f"{s_med:.1f} ms ({s_p99:.1f} ms)", "", "", status="error",
                 note="vxd's row did not run, so there is nothing to set it against",
                 median_ms=s_med, p99_ms=s_p99)
        emit("pyserial + paho-mqtt script, polls/s", f"{rate:.1f}",
             f"vxd: {1000 / poll_ms:.1f}" if poll_ms else "",
             f"{rate / (1000 / poll_ms):.2f} x vxd" if poll_ms else "", polls_per_s=rate)
    except Exception as e:
        emit("pyserial + paho-mqtt script", "did not run", "", "", status="error", note=str(e))
    try:
        bench_paced_behind_ser2net(args, window)
    except Exception as e:
        emit("paced replies behind ser2net", "did not run", "", "", status="error", note=str(e))
    try:
        bench_line_of_eight(args, window)
    except Exception as e:
        emit("a line of 8 indicators", "did not run", "", "", status="error", note=str(e))
    try:
        bench_cpu_per_poll(args, ptys + behind, window, exchange_cpu_us(args.exchange_cpu_from))
    except Exception as e:
        emit("vxd CPU per poll", "did not run", "", "", status="error", note=str(e))
    try:
        bench_scale(args, ptys, behind, window)
    except Exception as e:
        emit("polls/s per indicator at scale", "did not run", "", "", status="error", note=str(e))


if __name__ == "__main__":
    main()
