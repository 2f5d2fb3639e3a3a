"""The peers of the PLC and operator tests: vxd's own end-to-end peers (mosquitto, vxsim,
vxd, paho), loaded from tests/gateway, with a Modbus client, an HTTP client and the figures a
test expects computed from the simulator's weight text and status byte alone."""
import importlib.util
import json
import re
import socket
import struct
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

_spec = importlib.util.spec_from_file_location(
    "vxd_peers", Path(__file__).resolve().parents[1] / "gateway" / "conftest.py")
peers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(peers)

Broker, Sim, Vxd, Consumer = peers.Broker, peers.Sim, peers.Vxd, peers.Consumer
free_port, wait_until, toml_config = peers.free_port, peers.wait_until, peers.toml_config
tmp, cleanup = peers.tmp, peers.cleanup

# The status byte: a flag is on when its bit is 0, in the order of the flags register.
FLAG_BITS = [("zero", 0x01), ("tare", 0x02), ("gross", 0x04), ("hold", 0x08), ("low", 0x10),
             ("high", 0x20), ("stable", 0x40)]
UNIT_CODES = {"": 0, "g": 1, "kg": 2, "t": 3, "lb": 4, "oz": 5, "ct": 6, "N": 7}
# Coil -> the frame's command code the key sends.
KEY_CODES = ["KZ", "KT", "KB", "KC", "KS", "KP"]


def flags_of(status):
    return {name: (status & bit) == 0 for name, bit in FLAG_BITS}


def words(value32, order="ABCD"):
    """The two registers of a 32-bit value: the order names its bytes as they go out, A the
    most significant."""
    b = struct.pack(">I", value32 & 0xFFFFFFFF)
    out = bytes(b[ord(c) - ord("A")] for c in order)
    return [out[0] << 8 | out[1], out[2] << 8 | out[3]]


def expected_registers(weight, status, online=True, order="ABCD"):
    """Registers 0..6 for a weight text and status byte, worked out from the text alone."""
    m = re.fullmatch(r"\s*([+-]?)(\d+(?:\.(\d*))?)\s*([A-Za-z]+)\s*", weight)
    regs = []
    if m:
        value = float(m.group(1) + m.group(2))
        decimals = len(m.group(3) or "")
        regs += words(struct.unpack(">I", struct.pack(">f", value))[0], order)
        regs += words(round(value * 10 ** decimals) & 0xFFFFFFFF, order)
        regs += [decimals, UNIT_CODES.get(m.group(4), 255)]
    else:
        regs += words(0x7FC00000, order) + words(0x80000000, order) + [0, 0]
    bits = sum(1 << i for i, (name, _) in enumerate(FLAG_BITS) if flags_of(status)[name])
    if m and online:
        bits |= 1 << 14
    if online:
        bits |= 1 << 15
    return regs + [bits]


def modbus_client(port, timeout=3):
    from pymodbus.client import ModbusTcpClient
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=timeout)
    assert c.connect(), f"cannot connect to vxd's Modbus port {port}"
    return c


def mbpoll(port, unit, table, first, count):
    """mbpoll's reading of `count` registers (table 3: input, 4: holding) from `first`."""
    out = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-a", str(unit), "-t",
                          str(table), "-0", "-r", str(first), "-c", str(count), "-1",
                          "127.0.0.1"], capture_output=True, text=True, timeout=15)
    values = {int(a): int(b) for a, b in re.findall(r"^\[(\d+)\]:\s+(\d+)", out.stdout, re.M)}
    return [values.get(first + i) for i in range(count)], out


def fetch(port, path, method="GET", body=None, headers=None, timeout=10):
    """(status, headers, body bytes) of one request; an error status is a result, not a raise."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method=method,
                                 headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def fetch_json(port, path, **kw):
    status, _, body = fetch(port, path, **kw)
    return status, json.loads(body) if body else None


class Plant:
    """A broker, simulators and vxd with [modbus] and [http] on free ports."""

    def __init__(self, tmp, cleanup, ids=("a",), poll_ms=50, modbus="", http_extra="",
                 token=None, units=None):
        self.broker = Broker(tmp)
        cleanup(self.broker)
        self.sims = {}
        for sid in ids:
            self.sims[sid] = Sim(tmp, sid)
            cleanup(self.sims[sid])
        self.modbus_port = free_port()
        self.http_port = free_port()
        extra = f'[modbus]\nlisten = "127.0.0.1:{self.modbus_port}"\n{modbus}'
        extra += f'[http]\nlisten = "127.0.0.1:{self.http_port}"\n{http_extra}'
        if token is not None:
            (tmp / "token").write_text(token + "\n")
            extra += 'token_file = "token"\n'
        units = units or {sid: n + 1 for n, sid in enumerate(ids)}
        inds = [{"id": sid, "port": str(s.link), "poll_ms": poll_ms, "unit_id": units[sid]}
                for sid, s in self.sims.items()]
        self.vxd = Vxd(tmp, toml_config(f"mqtt://127.0.0.1:{self.broker.port}", "gw", inds,
                                        extra=extra))
        cleanup(self.vxd)
        assert wait_until(lambda: self.all_online() and self.metric("vxd_mqtt_connected") == 1,
                          10), self.vxd.log()
        # Each indicator publishes its state again at its first poll once the broker has the
        # connection; a framed first poll can come before that. Let it pass, so that what a
        # test sees next is what it changed.
        time.sleep(3 * max(poll_ms, 50) / 1000)

    def all_online(self):
        try:
            status, body = fetch_json(self.http_port, "/api/indicators", timeout=1)
        except OSError:
            return False
        return status == 200 and len(body) == len(self.sims) and all(v["online"] for v in body)

    def alive(self):
        return self.vxd.proc.poll() is None

    def metric(self, name, labels=""):
        """The first sample of metric `name` whose labels contain `labels`; None when none."""
        _, _, body = fetch(self.http_port, "/metrics")
        for line in body.decode().splitlines():
            m = re.fullmatch(re.escape(name) + r"(\{.*\})? (\S+)", line)
            if m and labels in (m.group(1) or ""):
                return float(m.group(2))
        return None


@pytest.fixture
def plant_factory(tmp, cleanup):
    return lambda **kw: Plant(tmp, cleanup, **kw)


def key_frames(sim):
    return [f[3:5] for f in sim.frames() if f[3:5] != "KW"]


def raw_connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=3)
    return s


def now_ms():
    return time.monotonic() * 1000
