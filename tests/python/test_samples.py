"""The Linux samples (samples/linux) against the simulator, and the README's copies of them.
WEIGH_C and WEIGH_CPP name the built C and C++ samples: those of the native build in ctest,
those built against the unpacked package in the packages suite."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SAMPLES = ROOT / "samples/linux"

WEIGHT = "weight: 1250 kg (stable)"


def program(var):
    path = os.environ.get(var)
    assert path, f"{var} names no sample program"
    return [path]


@pytest.mark.parametrize("name,command,expected", [
    ("c", lambda: program("WEIGH_C"), [WEIGHT]),
    ("cpp", lambda: program("WEIGH_CPP"), [WEIGHT, "tare: on"]),
    ("python", lambda: [sys.executable, str(SAMPLES / "weigh.py")],
     [WEIGHT] + ["1250.0 kg stable"] * 5),
])
def test_sample_reads_the_simulator(sim, name, command, expected):
    out = subprocess.run(command() + [sim.path], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == expected


@pytest.mark.parametrize("name,command", [
    ("c", lambda: program("WEIGH_C")),
    ("cpp", lambda: program("WEIGH_CPP")),
    ("python", lambda: [sys.executable, str(SAMPLES / "weigh.py")]),
])
def test_sample_says_why_it_cannot_open(name, command):
    out = subprocess.run(command() + ["/nonexistent/ttyUSB9"], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 1
    assert "/nonexistent/ttyUSB9: no such device (No such file or directory)" in out.stderr


@pytest.mark.parametrize("file,lang", [("weigh.c", "c"), ("weigh.cpp", "cpp"),
                                       ("weigh.py", "python")])
def test_readme_holds_the_sample_verbatim(file, lang):
    readme = (ROOT / "README.md").read_text()
    assert f"```{lang}\n{(SAMPLES / file).read_text()}```\n" in readme, \
        f"README.md's copy of samples/linux/{file} differs from the file"
