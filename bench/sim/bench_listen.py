#!/usr/bin/python3
"""Times `kv52ctl get temp --all` and `kv52ctl dump` on one kv52-sim over its terminal, over
`tcp://` (kv52-sim --listen, RTU frames) and over `modbus-tcp://` (kv52-sim --listen --framing
modbus-tcp), each as a whole process, at 9600 and 115200 bit/s, and prints medians with their
spread (the middle half of the runs) beside the terminal's figure and the loopback round trip.
The simulators are started and stopped by their process ids.

Usage: bench_listen.py KV52CTL KV52_SIM [RUNS]
"""
import os
import re
import select
import signal
import socket
import statistics
import subprocess
import sys
import time


def start_sim(sim, *args):
    """kv52-sim with its first line (the terminal) and, with --listen, its second."""
    proc = subprocess.Popen([sim, "--seed", "1", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    lines = []
    want = 2 if "--listen" in args else 1
    buf = b""
    deadline = time.monotonic() + 30
    while len(lines) < want:
        if time.monotonic() > deadline or proc.poll() is not None:
            stop(proc)
            sys.exit("kv52-sim did not start")
        if select.select([proc.stdout], [], [], 1)[0]:
            buf += os.read(proc.stdout.fileno(), 1)
            if buf.endswith(b"\n"):
                lines.append(buf.decode().strip())
                buf = b""
    return proc, lines


def stop(proc):
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
    proc.wait(timeout=20)


def runs_ms(argv, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        p = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times.append((time.perf_counter() - t0) * 1000)
        if p.returncode != 0:
            sys.exit(f"{' '.join(argv)} failed ({p.returncode}): {p.stderr.decode().strip()}")
    return times


def summary(times):
    q = statistics.quantiles(times, n=4)
    return statistics.median(times), q[0], q[2]


def round_trip_ms(port, runs=200):
    """A connection's round trip on loopback, measured with a request the module answers."""
    request = bytes.fromhex("0001000000060103001E0001")
    times = []
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for _ in range(runs):
            t0 = time.perf_counter()
            s.sendall(request)
            got = b""
            while len(got) < 11:
                got += s.recv(64)
            times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times)


def main():
    ctl, sim = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    print(f"{runs} runs each, whole kv52ctl processes; median [first quartile - third quartile] "
          "in ms")
    print(f"{'baud':>7} {'command':<14} {'terminal':>22} {'tcp://':>22} {'modbus-tcp://':>22} "
          f"{'tcp/pty':>8} {'mbap/pty':>9}")
    for baud in (9600, 115200):
        pty_sim, pty_lines = start_sim(sim, "--baud", str(baud))
        rtu_sim, rtu_lines = start_sim(sim, "--baud", str(baud), "--listen", "127.0.0.1:0")
        mb_sim, mb_lines = start_sim(sim, "--baud", str(baud), "--listen", "127.0.0.1:0",
                                     "--framing", "modbus-tcp")
        try:
            rtu_port = int(re.search(r":(\d+)$", rtu_lines[1]).group(1))
            mb_port = int(re.search(r":(\d+)$", mb_lines[1]).group(1))
            ports = [["--port", pty_lines[0], "--baud", str(baud)],
                     ["--port", f"tcp://127.0.0.1:{rtu_port}?baud={baud}"],
                     ["--port", f"modbus-tcp://127.0.0.1:{mb_port}?baud={baud}"]]
            for name, command in (("get temp --all", ["get", "temp", "--all"]),
                                  ("dump", ["dump"])):
                cells = []
                medians = []
                for port in ports:
                    med, q1, q3 = summary(runs_ms([ctl, *port, *command], runs))
                    medians.append(med)
                    cells.append(f"{med:.1f} [{q1:.1f}-{q3:.1f}]")
                print(f"{baud:>7} {name:<14} {cells[0]:>22} {cells[1]:>22} {cells[2]:>22} "
                      f"{medians[1] / medians[0]:>8.2f} {medians[2] / medians[0]:>9.2f}")
            rtt = round_trip_ms(mb_port)
            print(f"{baud:>7} one Modbus TCP request on an open connection (station read): "
                  f"{rtt:.2f} ms median")
        finally:
            for p in (pty_sim, rtu_sim, mb_sim):
                stop(p)
    print("tcp/pty, mbap/pty: median over the network line / median on the terminal")


if __name__ == "__main__":
    main()
