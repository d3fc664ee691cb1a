#!/usr/bin/env python3
"""Soak: kv52ctl watches all 32 temperatures of kv52-sim, at the shortest interval, while the
simulator spoils its line on purpose (noise before each reply, an echo of each request, replies
split in two bursts, every N-th reply with a bad CRC, every M-th reply dropped).

The simulator's traffic log is the truth: every request it heard, and what it sent back. The
soak passes when every row kv52ctl shows carries exactly the values of the good reply the
simulator sent for that request, in order, and every spoilt reply was reported as a failure:
as many failures as spoilt replies, none missed, none made up.

  bench/soak/soak.py KV52CTL KV52SIM [--transactions N] [--corrupt-every N] [--drop-every N]

kv52ctl runs without retries, so each spoilt reply is one reported failure, and with a time-out
of 2 s: a dropped reply still ends at the silence after the echo, and a machine busy with other
work does not turn a late reply into a silence.

Prints its figures; exit code 0 when the rules held, 1 otherwise.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
from modbus_crc import crc16, crc_ok  # noqa: E402

TEMP_BASE = 0x0028  # live temperature of CH1; one register per channel


def truth(traffic_path, read, channels):
    """Per request heard, in order: ('good', [values]), ('corrupt', None), ('dropped', None), or
    ('other', request) for a request that is not the watched read."""
    reply_len = 5 + 2 * channels
    out = []
    request = None
    sent = b""

    def close():
        if request is None:
            return
        if request[:-2] != read:
            out.append(("other", request))
            return
        body = sent[len(request):] if sent.startswith(request) else sent
        # Under load the log may hold more than one reply's bytes under one request (the next
        # request's echo comes back before its own line): the first whole reply counts.
        head = bytes([read[0], read[1], 2 * channels])
        at = next((s for s in range(len(body) - reply_len + 1)
                   if body[s:s + 3] == head and crc_ok(body[s:s + reply_len])), None)
        if not body:
            out.append(("dropped", None))
        elif at is not None:
            frame = body[at:at + reply_len]
            words = [int.from_bytes(frame[3 + 2 * i:5 + 2 * i], "big", signed=True)
                     for i in range(channels)]
            out.append(("good", words))
        else:
            out.append(("corrupt", None))

    with open(traffic_path) as f:
        for line in f:
            parts = line.split(" ", 2)
            if len(parts) < 3:
                continue
            tag, rest = parts[1], parts[2].strip()
            if tag == "RX":
                close()
                request = bytes.fromhex(rest)
                sent = b""
            elif tag == "TX":
                sent += bytes.fromhex(rest)
    close()
    return out


def shown(value):
    return None if value is None else round(value * 10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kv52ctl")
    ap.add_argument("kv52sim")
    ap.add_argument("--transactions", type=int, default=100000)
    ap.add_argument("--corrupt-every", type=int, default=37)
    ap.add_argument("--drop-every", type=int, default=53)
    ap.add_argument("--noise", type=int, default=3)
    ap.add_argument("--split-gap", type=int, default=1)
    ap.add_argument("--baud", type=int, default=115200)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--ch", type=int, default=0, help="watch one channel (default: all 32)")
    a = ap.parse_args()
    first = a.ch - 1 if a.ch else 0
    channels = 1 if a.ch else 32
    read = bytes([1, 3]) + (TEMP_BASE + first).to_bytes(2, "big") + channels.to_bytes(2, "big")
    which = ["--ch", str(a.ch)] if a.ch else ["--all"]

    with tempfile.TemporaryDirectory(prefix="kv52-soak-") as tmp:
        link = os.path.join(tmp, "com")
        traffic = os.path.join(tmp, "traffic.log")
        sim = subprocess.Popen(
            [a.kv52sim, "--link", link, "--baud", str(a.baud), "--seed", str(a.seed),
             "--traffic", traffic, "--noise", str(a.noise), "--echo",
             "--split-gap", str(a.split_gap), "--corrupt-every", str(a.corrupt_every),
             "--drop-every", str(a.drop_every)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            sim.stdout.readline()  # the pty path: the link exists from now on
            start = time.monotonic()
            ctl = subprocess.run(
                [a.kv52ctl, "--port", link, "--baud", str(a.baud), "--retries", "0",
                 "--timeout", "2000", "--json", "watch", "temp", *which, "--interval", "0.01",
                 "--count", str(a.transactions)],
                capture_output=True, text=True)
            elapsed = time.monotonic() - start
        finally:
            sim.terminate()
            sim.wait(timeout=10)
        heard = truth(traffic, read, channels)
        if os.environ.get("SOAK_KEEP"):
            subprocess.run(["cp", traffic, os.environ["SOAK_KEEP"]])

    rows = [json.loads(l)["values"] for l in ctl.stdout.splitlines() if l.startswith("{")]
    errors = [l for l in ctl.stderr.splitlines() if l.startswith("kv52ctl:")]
    # With an echoing adapter a dropped reply leaves the echo alone on the line.
    echo_only = "8 bytes: " + (read + crc16(read)).hex(" ").upper() + ")"
    err_dropped = sum(1 for e in errors if "no reply" in e or e.endswith(echo_only))
    err_bad = len(errors) - err_dropped

    good = [w for kind, w in heard if kind == "good"]
    corrupt = sum(1 for kind, _ in heard if kind == "corrupt")
    dropped = sum(1 for kind, _ in heard if kind == "dropped")
    other = [r for kind, r in heard if kind == "other"]
    wrong = 0
    for i, (row, words) in enumerate(zip(rows, good)):
        values = [shown(row.get("CH%d" % (first + c + 1))) for c in range(channels)]
        if values != words:
            wrong += 1
            if wrong <= 3:
                print("row %d differs: shown %s, sent %s" % (i, values, words))

    print("transactions      %d (requests heard by the simulator: %d)" % (len(rows) + len(errors), len(heard)))
    print("time              %.1f s (%.2f ms per transaction)" % (elapsed, 1000 * elapsed / max(1, len(heard))))
    print("rows shown        %d, good replies sent %d, rows with a wrong value %d" % (len(rows), len(good), wrong))
    print("replies spoilt    %d bad CRC, %d dropped (injected)" % (corrupt, dropped))
    print("failures reported %d bad reply, %d no reply (echo only)" % (err_bad, err_dropped))
    ok = (wrong == 0 and len(rows) == len(good) and err_bad == corrupt and err_dropped == dropped
          and len(rows) + len(errors) == a.transactions == len(heard))
    if other:
        # kv52ctl takes a silence after a multi-register read as the module refusing such reads
        # and reads one register at a time from then on.
        print("other requests    %d (first: %s)" % (len(other), other[0].hex(" ").upper()))
    ok = ok and not other
    print("soak", "passed" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
