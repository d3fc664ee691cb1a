#!/usr/bin/python3
"""`kv52ctl bus scan` through Modbus TCP gateways: prints figures, tests nothing.

A bus of four modules (stations 3, 47, 101, 180 at 9600 bit/s) on kv52-sim, reached three ways:
through kv52d's Modbus TCP server (kv52d owns the line over its pty, polls it, and answers the
units it has not got with exception 0x0A itself), through kv52-sim's own gateway
(`--framing modbus-tcp`: a station nobody answers gets 0x0B once the modules have had the
request) and, for comparison, over tcp:// to kv52-sim's RTU listener (a silent station is a
wait that runs out). Scans of stations 1-20 and 1-247 with the automatic wait (at least 1.5 s
through a gateway), medians of RUNS runs with their spread. Every helper is started and stopped
by its process id.

Usage: bench/daemon/bench_gateway_scan.py KV52D KV52_SIM KV52CTL [RUNS [RANGE...]]
(ranges as --stations takes them, default 1-20 1-247)
"""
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
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
from kv52_proc import PathProcess, poll_until  # noqa: E402

MODULES = (3, 47, 101, 180)
RANGES = ("1-20", "1-247")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def module_args():
    return sum((["--module", f"station={s}"] for s in MODULES), [])


class Listening(PathProcess):
    """kv52-sim --listen 127.0.0.1:0: its terminal, then 'listening on H:P'."""

    def __init__(self, sim, framing):
        super().__init__([sim, "--seed", "5", "--listen", "127.0.0.1:0", "--framing", framing,
                          *module_args()], "kv52-sim")
        self.port = int(re.fullmatch(r"listening on \S+:(\d+)", self._first_line()).group(1))


class Daemon:
    """kv52d owning a kv52-sim bus over a pty, its Modbus TCP server on a free port."""

    def __init__(self, kv52d, sim):
        self.tmp = tempfile.mkdtemp(prefix="kv52-gateway-bench-")
        bus = os.path.join(self.tmp, "bus")
        self.sim = PathProcess([sim, "--seed", "5", "--link", bus, *module_args()], "kv52-sim")
        http, self.port = free_port(), free_port()
        conf = os.path.join(self.tmp, "kv52d.toml")
        with open(conf, "w") as f:
            f.write(f'[prometheus]\nlisten = "127.0.0.1:{http}"\n'
                    f'[modbus_tcp]\nlisten = "127.0.0.1:{self.port}"\n'
                    '[poll]\ntemperatures = 1.0\n'
                    f'[[line]]\nport = "{bus}"\ntimeout_ms = 100\n')
            for s in MODULES:
                f.write(f'[[line.module]]\nstation = {s}\nname = "m{s}"\nunit = {s}\n')
        self.proc = subprocess.Popen([kv52d, "--config", conf], stderr=subprocess.DEVNULL)

        def all_up():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{http}/metrics", timeout=5) as r:
                    text = r.read().decode()
            except OSError:
                return False
            return all(f'kv52_up{{module="m{s}"}} 1' in text for s in MODULES)
        poll_until(all_up, 60)

    def stop(self):
        os.kill(self.proc.pid, signal.SIGTERM)
        self.proc.wait(timeout=20)
        self.sim.stop()
        shutil.rmtree(self.tmp, True)


def scan_s(ctl, url, stations):
    t0 = time.perf_counter()
    p = subprocess.run([ctl, "--port", url, "bus", "scan", "--stations", stations],
                       capture_output=True, text=True, timeout=1800)
    dt = time.perf_counter() - t0
    found = tuple(int(line.split("\t")[0]) for line in p.stdout.splitlines()[1:])
    lo, hi = (int(x) for x in stations.split("-"))
    want = tuple(s for s in MODULES if lo <= s <= hi)
    if p.returncode != 0 or found != want:
        sys.exit(f"scan of {stations} over {url} found {found}, not {want}: {p.stderr}")
    return dt


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    kv52d, sim, ctl = sys.argv[1:4]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    ranges = sys.argv[5:] or RANGES
    daemon = Daemon(kv52d, sim)
    gateway = Listening(sim, "modbus-tcp")
    rtu = Listening(sim, "rtu")
    ways = (("through kv52d (modbus-tcp://, 0x0A)", f"modbus-tcp://127.0.0.1:{daemon.port}"),
            ("through kv52-sim's gateway (modbus-tcp://, 0x0B)",
             f"modbus-tcp://127.0.0.1:{gateway.port}"),
            ("over tcp:// to kv52-sim (silence)", f"tcp://127.0.0.1:{rtu.port}"))
    try:
        for stations in ranges:
            for name, url in ways:
                times = [scan_s(ctl, url, stations) for _ in range(runs)]
                print(f"bus scan {stations:>6} {name:<50} median {statistics.median(times):7.2f} s "
                      f"({min(times):.2f}-{max(times):.2f}, {runs} runs)", flush=True)
    finally:
        daemon.stop()
        gateway.stop()
        rtu.stop()


if __name__ == "__main__":
    main()
