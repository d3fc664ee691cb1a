#!/usr/bin/python3
"""Times kv52ctl over network lines next to the same on kv52-sim's terminal, each run a whole
process, and prints medians with their spread (lowest-highest) in ms:

- `get temp --all` and `dump` on the terminal (9600 bit/s), over tcp:// (ser2net's tcp accepter
  in front of that terminal) and over modbus-tcp:// (pymodbus's TCP server with the socket
  framer, holding the module's registers: no serial wire behind it), each next to the measured
  round trip (the median of TCP connects to that server) and the ratio against
  1.1 x terminal + round trip (the goal: at most 1);
- `bus scan --bauds R` of stations 1-247 on a bus of modules at R, for R = 9600 and 115200, on
  the terminal and over rfc2217:// (ser2net's telnet(rfc2217) accepter, which starts at 9600:
  the far end's rate is set by kv52ctl).

ser2net frees its device a moment after a client has left and turns the next one away until
then: such a run is started again and only the run that got the line is timed. Helpers
(kv52-sim, ser2net, the pymodbus server) are started and stopped by process id, as in the
network program tests (tests/net/net_program_test.py), whose helpers this reuses.

Usage: bench_net_lines.py KV52CTL KV52_SIM [RUNS]     (RUNS defaults to 5; keep it small on a
       shared machine, e.g. bench/net/bench_net_lines.py build/bin/kv52ctl build/bin/kv52-sim 3)
"""
import os
import re
import socket
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import net_program_test as net  # noqa: E402
from kv52_proc import PathProcess  # noqa: E402

MODULES = (3, 47, 101, 180, 247)


def spread(values):
    return (f"{statistics.median(values):8.1f} ({min(values):.1f}-{max(values):.1f})")


def timed(ctl, argv, runs):
    """ms of each of `runs` runs of kv52ctl that got the line."""
    times = []
    for _ in range(runs):
        for _ in range(200):
            t0 = time.perf_counter()
            code, _, err = net.ctl(*argv)
            dt = (time.perf_counter() - t0) * 1000
            if code == 0:
                times.append(dt)
                break
            if "already in use" not in err and "reset" not in err:
                sys.exit(f"kv52ctl {' '.join(argv)} failed ({code}): {err.strip()}")
            time.sleep(0.05)
        else:
            sys.exit(f"kv52ctl {' '.join(argv)} never got the line")
    return times


def exchange_ms(port, runs):
    """Median time from `get temp --all`'s request written to its reply accepted, from
    --verbose lines (1 ms resolution): the line's part without the open."""
    times = []
    for _ in range(runs):
        for _ in range(200):
            code, _, err = net.ctl("--port", port, "--verbose", "get", "temp", "--all")
            if code == 0:
                break
            time.sleep(0.05)
        stamps = {}
        for line in err.splitlines():
            m = re.match(r"\[[\d-]+ (\d+):(\d+):([\d.]+)\] (TX|RX) ", line)
            if m:
                h, mi, sec, tag = m.groups()
                stamps[tag] = (int(h) * 60 + int(mi)) * 60 + float(sec)
        if "TX" in stamps and "RX" in stamps:
            times.append((stamps["RX"] - stamps["TX"]) * 1000)
    return statistics.median(times) if times else float("nan")


def connect_ms(port, runs=15):
    """The median time of a TCP connect to 127.0.0.1:port."""
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            times.append((time.perf_counter() - t0) * 1000)
        time.sleep(0.02)
    return statistics.median(times)


def start_sim(*args):
    return PathProcess([net.SIM, "--seed", "5", *args], "kv52-sim")


def single_module(runs, tmp):
    sim = start_sim()
    s2n = gateway = None
    try:
        s2n = net.Ser2net(sim.path, tmp)
        gateway = PathProcess(["/usr/bin/python3", net.PYMODBUS_SERVER, "socket", "--station",
                               "1"], "pymodbus server")
        lines = [("pty", sim.path, 0.0),
                 ("tcp (ser2net)", f"tcp://127.0.0.1:{s2n.tcp}", connect_ms(s2n.tcp)),
                 ("modbus-tcp (pymodbus)", f"modbus-tcp://127.0.0.1:{gateway.path}",
                  connect_ms(int(gateway.path)))]
        time.sleep(0.5)  # ser2net lets the device go after the connects
        print("get temp --all, request written to reply accepted (kv52ctl --verbose), median ms: " +
              ", ".join(f"{name} {exchange_ms(port, runs):.0f}" for name, port, _ in lines))
        print(f"{'command':<14} {'line':<22} {'median (lowest-highest) ms':>30} {'rtt ms':>7} "
              f"{'ratio':>6}")
        for command in (["get", "temp", "--all"], ["dump"]):
            base = None
            for name, port, rtt in lines:
                times = timed(net.CTL, ["--port", port, *command], runs)
                median = statistics.median(times)
                if base is None:
                    base = median
                    ratio = ""
                else:
                    ratio = f"{median / (1.1 * base + rtt):6.2f}"
                print(f"{' '.join(command):<14} {name:<22} {spread(times):>30} {rtt:7.2f} "
                      f"{ratio:>6}")
    finally:
        if gateway:
            gateway.stop()
        if s2n:
            s2n.stop()
        sim.stop()
    print("ratio: the median over the line / (1.1 x the median on the terminal + the round "
          "trip); goal at most 1. pymodbus answers at once (no serial wire behind it).")


def bus_scans(runs, tmp):
    print(f"\nbus scan of stations 1-247, five modules at {list(MODULES)}, medians of {runs} "
          f"runs in ms (lowest-highest)")
    print(f"{'baud':>7} {'pty':>30} {'rfc2217 (ser2net)':>30} {'rtt ms':>7} {'rfc/pty':>8}")
    for baud in (9600, 115200):
        args = []
        for station in MODULES:
            args += ["--module", f"station={station},baud={baud}"]
        sim = start_sim(*args)
        s2n = None
        try:
            scan = ["bus", "scan", "--bauds", str(baud), "--stop", "1", "--stations", "1-247"]
            local = timed(net.CTL, ["--port", sim.path, *scan], runs)
            s2n = net.Ser2net(sim.path, tmp)
            rtt = connect_ms(s2n.rfc2217)
            time.sleep(0.5)
            url = f"rfc2217://127.0.0.1:{s2n.rfc2217}"
            remote = timed(net.CTL, ["--port", url, *scan], runs)
            code, out, err = net.ctl_settled("--port", url, *scan)
            found = [int(line.split("\t")[0]) for line in out.splitlines()[1:]]
            print(f"{baud:>7} {spread(local):>30} {spread(remote):>30} {rtt:7.2f} "
                  f"{statistics.median(remote) / statistics.median(local):8.2f}")
            if code != 0 or found != sorted(MODULES):
                print(f"        over rfc2217 found {found} (exit {code}): {err.strip()}")
        finally:
            if s2n:
                s2n.stop()
            sim.stop()


def main():
    net.CTL, net.SIM = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"kv52ctl over network lines, {runs} runs each, whole processes; load average {load} "
          f"on {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory(prefix="kv52-net-bench-") as tmp:
        single_module(runs, tmp)
        bus_scans(runs, tmp)


if __name__ == "__main__":
    main()
