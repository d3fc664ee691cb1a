#!/usr/bin/python3
"""Times `kv52ctl bus scan --bauds R` over stations 1-247 on kv52-sim buses of five modules at
9600 and at 115200 bit/s, next to the limit (247 requests on the wire, each followed by the
3.5 characters a module may take before it answers, plus the five modules' replies, their
second readings, of the ID alone, and the quiet after them), and, in the same run, next to a
loop of mbpoll reading the same block from every station with its smallest time-out (-o 0.01).
Then the time per silent address next to its wire time (the request and 3.5 characters) and to
the earliest moment its silence can be known (one character later: no receiver sees an answer's
first byte before its ten bits have crossed): a bus of one module at station 1, scans of
stations 1-247 and of stations 1-2, the difference over 245 addresses; and the whole scan of
1-247 on that bus, where every address but one costs what the floor counts. Medians of RUNS runs with their spread (lowest-highest). With a second kv52ctl
(e.g. a build of an earlier version) both are run in turn, so a busy machine weighs on both
alike. Helpers are started and stopped by process id.

Usage: bench_bus_scan.py KV52CTL KV52_SIM [RUNS] [OTHER_KV52CTL]
"""
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import time

STATIONS = range(1, 248)
MODULES = (3, 47, 101, 180, 247)
REQUEST_BYTES = 8              # station, 03, start, count, CRC
REPLY_BYTES = 5 + 2 * 6        # station, 03, count, six registers, CRC
ID_REPLY_BYTES = 5 + 2          # the second reading: the ID alone
BITS_PER_CHAR = 10             # 8N1
GOAL_S = {9600: 3.6, 115200: 1.0}


def start_sim(sim, baud, modules=MODULES):
    args = [sim, "--seed", "5"]
    for station in modules:
        args += ["--module", f"station={station},baud={baud}"]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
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


def limit_s(baud):
    char_ms = BITS_PER_CHAR * 1000 / baud
    gap_ms = 1.75 if baud > 19200 else 3.5 * char_ms
    per_station = REQUEST_BYTES * char_ms + gap_ms
    # each module answers twice (the second reading, of its ID, must agree): one more request,
    # its block and its ID, then 3.5 characters of quiet before the next station's request
    found = len(MODULES) * (REQUEST_BYTES * char_ms + 2 * gap_ms +
                            (REPLY_BYTES + ID_REPLY_BYTES) * char_ms)
    return (len(STATIONS) * per_station + found) / 1000


def scan_s(ctl, path, baud, stations="1-247"):
    t0 = time.perf_counter()
    p = subprocess.run([ctl, "--port", path, "bus", "scan", "--bauds", str(baud), "--stop", "1",
                        "--stations", stations], capture_output=True, text=True)
    dt = time.perf_counter() - t0
    found = [int(line.split("\t")[0]) for line in p.stdout.splitlines()[1:]]
    return dt, found


def mbpoll_loop_s(mbpoll, path, baud):
    t0 = time.perf_counter()
    found = []
    for station in STATIONS:
        p = subprocess.run([mbpoll, "-m", "rtu", "-b", str(baud), "-P", "none", "-a", str(station),
                            "-t", "4", "-0", "-r", "30", "-c", "6", "-1", "-o", "0.01", path],
                           capture_output=True)
        if p.returncode == 0:
            found.append(station)
    return time.perf_counter() - t0, found


def spread(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def wire_ms(baud):
    char_ms = BITS_PER_CHAR * 1000 / baud
    return REQUEST_BYTES * char_ms + (1.75 if baud > 19200 else 3.5 * char_ms)


def per_silent_address(ctls, sim, runs):
    """ms per silent address of each kv52ctl, and its whole scan of a bus of one module; runs
    taken in turn."""
    print(f"\ntime per silent address in ms, and the whole scan of 1-247 in s, on a bus of one "
          f"module (at 1); medians of {runs} runs (lowest-highest)")
    print(f"{'baud':>7} {'wire':>6} {'+1 char':>8}  " +
          "  ".join(f"{os.path.basename(c) + ' ' + str(i) + ' per address':>28} "
                    f"{'whole scan':>20} {'goal':>6}" for i, c in enumerate(ctls)))
    for baud in (9600, 115200):
        proc, path = start_sim(sim, baud, (1,))
        try:
            per = {c: [] for c in ctls}
            whole = {c: [] for c in ctls}
            for _ in range(runs):
                for c in ctls:
                    full, found = scan_s(c, path, baud, "1-247")
                    short, _ = scan_s(c, path, baud, "1-2")
                    if found != [1]:
                        print(f"        {c} found {found}, expected [1]")
                    per[c].append((full - short) * 1000 / 245)
                    whole[c].append(full)
            char_ms = BITS_PER_CHAR * 1000 / baud
            cells = []
            for c in ctls:
                ok = "ok" if statistics.median(whole[c]) < GOAL_S[baud] else "MISSED"
                cells.append(f"{spread(per[c]):>28} {spread(whole[c]):>20} {ok:>6}")
            print(f"{baud:>7} {wire_ms(baud):>6.2f} {wire_ms(baud) + char_ms:>8.2f}  " +
                  "  ".join(cells))
        finally:
            stop(proc)
    print("wire: the request and 3.5 characters (the floor per address); +1 char: the earliest "
          "moment an address is known to be silent")


def main():
    ctl, sim = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    others = sys.argv[4:5]
    mbpoll = shutil.which("mbpoll")
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"bus scan of stations 1-247, five modules at {list(MODULES)}; medians of {runs} "
          f"runs in s (mbpoll: one loop); load average {load} on {os.cpu_count()} cores")
    print(f"{'baud':>7} {'limit':>7} {'kv52ctl':>8} {'ctl/limit':>10} {'found':>6} "
          f"{'mbpoll':>8} {'found':>6} {'ctl/mbpoll':>11} {'goal':>6}")
    for baud in (9600, 115200):
        proc, path = start_sim(sim, baud)
        try:
            times, found = [], []
            other_times = []
            for _ in range(runs):
                dt, found = scan_s(ctl, path, baud)
                times.append(dt)
                for o in others:
                    other_times.append(scan_s(o, path, baud)[0])
            ctl_s = statistics.median(times)
            mb_s, mb_found = (float("nan"), [])
            if mbpoll:
                mb_s, mb_found = mbpoll_loop_s(mbpoll, path, baud)
            limit = limit_s(baud)
            ok = "ok" if ctl_s < GOAL_S[baud] and (mb_s != mb_s or ctl_s < mb_s) else "MISSED"
            print(f"{baud:>7} {limit:>7.2f} {ctl_s:>8.2f} {ctl_s / limit:>10.2f} "
                  f"{len(found):>6} {mb_s:>8.2f} {len(mb_found):>6} {ctl_s / mb_s:>11.2f} "
                  f"{ok:>6}")
            print(f"        kv52ctl: {spread(times)} s")
            if others:
                print(f"        {others[0]}: {spread(other_times)} s")
            if found != sorted(MODULES):
                print(f"        kv52ctl found {found}, expected {list(MODULES)}")
        finally:
            stop(proc)
    print("limit: 247 requests on the wire, each with 3.5 characters of silence (1.75 ms above "
          "19200), plus the five modules' replies, second readings (the ID) and the quiet after "
          "them")
    print("goals: under 3.6 s at 9600 and under 1.0 s at 115200, and faster than the mbpoll loop")
    per_silent_address([ctl, *others], sim, runs)


if __name__ == "__main__":
    main()
