#!/usr/bin/python3
"""Other masters from the latest poll: prints figures, tests nothing.

8 modules at 115200 bit/s polled every 0.2 s by kv52d with [modbus_tcp] max_age_ms = 500.
First the line's requests per second with polling alone; then four Modbus TCP masters (each
its own connection) read all 32 temperatures of every module ten times a second each (320
reads/s): the line's requests per second again, where the reads were answered from
(kv52_modbus_tcp_reads_total) and the masters' answer times (median, p95, p99).

Usage: bench/daemon/bench_from_poll.py build/bin/kv52d build/bin/kv52-sim [--seconds N]
"""
import argparse
import shutil
import tempfile
import threading
import time

from bench_kv52d import BAUD, MODULES, ModbusTcpClient, metric, spread, start, stop

PERIOD = 0.2
MAX_AGE_MS = 500
MASTERS = 4
RATE_HZ = 10


def line_requests(text, bus):
    return sum(metric(text, "kv52_requests_total", line=bus, outcome=o) or 0
               for o in ("ok", "no_reply", "exception", "bad_reply", "port_error"))


def rate(metrics, bus, seconds):
    """The line's requests per second over `seconds`, and the metrics at both ends."""
    a = metrics()
    t0 = time.monotonic()
    time.sleep(seconds)
    b = metrics()
    return (line_requests(b, bus) - line_requests(a, bus)) / (time.monotonic() - t0), a, b


def master(tcp, until, times, errors):
    c = ModbusTcpClient("127.0.0.1", port=tcp, timeout=10)
    c.connect()
    due = time.monotonic()
    while due < until:
        for unit in range(1, MODULES + 1):
            t0 = time.perf_counter()
            r = c.read_holding_registers(0x28, 32, slave=unit)
            times.append((time.perf_counter() - t0) * 1000.0)
            if r.isError() or len(r.registers) != 32:
                errors.append(r)
        due += 1.0 / RATE_HZ
        time.sleep(max(0.0, due - time.monotonic()))
    c.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("kv52d")
    p.add_argument("sim")
    p.add_argument("--seconds", type=int, default=10)
    a = p.parse_args()
    tmp = tempfile.mkdtemp(prefix="kv52d-bench-")
    s, d, metrics, tcp, bus = start(a.kv52d, a.sim, tmp, PERIOD, f"max_age_ms = {MAX_AGE_MS}\n")
    try:
        alone, _, _ = rate(metrics, bus, a.seconds)
        times, errors = [], []
        until = time.monotonic() + a.seconds + 2
        threads = [threading.Thread(target=master, args=(tcp, until, times, errors))
                   for _ in range(MASTERS)]
        for t in threads:
            t.start()
        time.sleep(1)  # the masters under way
        loaded, before, after = rate(metrics, bus, a.seconds)
        for t in threads:
            t.join()
        final = metrics()
    finally:
        stop(s, d)
        shutil.rmtree(tmp, True)
    src = {k: (metric(final, "kv52_modbus_tcp_reads_total", line=bus, source=k) or 0)
           for k in ("poll", "line")}
    print(f"{MODULES} modules at {BAUD} bit/s polled every {PERIOD} s, max_age_ms = {MAX_AGE_MS}")
    print(f"line requests/s, polling alone: {alone:.1f}")
    print(f"line requests/s, {MASTERS} masters reading all temperatures at {RATE_HZ} Hz each: "
          f"{loaded:.1f} (ratio {loaded / alone:.3f})")
    print(f"masters' reads: {len(times)} ({len(times) / (a.seconds + 2):.0f}/s), errors "
          f"{len(errors)}; answered from the poll {src['poll']:.0f}, from the line "
          f"{src['line']:.0f}")
    med, lo, hi = spread(times)
    p99 = sorted(times)[int(len(times) * 0.99) - 1] if times else float("nan")
    print(f"answer time: median {med:.3f} ms (p5 {lo:.3f}, p95 {hi:.3f}, p99 {p99:.3f} ms)")


if __name__ == "__main__":
    main()
