#!/usr/bin/python3
"""kv52d polling 8 simulated modules at 115200 bit/s flat out into a real mosquitto, for an
hour (or --minutes N): prints every minute kv52d's resident memory, the state messages the
broker delivered in that minute, and the poll cycles and overruns. Not a test: figures to read.

Usage: bench/daemon/soak_kv52d.py build/bin/kv52d build/bin/kv52-sim [--minutes N]
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
from kv52_proc import PathProcess, poll_until  # noqa: E402

MODULES = 8


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kb(pid):
    """Resident memory in kB: all of it, the anonymous part (heap, stacks) and the part mapped
    from files (code and data of the program and its libraries, paged in as paths first run)."""
    with open(f"/proc/{pid}/status") as f:
        text = f.read()
    return tuple(int(re.search(rf"^{key}:\s+(\d+) kB", text, re.M).group(1))
                 for key in ("VmRSS", "RssAnon", "RssFile"))


def metric(text, name, **labels):
    want = ",".join(f'{k}="{v}"' for k, v in labels.items())
    m = re.search("^" + re.escape(f"{name}{{{want}}}") + r" (\S+)$", text, re.M)
    return float(m.group(1)) if m else 0.0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("kv52d")
    p.add_argument("sim")
    p.add_argument("--minutes", type=int, default=60)
    a = p.parse_args()
    tmp = tempfile.mkdtemp(prefix="kv52d-soak-")
    procs = []
    try:
        bus = os.path.join(tmp, "bus")
        sim = PathProcess([a.sim, "--link", bus, "--seed", "3", *sum(
            (["--module", f"station={i + 1},baud=115200"] for i in range(MODULES)), [])],
            "kv52-sim")
        mqtt, http = free_port(), free_port()
        conf = os.path.join(tmp, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {mqtt} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        broker = subprocess.Popen(["mosquitto", "-c", conf], stderr=subprocess.DEVNULL)
        procs.append(broker)
        time.sleep(0.5)
        sub = subprocess.Popen(["mosquitto_sub", "-p", str(mqtt), "-t", "kv52/+/+/state"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(sub)
        count = [0]

        def read():
            for _ in sub.stdout:
                count[0] += 1
        threading.Thread(target=read, daemon=True).start()
        dconf = os.path.join(tmp, "kv52d.toml")
        with open(dconf, "w") as f:
            f.write(f'name = "soak"\n[mqtt]\nport = {mqtt}\n'
                    f'[prometheus]\nlisten = "127.0.0.1:{http}"\n'
                    f'[poll]\ntemperatures = 0.01\n'
                    f'[[line]]\nport = "{bus}"\nbaud = 115200\n')
            for i in range(MODULES):
                f.write(f'[[line.module]]\nstation = {i + 1}\nname = "m{i + 1}"\n')
        d = subprocess.Popen([a.kv52d, "--config", dconf], stderr=subprocess.DEVNULL)
        procs.append(d)

        def metrics():
            with urllib.request.urlopen(f"http://127.0.0.1:{http}/metrics", timeout=10) as r:
                return r.read().decode()
        poll_until(lambda: count[0] > 0, 60)
        print("minute  rss_kb  anon_kb  file_kb  state_msgs  cycles  overruns", flush=True)
        last_count, last = count[0], metrics()
        for minute in range(1, a.minutes + 1):
            time.sleep(60)
            now = metrics()
            rss, anon, mapped = rss_kb(d.pid)
            print(f"{minute:6d}  {rss:6d}  {anon:7d}  {mapped:7d}  {count[0] - last_count:10d}  "
                  f"{int(metric(now, 'kv52_poll_duration_seconds_count', line=bus) - metric(last, 'kv52_poll_duration_seconds_count', line=bus)):6d}  "
                  f"{int(metric(now, 'kv52_poll_overruns_total', line=bus)):8d}", flush=True)
            last_count, last = count[0], now
        sim.stop()
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGTERM)
                proc.wait(timeout=20)
        shutil.rmtree(tmp, True)


if __name__ == "__main__":
    main()
