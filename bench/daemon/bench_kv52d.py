#!/usr/bin/python3
"""kv52d's line owner on a simulated bus: prints figures, tests nothing.

1. Poll cycle: 8 modules at 115200 bit/s polled flat out (poll.temperatures far below what the
   line can do); the cycle time from kv52d's own counters, per window of a second, against
   the wire limit of the cycle (8 requests of 8 bytes, 8 replies of 69 bytes, the module's
   turnaround before each reply and the quiet after it before the next module's request, by
   which the modules tell the two frames apart: each 3.5 characters, a fixed 1.75 ms above
   19200 bit/s, as the line model and the simulated modules keep it).
2. A Modbus TCP client's added wait: single-register reads through kv52d while the line is
   polled flat out, against the same reads while the line is idle (poll period 1 hour); the
   99th percentile of the difference against one temperature transaction on the wire.

Usage: bench/daemon/bench_kv52d.py build/bin/kv52d build/bin/kv52-sim [--seconds N]
"""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import types
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
from kv52_proc import PathProcess, poll_until  # noqa: E402

try:
    import serial_asyncio  # noqa: F401
except ImportError:
    _stub = types.ModuleType("serial_asyncio")
    _stub.create_serial_connection = None
    sys.modules["serial_asyncio"] = _stub
from pymodbus.client import ModbusTcpClient  # noqa: E402

BAUD = 115200
MODULES = 8


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def metric(text, name, **labels):
    want = ",".join(f'{k}="{v}"' for k, v in labels.items())
    m = re.search("^" + re.escape(f"{name}{{{want}}}") + r" (\S+)$", text, re.M)
    return float(m.group(1)) if m else None


def wire_ms(chars):
    return chars * 10 * 1000.0 / BAUD


def turnaround_ms():
    return 1.75 if BAUD > 19200 else wire_ms(3.5)


def transaction_ms():
    """One temperature read on the wire: request, the module's turnaround, reply, and the
    quiet before the next module's request."""
    return wire_ms(8 + 69) + 2 * turnaround_ms()


def start(kv52d, sim, tmp, period, modbus_tcp=""):
    """kv52-sim with the modules and kv52d polling them; `modbus_tcp`: more keys of its
    [modbus_tcp]."""
    bus = os.path.join(tmp, "bus")
    s = PathProcess([sim, "--link", bus, "--seed", "1", *sum(
        (["--module", f"station={i + 1},baud={BAUD}"] for i in range(MODULES)), [])], "kv52-sim")
    http, tcp = free_port(), free_port()
    conf = os.path.join(tmp, "kv52d.toml")
    with open(conf, "w") as f:
        f.write(f'[prometheus]\nlisten = "127.0.0.1:{http}"\n'
                f'[modbus_tcp]\nlisten = "127.0.0.1:{tcp}"\n{modbus_tcp}'
                f'[poll]\ntemperatures = {period}\nsettings = 3600\n'
                f'[[line]]\nport = "{bus}"\nbaud = {BAUD}\ntimeout_ms = 100\n')
        for i in range(MODULES):
            f.write(f'[[line.module]]\nstation = {i + 1}\nname = "m{i + 1}"\n')
    d = subprocess.Popen([kv52d, "--config", conf], stderr=subprocess.DEVNULL)

    def metrics():
        with urllib.request.urlopen(f"http://127.0.0.1:{http}/metrics", timeout=10) as r:
            return r.read().decode()

    def all_up():
        try:
            t = metrics()
        except OSError:
            return False
        return all(metric(t, "kv52_up", module=f"m{i + 1}") == 1 for i in range(MODULES))
    poll_until(all_up, 60)
    return s, d, metrics, tcp, bus


def stop(s, d):
    os.kill(d.pid, signal.SIGTERM)
    d.wait(timeout=20)
    s.stop()


def spread(values):
    q = statistics.quantiles(values, n=100) if len(values) > 1 else values * 99
    return statistics.median(values), q[4], q[94]


def cycle_bench(kv52d, sim, seconds):
    tmp = tempfile.mkdtemp(prefix="kv52d-bench-")
    s, d, metrics, _, bus = start(kv52d, sim, tmp, 0.01)
    try:
        per_window = []
        last = metrics()
        for _ in range(seconds):
            time.sleep(1.0)
            now = metrics()
            n = metric(now, "kv52_poll_duration_seconds_count", line=bus) - \
                metric(last, "kv52_poll_duration_seconds_count", line=bus)
            t = metric(now, "kv52_poll_duration_seconds_sum", line=bus) - \
                metric(last, "kv52_poll_duration_seconds_sum", line=bus)
            if n > 0:
                per_window.append(t / n * 1000.0)
            last = now
    finally:
        stop(s, d)
        shutil.rmtree(tmp, True)
    limit = MODULES * transaction_ms()
    med, lo, hi = spread(per_window)
    print(f"poll cycle, {MODULES} modules at {BAUD} bit/s, flat out: median {med:.2f} ms "
          f"(p5 {lo:.2f}, p95 {hi:.2f}; {len(per_window)} one-second windows)")
    print(f"wire limit {limit:.2f} ms; ratio {med / limit:.2f} (goal: at most 1.2)")


def client_latencies(kv52d, sim, period, n):
    tmp = tempfile.mkdtemp(prefix="kv52d-bench-")
    s, d, _, tcp, _ = start(kv52d, sim, tmp, period)
    out = []
    try:
        c = ModbusTcpClient("127.0.0.1", port=tcp, timeout=10)
        c.connect()
        for i in range(n):
            t0 = time.perf_counter()
            r = c.read_holding_registers(0x1E, 1, slave=1 + i % MODULES)
            out.append((time.perf_counter() - t0) * 1000.0)
            assert not r.isError(), r
            time.sleep(0.003 * (i % 4))  # arrive at different moments of the cycle
        c.close()
    finally:
        stop(s, d)
        shutil.rmtree(tmp, True)
    return out


def client_bench(kv52d, sim, n):
    idle = client_latencies(kv52d, sim, 3600, n)
    busy = client_latencies(kv52d, sim, 0.01, n)
    base = statistics.median(idle)
    added = [b - base for b in busy]
    p99 = statistics.quantiles(added, n=100)[98]
    one = transaction_ms()
    med, lo, hi = spread(idle)
    print(f"client read, idle line: median {med:.2f} ms (p5 {lo:.2f}, p95 {hi:.2f}; {n} reads)")
    med, lo, hi = spread(busy)
    print(f"client read, line polled flat out: median {med:.2f} ms (p5 {lo:.2f}, p95 {hi:.2f})")
    print(f"added wait: median {statistics.median(added):.2f} ms, p99 {p99:.2f} ms; one "
          f"temperature transaction on the wire {one:.2f} ms")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("kv52d")
    p.add_argument("sim")
    p.add_argument("--seconds", type=int, default=10)
    p.add_argument("--reads", type=int, default=500)
    a = p.parse_args()
    cycle_bench(a.kv52d, a.sim, a.seconds)
    client_bench(a.kv52d, a.sim, a.reads)


if __name__ == "__main__":
    main()
