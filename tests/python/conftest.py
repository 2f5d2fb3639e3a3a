"""Fixtures for the vx module's tests: the simulator program on a pty, and ser2net in front of
it. VXSIM names the simulator (default: the native build's); the module and libvx.so.1 come
from PYTHONPATH and the library's own search (VX_LIBRARY, LD_LIBRARY_PATH)."""
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
from peers import free_port, listening  # noqa: E402

VXSIM = os.environ.get("VXSIM", str(ROOT / "build/native/tools/sim/vxsim"))


def pytest_configure(config):
    config.addinivalue_line("markers", "ser2net: through ser2net (a device server) over TCP")


class Sim:
    """One vxsim process; .path is its pty, .frames() what it has received."""

    def __init__(self, tmp, *args):
        self.log = tmp / f"vxsim-{time.monotonic_ns()}.log"
        self.proc = subprocess.Popen([VXSIM, "--log", str(self.log), *args],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("vxsim: "):
            self.proc.kill()
            raise RuntimeError(f"vxsim did not start: {line!r}")
        self.path = line.split(" ", 1)[1].strip()

    def frames(self):
        return [l.split("frame ", 1)[1].rstrip("\n")
                for l in self.log.read_text().splitlines() if "frame " in l]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture
def start_sim(tmp_path):
    sims = []

    def start(*args):
        sims.append(Sim(tmp_path, *args))
        return sims[-1]

    yield start
    for s in sims:
        s.stop()


@pytest.fixture
def sim(start_sim):
    return start_sim("--weight", "+0001250 kg", "--status", "0x3B")




@pytest.fixture
def ser2net(tmp_path, sim):
    """ser2net serving the simulator's pty on a local TCP port: a function of the scheme
    ("rfc2217": RFC 2217 over telnet; "tcp": raw) that starts it and gives the port."""
    exe = shutil.which("ser2net") or "/usr/sbin/ser2net"
    assert Path(exe).exists(), "ser2net is not installed (scripts/setup.sh installs it)"
    procs = []

    def start(scheme):
        accepter = {"rfc2217": "telnet(rfc2217),tcp", "tcp": "tcp"}[scheme]
        port = free_port()
        conf = tmp_path / f"ser2net-{scheme}.yaml"
        conf.write_text("\n".join([
            "%YAML 1.1", "---",
            f"connection: &{scheme}",
            f"    accepter: {accepter},127.0.0.1,{port}",
            "    enable: on",
            f"    connector: serialdev,{sim.path},9600n81,local", ""]))
        log = tmp_path / f"ser2net-{scheme}.log"
        procs.append(subprocess.Popen([exe, "-n", "-d", "-c", str(conf),
                                       "-P", str(tmp_path / f"ser2net-{scheme}.pid")],
                                      stdout=subprocess.DEVNULL, stderr=log.open("w")))
        deadline = time.monotonic() + 10
        while not listening(port):
            assert procs[-1].poll() is None, log.read_text()
            assert time.monotonic() < deadline, "ser2net did not listen within 10 s"
            time.sleep(0.05)
        return port

    yield start
    for p in procs:
        p.terminate()
        p.wait(timeout=10)
