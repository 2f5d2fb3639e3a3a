"""vxd's Sparkplug B side against its JSON state topic, one vxd in one run: from a change of the
simulator to the receipt of the DDATA that carries it and of the JSON state that carries it
(median and p99 of each, and of the difference), and the bytes of each message for the same
change. A paho-mqtt client subscribed to both takes them; the DDATA is decoded with the
project's schema, compiled by protoc here. Prints the rows as JSON lines for render.py.

usage: vxd_sparkplug_bench.py --vxd PATH --vxsim PATH [--quick]"""
import argparse
import importlib.util
import json
import random
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from vxd_bench import Consumer, Lab, emit, p99  # noqa: E402

ROOT = HERE.parent
GROUP = "vxd: Sparkplug B against the JSON state (mosquitto on 127.0.0.1, one vxd)"
DDATA = "spBv1.0/bench/DDATA/one/i0"
STATE = "vx/one/i0/state"
WEIGHT_ALIAS = 100  # the first device's first metric


def schema(tmp):
    subprocess.run(["protoc", f"--proto_path={ROOT}", f"--python_out={tmp}",
                    str(ROOT / "gateway/sparkplug.proto")], check=True)
    spec = importlib.util.spec_from_file_location("sparkplug_pb2", tmp / "gateway/sparkplug_pb2.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run(args, changes):
    lab = Lab(args.vxd, args.vxsim)
    try:
        pb = schema(lab.tmp)
        sim = lab.sim("one")
        cfg = lab.tmp / "one.toml"
        cfg.write_text(f'[gateway]\nname = "one"\n[mqtt]\nurl = "mqtt://127.0.0.1:{lab.port}"\n'
                       f'[sparkplug]\ngroup_id = "bench"\nstate_file = "{lab.tmp}/bdseq"\n'
                       f'[[indicator]]\nid = "i0"\nport = "{sim["link"]}"\n')
        consumer = Consumer(lab.port, "#")
        lab.start([args.vxd, "--config", str(cfg), "--log-level", "warning"],
                  stdout=subprocess.DEVNULL, stderr=open(lab.tmp / "one.log", "w"))
        if not consumer.wait(lambda m: m[1] == "spBv1.0/bench/DBIRTH/one/i0", 10):
            raise RuntimeError("vxd published no DBIRTH")

        def weight_of(payload):
            p = pb.Payload()
            p.ParseFromString(payload)
            for m in p.metrics:
                if m.alias == WEIGHT_ALIAS and m.WhichOneof("value") == "double_value":
                    return m.double_value
            return None

        json_ms, spb_ms, json_bytes, spb_bytes = [], [], [], []
        for n in range(changes):
            weight = f"{n % 900 + 100:+8.2f} kg"
            expect = float(weight.split()[0])
            sim["control"].write_text(f"weight {weight}\n")
            time.sleep(random.uniform(0.03, 0.09))  # the change lands anywhere in a poll
            since = time.monotonic()
            sim["proc"].send_signal(signal.SIGUSR1)
            state = consumer.wait(lambda m: m[0] >= since and m[1] == STATE and
                                  json.loads(m[2])["value"] == expect, 5)
            ddata = consumer.wait(lambda m: m[0] >= since and m[1] == DDATA and
                                  weight_of(m[2]) == expect, 5)
            if state is None or ddata is None:
                raise RuntimeError(f"no state or no DDATA with {weight} within 5 s")
            json_ms.append((state[0] - since) * 1000)
            spb_ms.append((ddata[0] - since) * 1000)
            json_bytes.append(len(state[2]))
            spb_bytes.append(len(ddata[2]))
        consumer.close()
        return json_ms, spb_ms, json_bytes, spb_bytes
    finally:
        lab.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vxd", required=True)
    ap.add_argument("--vxsim", required=True)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    changes = 10 if args.quick else 100
    try:
        json_ms, spb_ms, json_bytes, spb_bytes = run(args, changes)
    except Exception as e:
        emit("change to DDATA", "did not run", "", "", status="error", note=str(e), group=GROUP)
        return
    diff = [s - j for s, j in zip(spb_ms, json_ms)]
    med, tail = statistics.median(spb_ms), p99(spb_ms)
    j_med, j_tail = statistics.median(json_ms), p99(json_ms)
    met = statistics.median(diff) <= 1.0
    emit("change to DDATA against change to the JSON state, median (p99)",
         f"DDATA: {med:.2f} ms ({tail:.2f} ms)", f"state: {j_med:.2f} ms ({j_tail:.2f} ms)",
         f"{statistics.median(diff):+.2f} ms ({p99(diff):+.2f} ms)",
         "within 1 ms of the state (median)", "met" if met else "missed",
         f"{changes} changes at 9600 baud, both messages of each change taken by one consumer",
         group=GROUP, median_ms=med, p99_ms=tail, state_median_ms=j_med, state_p99_ms=j_tail,
         diff_median_ms=statistics.median(diff), diff_p99_ms=p99(diff))
    emit("bytes per change: DDATA against the JSON state (median)",
         f"DDATA: {statistics.median(spb_bytes):.0f} B",
         f"state: {statistics.median(json_bytes):.0f} B",
         f"{statistics.median(spb_bytes) / statistics.median(json_bytes):.2f} x",
         note="a change of weight: the DDATA carries Weight (with engUnit), Weight Text and "
              "Age ms by alias; the state carries the whole reading", group=GROUP,
         ddata_bytes=statistics.median(spb_bytes), state_bytes=statistics.median(json_bytes))


if __name__ == "__main__":
    main()
