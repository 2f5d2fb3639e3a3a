"""The long runs of the weighings: vxd's end-to-end peers (mosquitto, vxsim, vxd, paho) loaded
from tests/gateway, and a consumer that keeps its session across a broker's restart."""
import importlib.util
import json
import threading
import urllib.error
import urllib.request
from pathlib import Path

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

_spec = importlib.util.spec_from_file_location(
    "vxd_peers", Path(__file__).resolve().parents[1] / "gateway" / "conftest.py")
peers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(peers)

Broker, Sim, Vxd, VXD = peers.Broker, peers.Sim, peers.Vxd, peers.VXD
free_port, wait_until, toml_config = peers.free_port, peers.wait_until, peers.toml_config
tmp, cleanup = peers.tmp, peers.cleanup

STABLE, MOVING = 0x3B, 0x7B


class PersistentBroker(Broker):
    """mosquitto that keeps sessions and retained messages on disk across stop() and start()."""

    def __init__(self, tmp):
        super().__init__(tmp)
        self.conf.write_text(self.conf.read_text().replace(
            "persistence false", f"persistence true\npersistence_location {tmp}/\n"
                                 "autosave_interval 1\nmax_queued_messages 100000"))
        self.restart()

    def kill(self):  # a clean stop, so that the sessions are saved
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.out.close()


class Books:
    """A consumer of the records with a session that outlives its connection: what the broker
    queued for it while it was away comes when it is back. It drops repeats by id."""

    def __init__(self, port, topics=("vx/+/+/weighing", "vx/+/+/event", "vx/+/weighings")):
        self.arrived = []  # (topic, id) in the order they came, repeats too
        self.records = {}  # id -> record, repeats dropped
        self.summary = None
        self.lock = threading.Lock()
        self.up = threading.Event()
        self.client = mqtt.Client(client_id="books", protocol=mqtt.MQTTv5)
        self.client.on_message = self._message
        self.client.on_connect = lambda c, u, f, rc, p=None: (
            [c.subscribe(t, qos=1) for t in topics], self.up.set())
        self.client.reconnect_delay_set(0.2, 1)
        props = Properties(PacketTypes.CONNECT)
        props.SessionExpiryInterval = 3600
        self.client.connect("127.0.0.1", port, keepalive=10, clean_start=False, properties=props)
        self.client.loop_start()
        assert self.up.wait(5)

    def _message(self, client, userdata, msg):
        with self.lock:
            if msg.topic.endswith("/weighings"):
                self.summary = json.loads(msg.payload)
                return
            record = json.loads(msg.payload)
            self.arrived.append((msg.topic, record["id"]))
            self.records.setdefault(record["id"], record)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()

    stop = close


def post(port, path, token, timeout=20):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=b"{}", method="POST",
                                 headers={"Authorization": f"Bearer {token}"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def http_up(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/indicators", timeout=1) as r:
            return all(v["online"] for v in json.loads(r.read()))
    except OSError:
        return False
