"""The peers of the Sparkplug tests: vxd's own end-to-end peers (mosquitto, vxsim, vxd),
loaded from tests/gateway, and a host application on paho-mqtt that decodes every message
twice, with Python's protobuf over the project's own schema (compiled by protoc here) and
with the npm package sparkplug-payload, and fails the test when the two disagree."""
import importlib.util
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import paho.mqtt.client as mqtt
import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
_spec = importlib.util.spec_from_file_location("vxd_peers", ROOT / "tests/gateway/conftest.py")
peers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(peers)

Broker, Sim, Vxd, Consumer = peers.Broker, peers.Sim, peers.Vxd, peers.Consumer
wait_until, toml_config, VXD = peers.wait_until, peers.toml_config, peers.VXD
tmp, cleanup = peers.tmp, peers.cleanup

NODE_PREFIX = os.environ.get("VX_NODE_PREFIX", "/opt/vx-test/node")
TYPES = {1: "Int8", 2: "Int16", 3: "Int32", 4: "Int64", 5: "UInt8", 6: "UInt16", 7: "UInt32",
         8: "UInt64", 9: "Float", 10: "Double", 11: "Boolean", 12: "String", 13: "DateTime",
         14: "Text"}
SIGNED_BITS = {"Int8": 8, "Int16": 16, "Int32": 32, "Int64": 64}


