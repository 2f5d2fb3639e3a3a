"""The Python module vx against the peers a Linux user would compare it with, on one simulator
in one run: its weight exchange against pyserial's (bench/pyserial_weight.py) and against our
C++ exchange (CVX, and libvx's vx_read_weight, from vxbench_capi); and what ctypes adds to a
call that makes no exchange. Prints the rows as JSON lines for render.py.

usage: vx_python_bench.py --vxsim PATH --capi-bench PATH --library PATH [--quick]
"""
import argparse
import ctypes
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
GROUP = "Python module vx (ctypes over libvx.so.1) on the same simulator, replies at once"


def emit(figure, measured, reference, compare, target="show", status="shown", note="",
         **values):
    print(json.dumps({"group": GROUP, "figure": figure, "measured": measured,
                      "reference": reference, "compare": compare, "target": target,
                      "status": status, "note": note, "values": values}), flush=True)


def error(figure, note):
    emit(figure, "did not run", "", "", status="error", note=note)


def numbers(text, key=None):
    out = []
    for line in text.splitlines():
        parts = line.split()
        if key is None and len(parts) == 1:
            out.append(float(parts[0]))
        elif key is not None and len(parts) == 2 and parts[0] == key:
            out.append(float(parts[1]))
    return out


def per_call_us(fn, calls):
    """The median over five runs of the mean time of one call, in microseconds."""
    means = []
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        means.append((time.perf_counter() - t0) / calls * 1e6)
    return statistics.median(means)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vxsim", required=True)
    ap.add_argument("--capi-bench", required=True)
    ap.add_argument("--library", required=True)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    import os
    os.environ["VX_LIBRARY"] = args.library
    sys.path.insert(0, str(ROOT / "python"))
    import vx

    exchanges = 20 if args.quick else 200
    py_exchanges = 2 if args.quick else 10
    calls = 1000 if args.quick else 20000

    sim = subprocess.Popen([args.vxsim, "--weight", "+0001250 kg", "--log", "/dev/null"],
                           stdout=subprocess.PIPE, text=True)
    try:
        line = sim.stdout.readline()
        if not line.startswith("vxsim: "):
            error("vx.Indicator.read_weight, weight exchange", f"vxsim did not start: {line!r}")
            return 1
        device = line.split(" ", 1)[1].strip()

        # Two rounds, each C++ then Python, so that neither has the quieter half of the run.
        cvx, capi, ours, c_cold_ns = [], [], [], []
        for _ in range(2):
            out = subprocess.run([args.capi_bench, device, str(max(exchanges // 2, 10))],
                                 capture_output=True, text=True, timeout=600)
            if out.returncode != 0:
                error("vx.Indicator.read_weight against our C++ exchange",
                      f"vxbench_capi exited with {out.returncode}: {out.stderr.strip()}")
                return 1
            cvx += numbers(out.stdout, "cvx_ms")
            capi += numbers(out.stdout, "capi_ms")
            c_cold_ns += numbers(out.stdout, "cold_last_weight_ns")
            c_last_ns = numbers(out.stdout, "last_weight_ns")
            # In turns of ten on a port held for the turn, as vxbench_capi makes them.
            for _ in range(max(exchanges // 20, 1)):
                with vx.open(device, rate=9600) as ind:
                    ind.read_weight()
                    for _ in range(10):
                        t0 = time.perf_counter()
                        ind.read_weight()
                        ours.append((time.perf_counter() - t0) * 1000.0)

        out = subprocess.run([sys.executable, str(ROOT / "bench/pyserial_weight.py"), device,
                              str(py_exchanges)], capture_output=True, text=True, timeout=600)
        pyserial = numbers(out.stdout) if out.returncode == 0 else []

        with vx.open(device, rate=9600) as ind:
            ind.read_weight()
            module_us = per_call_us(ind.last_weight, calls)
            # The same C call through ctypes alone, without the module's objects around it.
            buf = ctypes.create_string_buffer(vx.TEXT_MAX)
            w = vx._Weight()
            fn, h, ref = vx._last_weight, ind._h, ctypes.byref(w)
            raw_us = per_call_us(lambda: fn(h, buf, vx.TEXT_MAX, ref), calls)
            # The same two calls made once right after an exchange, as a polling program
            # makes them: after the 20 ms wait the code runs cold.
            cold_module, cold_raw = [], []
            for _ in range(max(exchanges // 4, 5)):
                for sample, call in ((cold_module, ind.last_weight),
                                     (cold_raw, lambda: fn(h, buf, vx.TEXT_MAX, ref))):
                    vx._read_weight(h, buf, vx.TEXT_MAX, ref)
                    t0 = time.perf_counter()
                    call()
                    sample.append((time.perf_counter() - t0) * 1e6)
    finally:
        sim.terminate()
        sim.wait(timeout=10)

    m_ours, m_cvx, m_capi = (statistics.median(v) for v in (ours, cvx, capi))
    figure = "vx.Indicator.read_weight, weight exchange"
    if pyserial:
        m_py = statistics.median(pyserial)
        emit(figure, f"{m_ours:.3f} ms median (n={len(ours)})",
             f"pyserial {m_py:.1f} ms median (n={len(pyserial)}), read(30), timeout 0.62, "
             "inter_byte_timeout 0.02", f"pyserial x {m_py / m_ours:.1f}", "show the ratio",
             ours_median_ms=m_ours, pyserial_median_ms=m_py, ratio=m_py / m_ours)
    else:
        error(figure, f"pyserial_weight.py exited with {out.returncode}: {out.stderr.strip()}")
    emit("vx.Indicator.read_weight against our C++ exchange",
         f"{m_ours:.3f} ms median (n={len(ours)})",
         f"CVX::UpdateWeightStr {m_cvx:.3f} ms; vx_read_weight from C++ {m_capi:.3f} ms "
         f"(n={len(cvx)} each, in turns)",
         f"{(m_ours - m_cvx) * 1000:+.0f} us over CVX, {(m_ours - m_capi) * 1000:+.0f} us over "
         "the C call", "show", note="the module's code runs cold after each 20 ms wait: "
         "the last row",
         ours_median_ms=m_ours, cvx_median_ms=m_cvx, capi_median_ms=m_capi)
    for label, module, raw, cpp in (
            ("in a loop of calls", module_us, raw_us, statistics.median(c_last_ns) / 1000.0),
            ("once right after an exchange (cold after the wait)", statistics.median(cold_module),
             statistics.median(cold_raw), statistics.median(c_cold_ns) / 1000.0)):
        emit(f"ctypes overhead of Indicator.last_weight() (no exchange), {label}",
             f"{module:.2f} us per call",
             f"vx_last_weight through ctypes alone {raw:.2f} us; from C++ {cpp:.3f} us",
             f"+{module - cpp:.2f} us over C++ ({raw - cpp:.2f} of it ctypes' call, "
             f"{module - raw:.2f} the Reading)", "show",
             module_us=module, ctypes_us=raw, cpp_us=cpp)
    return 0


sys.exit(main())
