"""The peers of vxd's end-to-end tests, each a real program started here on 127.0.0.1 and
stopped by its PID: mosquitto on a free port, vxsim on ptys (its weight and status changed
through its control file), vxd itself, and paho-mqtt as the consumer. VXD, VXSIM and VXCTL
name the programs (default: the native build's)."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import paho.mqtt.client as mqtt
import pytest
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
from peers import free_port, listening  # noqa: E402

VXD = os.environ.get("VXD", str(ROOT / "build/native/gateway/vxd"))
VXSIM = os.environ.get("VXSIM", str(ROOT / "build/native/tools/sim/vxsim"))
VXCTL = os.environ.get("VXCTL", str(ROOT / "build/native/tools/vxctl/vxctl"))



def wait_until(cond, timeout, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(step)
    return cond()


class Broker:
    """mosquitto on 127.0.0.1; restart() brings it back on the same port."""

    def __init__(self, tmp, extra="", port=None, tls=None):
        self.tmp = tmp
        self.port = port or free_port()
        self.conf = tmp / f"mosquitto-{self.port}.conf"
        self.log = tmp / f"mosquitto-{self.port}.log"
        lines = [f"listener {self.port} 127.0.0.1"]
        if tls:
            lines += [f"cafile {tls['ca']}", f"certfile {tls['cert']}", f"keyfile {tls['key']}"]
        lines += [extra or "allow_anonymous true", "persistence false"]
        if os.geteuid() == 0:
            lines.append("user root")  # else it drops to a user who cannot read the test's files
        self.conf.write_text("\n".join(lines) + "\n")
        self.proc = None
        self.start()

    def start(self):
        self.out = open(self.log, "a")
        self.proc = subprocess.Popen(["mosquitto", "-c", str(self.conf), "-v"], stdout=self.out,
                                     stderr=subprocess.STDOUT)

        def up():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return True
            except OSError:
                return False

        if not wait_until(up, 10):
            raise RuntimeError("mosquitto did not start: " + self.log.read_text()[-2000:])

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.out.close()

    def restart(self):
        self.kill()
        self.start()

    def stop(self):
        self.kill()


class Sim:
    """One vxsim on a pty behind a link of its own; set() changes what it answers."""

    def __init__(self, tmp, name, *args):
        self.tmp = tmp
        self.name = name
        self.link = tmp / f"tty-{name}"
        self.log = tmp / f"vxsim-{name}.log"
        self.control = tmp / f"control-{name}"
        self.args = args
        self.start()

    def start(self):
        self.proc = subprocess.Popen(
            [VXSIM, "--link", str(self.link), "--log", str(self.log), "--control",
             str(self.control), *self.args], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("vxsim: "):
            self.proc.kill()
            raise RuntimeError(f"vxsim did not start: {line!r}")
        self.pty = line.split(" ", 1)[1].strip()

    def lines(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def frames(self):
        return [l.split("frame ", 1)[1] for l in self.lines() if l.startswith("vxsim: frame ")]

    def set(self, weight=None, status=None):
        text = ""
        if weight is not None:
            text += f"weight {weight}\n"
        if status is not None:
            text += f"status 0x{status:02x}\n"
        before = sum(1 for l in self.lines() if l.startswith("vxsim: control"))
        self.control.write_text(text)
        self.proc.send_signal(signal.SIGUSR1)
        want = before + text.count("\n")
        assert wait_until(
            lambda: sum(1 for l in self.lines() if l.startswith("vxsim: control")) >= want, 5)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()

    stop = kill



class Ser2net:
    """ser2net in front of a simulator's pty, RFC 2217 over telnet on a local port; restart()
    brings it back on the same port."""

    def __init__(self, tmp, sim, name):
        exe = shutil.which("ser2net") or "/usr/sbin/ser2net"
        assert Path(exe).exists(), "ser2net is not installed (scripts/setup.sh installs it)"
        self.exe = exe
        self.port = free_port()
        self.conf = tmp / f"ser2net-{name}.yaml"
        self.conf.write_text("\n".join([
            "%YAML 1.1", "---", f"connection: &{name}",
            f"    accepter: telnet(rfc2217),tcp,127.0.0.1,{self.port}", "    enable: on",
            f"    connector: serialdev,{sim.link},9600n81,local", ""]))
        self.log = tmp / f"ser2net-{name}.log"
        self.pidfile = tmp / f"ser2net-{name}.pid"
        self.start()

    def start(self):
        self.proc = subprocess.Popen([self.exe, "-n", "-d", "-c", str(self.conf), "-P",
                                      str(self.pidfile)], stdout=subprocess.DEVNULL,
                                     stderr=self.log.open("a"))
        assert wait_until(lambda: listening(self.port) or self.proc.poll() is not None, 10)
        assert self.proc.poll() is None, self.log.read_text()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def restart(self):
        self.stop()
        self.start()


def toml_config(broker_url, name, indicators, mqtt_extra="", extra=""):
    text = f'[gateway]\nname = "{name}"\n[mqtt]\nurl = "{broker_url}"\nkeepalive_s = 5\n'
    text += mqtt_extra + extra
    for ind in indicators:
        text += "[[indicator]]\n"
        for k, v in ind.items():
            text += f"{k} = {json.dumps(v)}\n"
    return text


class Vxd:
    """vxd on a configuration file; its standard error is kept in .log."""

    def __init__(self, tmp, config_text, name="vxd", args=(), env=None):
        self.config = tmp / f"{name}.toml"
        self.config.write_text(config_text)
        self.logfile = tmp / f"{name}.stderr"
        self.err = open(self.logfile, "w")
        self.proc = subprocess.Popen([VXD, "--config", str(self.config), "--log-level", "debug",
                                      *args], stdout=subprocess.DEVNULL, stderr=self.err,
                                     env={k: v for k, v in {**os.environ, **(env or {})}.items()
                                          if v is not None})

    def log(self):
        return self.logfile.read_text()

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self, timeout=5):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()
        return self.proc.returncode


class Consumer:
    """A paho-mqtt client that keeps every message it receives, with the time it came."""

    def __init__(self, port, topics=("#",), protocol=mqtt.MQTTv5, name=None):
        self.port = port
        self.protocol = protocol
        self.messages = []
        self.lock = threading.Lock()
        self.connected = threading.Event()
        self.topics = topics
        self.client = mqtt.Client(client_id=name or f"t{time.monotonic_ns()}", protocol=protocol)
        self.client.on_message = self._on_message
        self.client.on_connect = self._on_connect
        self.client.connect("127.0.0.1", port, keepalive=10)
        self.client.loop_start()
        assert self.connected.wait(5), "the consumer could not connect"

    def _on_connect(self, client, userdata, flags, rc, properties=None):
        for t in self.topics:
            client.subscribe(t, qos=1)
        time.sleep(0.05)
        self.connected.set()

    def _on_message(self, client, userdata, msg):
        with self.lock:
            self.messages.append((time.monotonic(), msg.topic, msg.payload, msg.retain,
                                  getattr(msg, "properties", None)))

    def seen(self, topic=None, since=0.0):
        with self.lock:
            return [m for m in self.messages if (topic is None or m[1] == topic) and m[0] >= since]

    def wait(self, topic, cond=lambda payload: True, timeout=5.0, since=0.0):
        """The first message on topic since `since` whose payload satisfies cond."""
        def find():
            for m in self.seen(topic, since):
                if cond(m[2]):
                    return m
            return None
        return wait_until(find, timeout)

    def wait_json(self, topic, cond=lambda j: True, timeout=5.0, since=0.0):
        def ok(payload):
            try:
                return cond(json.loads(payload))
            except ValueError:
                return False
        m = self.wait(topic, ok, timeout, since)
        return json.loads(m[2]) if m else None

    def publish(self, topic, payload, retain=False, properties=None):
        info = self.client.publish(topic, payload, qos=1, retain=retain, properties=properties)
        info.wait_for_publish(5)

    def request(self, topic, body, timeout=8.0):
        """A request with MQTT 5's response topic and correlation data; the reply's body and
        its correlation data."""
        corr = f"c{time.monotonic_ns()}".encode()
        props = Properties(PacketTypes.PUBLISH)
        props.ResponseTopic = topic + "/reply-" + corr.decode()
        props.CorrelationData = corr
        since = time.monotonic()
        self.publish(topic, json.dumps(body) if not isinstance(body, (str, bytes)) else body,
                     properties=props)
        m = self.wait(props.ResponseTopic, timeout=timeout, since=since)
        if m is None:
            return None, None
        return json.loads(m[2]), m[4].CorrelationData if m[4] is not None else None

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


@pytest.fixture
def tmp(tmp_path):
    return tmp_path


@pytest.fixture
def cleanup():
    """Stops what a test started, last first, whatever the outcome."""
    things = []
    yield things.append
    reports = []
    for t in reversed(things):
        try:
            (t.close if isinstance(t, Consumer) else t.stop)()
        except Exception:
            pass
        # A sanitizer's report in vxd's log fails the test that ran it (suite 55 runs these
        # tests on the ThreadSanitizer build).
        if isinstance(t, Vxd) and "Sanitizer" in t.log():
            reports.append(t.log())
    if reports:
        pytest.fail("vxd's log has a sanitizer report:\n" + reports[0][-6000:])


def state_of(j):
    """A state without what only the gateway adds: the object of vxctl --json weight."""
    return {k: v for k, v in j.items() if k not in ("time", "seq", "age_ms")}


def vxctl_json(device, *words):
    out = subprocess.run([VXCTL, "--device", device, "--json", *words], capture_output=True,
                         text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    j = json.loads(out.stdout)
    j.pop("simulated", None)
    return j
