#!/usr/bin/python3
"""Times kv52ctl's start-up (--help), and `kv52ctl get temp --all` against mbpoll reading the
same 32 registers, each as a whole process, on kv52-sim at 9600 and 115200 bit/s, and prints
the medians next to the wire-time limit. The simulator is started by process id and stopped by that id.

Usage: bench_get_temp_all.py KV52CTL KV52_SIM [RUNS]
"""
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import time

REQUEST_BYTES = 8             # 01 03 00 28 00 20 + CRC
REPLY_BYTES = 5 + 2 * 32      # station, function, count, 64 data bytes, CRC
BITS_PER_CHAR = 10            # start, 8 data, 1 stop, no parity


def start_sim(sim, baud):
    proc = subprocess.Popen([sim, "--baud", str(baud), "--seed", "1"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    line = b""
    deadline = time.monotonic() + 30
    while not line.endswith(b"\n"):
        if time.monotonic() > deadline or proc.poll() is not None:
            stop(proc)
            sys.exit("kv52-sim did not start")
        if select.select([proc.stdout], [], [], 1)[0]:
            line += os.read(proc.stdout.fileno(), 1)
    return proc, line.decode().strip()


def stop(proc):
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
    proc.wait(timeout=20)


def time_runs(argv, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        p = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        dt = time.perf_counter() - t0
        if p.returncode != 0:
            sys.exit(f"{argv[0]} failed ({p.returncode}): {p.stderr.decode().strip()}")
        times.append(dt * 1000)
    return statistics.median(times)


def exchange_ms(argv, runs):
    """Median time from the request written to the reply accepted, from --verbose lines."""
    times = []
    for _ in range(runs):
        p = subprocess.run([*argv, "--verbose"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        stamps = {}
        for line in p.stderr.decode().splitlines():
            m = re.match(r"\[[\d-]+ (\d+):(\d+):([\d.]+)\] (TX|RX) ", line)
            if m:
                h, mi, sec, tag = m.groups()
                stamps[tag] = (int(h) * 60 + int(mi)) * 60 + float(sec)
        if "TX" in stamps and "RX" in stamps:
            times.append((stamps["RX"] - stamps["TX"]) * 1000)
    return statistics.median(times) if times else float("nan")


def turnaround_ms(baud):
    # The simulator's default: 3.5 character times, 1.75 ms above 19200 bit/s.
    return 1.75 if baud > 19200 else 3.5 * 11 * 1000 / baud


def main():
    ctl, sim = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    mbpoll = shutil.which("mbpoll")
    # What starting any process costs here, measured the same way: kv52ctl's own time is the
    # rest.
    spawn = time_runs(["/bin/true"], runs)
    # kv52ctl's own start-up: building the command line and writing --help, no port.
    startup = time_runs([ctl, "--help"], runs)
    print(f"{runs} runs each, whole processes; medians in ms; starting a process (/bin/true): {spawn:.1f}; "
          f"kv52ctl --help: {startup:.1f}")
    print(f"{'baud':>7} {'wire':>7} {'limit':>7} {'kv52ctl':>8} {'mbpoll':>8} {'ctl/limit':>10} "
          f"{'net/limit':>10} {'ctl/mbpoll':>11} {'exchange':>9} {'exch/limit':>11}")
    for baud in (9600, 115200):
        proc, path = start_sim(sim, baud)
        try:
            wire = (REQUEST_BYTES + REPLY_BYTES) * BITS_PER_CHAR * 1000 / baud
            limit = wire + turnaround_ms(baud)
            ctl_argv = [ctl, "--port", path, "--baud", str(baud), "get", "temp", "--all"]
            ctl_ms = time_runs(ctl_argv, runs)
            exch = exchange_ms(ctl_argv, runs)
            mb_ms = float("nan")
            if mbpoll:
                mb_ms = time_runs([mbpoll, "-m", "rtu", "-b", str(baud), "-P", "none", "-a", "1", "-t", "4",
                                   "-0", "-r", "40", "-c", "32", "-1", "-o", "2", path], runs)
            print(f"{baud:>7} {wire:>7.1f} {limit:>7.1f} {ctl_ms:>8.1f} {mb_ms:>8.1f} "
                  f"{ctl_ms / limit:>10.2f} {(ctl_ms - spawn) / limit:>10.2f} {ctl_ms / mb_ms:>11.2f} "
                  f"{exch:>9.1f} {exch / limit:>11.2f}")
        finally:
            stop(proc)
    print("limit: wire time of request and reply plus the simulator's turnaround; net: kv52ctl "
          "less the cost of starting a process;")
    print("exchange: request written to reply accepted, from kv52ctl --verbose (1 ms resolution)")
    print("goal: kv52ctl within 1.3 x the limit, and not slower than mbpoll")


if __name__ == "__main__":
    main()