def _compile_schema(out):
    """The project's schema compiled for Python; the module."""
    subprocess.run(["protoc", f"--proto_path={ROOT}", f"--python_out={out}",
                    str(ROOT / "gateway/sparkplug.proto")], check=True)
    spec = importlib.util.spec_from_file_location("sparkplug_pb2",
                                                  out / "gateway/sparkplug_pb2.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def pb(tmp_path_factory):
    return _compile_schema(tmp_path_factory.mktemp("schema"))


def _signed(value, kind):
    bits = SIGNED_BITS.get(kind)
    if bits and value >= 1 << (bits - 1):
        value -= 1 << bits
    return value


def canon_python(p):
    """A payload decoded by the project's schema, in the form both decoders are compared in."""
    out = {"timestamp": p.timestamp if p.HasField("timestamp") else None,
           "seq": p.seq if p.HasField("seq") else None, "metrics": []}
    for m in p.metrics:
        kind = TYPES.get(m.datatype) if m.HasField("datatype") else None
        which = m.WhichOneof("value")
        value = None if m.is_null or which is None else getattr(m, which)
        if which in ("int_value", "long_value") and value is not None:
            value = _signed(value, kind)
        props = None
        if m.HasField("properties"):
            props = {k: v.WhichOneof("value") and getattr(v, v.WhichOneof("value"))
                     for k, v in zip(m.properties.keys, m.properties.values)}
        out["metrics"].append({
            "name": m.name if m.HasField("name") else None,
            "alias": m.alias if m.HasField("alias") else None,
            "timestamp": m.timestamp if m.HasField("timestamp") else None,
            "type": kind, "value": value, "properties": props,
            "historical": m.is_historical if m.HasField("is_historical") else None})
    return out


def canon_node(j):
    """The same from sparkplug-payload's decoding."""
    num = lambda v: None if v is None else int(v)  # noqa: E731
    out = {"timestamp": num(j.get("timestamp")), "seq": num(j.get("seq")), "metrics": []}
    for m in j.get("metrics", []):
        kind = m.get("type")
        value = m.get("value")
        if kind in ("Int64", "UInt64", "DateTime") and value is not None:
            value = int(value)
        props = None
        if m.get("properties"):
            props = {k: v.get("value") for k, v in m["properties"].items()}
        out["metrics"].append({
            "name": m.get("name") or None, "alias": num(m.get("alias")),
            "timestamp": num(m.get("timestamp")), "type": kind, "value": value,
            "properties": props, "historical": m.get("isHistorical")})
    return out


def _difference(a, b):
    """Where two decodings part: the fields of the payload, or the first metric that differs."""
    if len(a["metrics"]) != len(b["metrics"]):
        return {"metrics": (len(a["metrics"]), len(b["metrics"]))}
    for x, y in zip(a["metrics"], b["metrics"]):
        if x != y:
            return {k: (x[k], y.get(k)) for k in x if x[k] != y.get(k)} | {"name": x["name"]}
    return {k: (a[k], b[k]) for k in a if k != "metrics" and a[k] != b[k]}


class NodeDecoder:
    """sparkplug-payload in a node process of its own, one payload a line."""

    def __init__(self):
        module = Path(NODE_PREFIX) / "node_modules/sparkplug-payload/package.json"
        assert module.exists(), (f"sparkplug-payload is not installed in {NODE_PREFIX} "
                                 "(scripts/setup.sh installs it)")
        self.proc = subprocess.Popen(["node", str(HERE / "decode.js")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True,
                                     env={**os.environ, "VX_NODE_PREFIX": NODE_PREFIX})
        self.lock = threading.Lock()

    def decode(self, payload):
        with self.lock:
            self.proc.stdin.write(payload.hex() + "\n")
            self.proc.stdin.flush()
            return json.loads(self.proc.stdout.readline())

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=5)


class Host:
    """A host application: paho-mqtt subscribed to spBv1.0/#, every payload decoded twice.
    messages: (time, topic, type, device, payload in the compared form, retained)."""

    def __init__(self, port, pb, host_id=None):
        self.pb = pb
        self.host_id = host_id
        self.decoder = NodeDecoder()
        self.messages = []
        self.disagreements = []
        self.lock = threading.Lock()
        self.connected = threading.Event()
        self.client = mqtt.Client(client_id=f"host{time.monotonic_ns()}", protocol=mqtt.MQTTv5)
        self.client.on_message = self._on_message
        self.client.on_connect = lambda c, u, f, rc, p=None: (c.subscribe("spBv1.0/#", qos=1),
                                                              self.connected.set())
        self.client.connect("127.0.0.1", port, keepalive=10)
        self.client.loop_start()
        assert self.connected.wait(5), "the host could not connect"
        time.sleep(0.1)

    def _on_message(self, client, userdata, msg):
        parts = msg.topic.split("/")
        kind = parts[2] if len(parts) > 2 else ""
        if parts[1] == "STATE":
            decoded = json.loads(msg.payload)
        elif kind in ("NCMD", "DCMD"):  # the host's own: no message of vxd's
            decoded = None
        else:
            p = self.pb.Payload()
            p.ParseFromString(msg.payload)
            decoded = canon_python(p)
            other = canon_node(self.decoder.decode(msg.payload))
            if decoded != other:
                self.disagreements.append((msg.topic, _difference(decoded, other)))
        with self.lock:
            self.messages.append((time.monotonic(), msg.topic, kind,
                                  parts[4] if len(parts) > 4 else None, decoded, msg.retain))

    def seen(self, kind=None, device=None, since=0.0):
        with self.lock:
            return [m for m in self.messages if (kind is None or m[2] == kind) and
                    (device is None or m[3] == device) and m[0] >= since]

    def wait(self, kind, device=None, cond=lambda p: True, timeout=8.0, since=0.0):
        """The payload of the first message of kind (and device) since `since` that satisfies
        cond."""
        def find():
            for m in self.seen(kind, device, since):
                if cond(m[4]):
                    return m[4]
            return None
        found = wait_until(find, timeout)
        self.check()
        return found

    def check(self):
        assert not self.disagreements, ("the decoders disagree", self.disagreements[:3])

    def payload(self, metrics, seq=None):
        p = self.pb.Payload()
        p.timestamp = int(time.time() * 1000)
        if seq is not None:
            p.seq = seq
        for name, kind, value in metrics:
            m = p.metrics.add()
            if isinstance(name, int):
                m.alias = name
            else:
                m.name = name
            m.timestamp = p.timestamp
            if kind is not None:
                m.datatype = kind
            if isinstance(value, bool):
                m.boolean_value = value
            elif isinstance(value, int):
                m.int_value = value & 0xFFFFFFFF
            elif isinstance(value, float):
                m.double_value = value
            elif isinstance(value, str):
                m.string_value = value
        return p.SerializeToString()

    def publish(self, topic, payload, retain=False):
        self.client.publish(topic, payload, qos=1, retain=retain).wait_for_publish(5)

    def state(self, online, timestamp=None, retain=True):
        ts = int(time.time() * 1000) if timestamp is None else timestamp
        self.publish(f"spBv1.0/STATE/{self.host_id}",
                     json.dumps({"online": online, "timestamp": ts}), retain=retain)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()
        self.decoder.stop()

    stop = close


def metrics_of(payload):
    """name -> metric of a birth."""
    return {m["name"]: m for m in payload["metrics"]}


def by_alias(payload):
    return {m["alias"]: m for m in payload["metrics"]}
