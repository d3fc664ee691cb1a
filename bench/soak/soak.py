#!/usr/bin/env python3
"""Soak: kv52ctl watches all 32 temperatures of kv52-sim, at the shortest interval, while the
simulator spoils its line on purpose (noise before each reply, an echo of each request, replies
split in two bursts, every N-th reply with a bad CRC, every M-th reply dropped).

The simulator's traffic log is the truth: every request it heard, what it sent back, and a note
for every reply it dropped. kv52ctl's rows and failure messages go to one file in the order it
printed them, every one kept. The soak passes when the n-th thing kv52ctl printed answers the
n-th request the simulator heard, for every n: a row carrying exactly the values of the good
reply sent for that request, a "bad reply" failure where the reply was sent with a bad CRC, a
"no reply" failure where the reply was dropped. The counts of faults injected (as the traffic
log shows them and as the simulator's every-N rules give them) and of failures reported are
printed side by side.

  bench/soak/soak.py KV52CTL KV52SIM [--transactions N] [--corrupt-every N] [--drop-every N]
                     [--keep DIR]
  bench/soak/soak.py --check DIR [--transactions N] [--corrupt-every N] [--drop-every N]

--keep DIR (or SOAK_KEEP=DIR) copies the traffic log and kv52ctl's output there; --check DIR
checks such a pair again without running anything.

On a machine so busy that the simulator does not run for longer than the silence kv52ctl waits
for after the echo, a reply comes late: kv52ctl rightly reports no reply, and the late reply
arrives in the next request's time. Such replies are counted apart ("late replies").

kv52ctl runs without retries, so each spoilt reply is one reported failure, and with a time-out
of 2 s: a dropped reply still ends at the silence after the echo, and a machine busy with other
work does not turn a late reply into a silence.

Prints its figures; exit code 0 when the rules held, 1 otherwise.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from collections import Counter

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
from modbus_crc import crc16, crc_ok  # noqa: E402

TEMP_BASE = 0x0028  # live temperature of CH1; one register per channel
SHOW_AT_MOST = 5  # differences printed in full


def truth(traffic_path, read, channels):
    """Per request heard, in order: ('good', (values)), ('corrupt', None), ('dropped', None),
    ('late', None) for a reply the simulator sent only after the next request had come, or
    ('other', request) for a request that is not the watched read."""
    reply_len = 5 + 2 * channels
    head = bytes([read[0], read[1], 2 * channels])
    request = None
    sent = b""
    dropped = False

    def verdict():
        if request[:-2] != read:
            return ("other", request)
        if dropped:
            return ("dropped", None)
        # What came after the request's echo is its own: a late reply of the request before
        # may stand in front of the echo.
        echo = sent.rfind(request)
        body = sent[echo + len(request):] if echo >= 0 else sent
        if not body:
            # Only the echo before the next request: the simulator did not get to run in time
            # (a busy machine), and its reply comes in the next request's time.
            return ("late", None)
        at = [s for s in range(len(body) - reply_len + 1)
              if body[s:s + 3] == head and crc_ok(body[s:s + reply_len])]
        if not at:
            return ("corrupt", None)
        frame = body[at[-1]:at[-1] + reply_len]
        return ("good", tuple(int.from_bytes(frame[3 + 2 * i:5 + 2 * i], "big", signed=True)
                              for i in range(channels)))

    with open(traffic_path) as f:
        for line in f:
            parts = line.rstrip("\n").split(" ", 2)
            if len(parts) < 3:
                continue
            tag, rest = parts[1], parts[2].strip()
            if tag == "RX":
                if request is not None:
                    yield verdict()
                request, sent, dropped = bytes.fromhex(rest), b"", False
            elif tag == "TX" and request is not None:
                sent += bytes.fromhex(rest)
            elif tag == "--" and rest == "reply dropped" and request is not None:
                dropped = True
    if request is not None:
        yield verdict()


def reported(output_path, read, first, channels):
    """Per transaction kv52ctl finished, in the order it printed them: ('row', (values)),
    ('no reply', text) or ('bad reply', text)."""
    # With an echoing adapter a dropped reply leaves the echo alone on the line.
    echo_only = "8 bytes: " + (read + crc16(read)).hex(" ").upper() + ")"
    names = ["CH%d" % (first + c + 1) for c in range(channels)]
    with open(output_path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("{"):
                values = json.loads(line)["values"]
                yield ("row", tuple(None if values.get(n) is None else round(values[n] * 10)
                                    for n in names))
            elif line.startswith("kv52ctl:"):
                no_reply = "no reply" in line or line.endswith(echo_only)
                yield ("no reply" if no_reply else "bad reply", line)
            elif line:
                yield ("unexpected", line)


# What kv52ctl may print for each kind of request the simulator heard. Of a late reply it may
# have seen nothing or a first part before the silence ended its wait.
ANSWER = {"good": {"row"}, "corrupt": {"bad reply"}, "dropped": {"no reply"},
          "late": {"no reply", "bad reply"}}


def injected_by_rule(replies, corrupt_every, drop_every):
    """The simulator's every-N rules over its count of replies: (bad CRC, dropped). A reply due
    for both is dropped."""
    dropped = replies // drop_every
    both = replies // (corrupt_every * drop_every // gcd(corrupt_every, drop_every))
    return replies // corrupt_every - both, dropped


def gcd(a, b):
    while b:
        a, b = b, a % b
    return a


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kv52ctl", nargs="?")
    ap.add_argument("kv52sim", nargs="?")
    ap.add_argument("--transactions", type=int, default=100000)
    ap.add_argument("--corrupt-every", type=int, default=37)
    ap.add_argument("--drop-every", type=int, default=53)
    ap.add_argument("--noise", type=int, default=3)
    ap.add_argument("--split-gap", type=int, default=1)
    ap.add_argument("--baud", type=int, default=115200)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--ch", type=int, default=0, help="watch one channel (default: all 32)")
    ap.add_argument("--keep", default=os.environ.get("SOAK_KEEP"),
                    help="copy the traffic log and kv52ctl's output into this folder")
    ap.add_argument("--check", metavar="DIR",
                    help="no run: check a traffic.log and kv52ctl.out kept with --keep")
    a = ap.parse_args()
    first = a.ch - 1 if a.ch else 0
    channels = 1 if a.ch else 32
    read = bytes([1, 3]) + (TEMP_BASE + first).to_bytes(2, "big") + channels.to_bytes(2, "big")
    which = ["--ch", str(a.ch)] if a.ch else ["--all"]
    if a.check:
        return check(a, read, first, channels, os.path.join(a.check, "traffic.log"),
                     os.path.join(a.check, "kv52ctl.out"), None, None)
    if not a.kv52sim:
        ap.error("KV52CTL and KV52SIM are needed, unless --check DIR")

    with tempfile.TemporaryDirectory(prefix="kv52-soak-") as tmp:
        link = os.path.join(tmp, "com")
        traffic = os.path.join(tmp, "traffic.log")
        output = os.path.join(tmp, "kv52ctl.out")
        sim = subprocess.Popen(
            [a.kv52sim, "--link", link, "--baud", str(a.baud), "--seed", str(a.seed),
             "--traffic", traffic, "--noise", str(a.noise), "--echo",
             "--split-gap", str(a.split_gap), "--corrupt-every", str(a.corrupt_every),
             "--drop-every", str(a.drop_every)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            sim.stdout.readline()  # the pty path: the link exists from now on
            start = time.monotonic()
            # Rows (stdout) and failures (stderr) into one file: kv52ctl flushes each line, so
            # the file keeps the order of the transactions.
            with open(output, "w") as out:
                ctl = subprocess.run(
                    [a.kv52ctl, "--port", link, "--baud", str(a.baud), "--retries", "0",
                     "--timeout", "2000", "--json", "watch", "temp", *which, "--interval",
                     "0.01", "--count", str(a.transactions)],
                    stdout=out, stderr=subprocess.STDOUT)
            elapsed = time.monotonic() - start
        finally:
            sim.terminate()
            sim.wait(timeout=10)
        if a.keep:
            os.makedirs(a.keep, exist_ok=True)
            shutil.copy(traffic, a.keep)
            shutil.copy(output, a.keep)

        return check(a, read, first, channels, traffic, output, elapsed, ctl.returncode)


def check(a, read, first, channels, traffic, output, elapsed, code):
    """Holds kv52ctl's output against the traffic log, prints the figures; 0 when the rules
    held, 1 otherwise."""
    heard = Counter()
    answered = Counter()
    pairs = Counter()
    differences = []
    other = None
    transactions = 0
    requests = 0
    sent = truth(traffic, read, channels)
    shown = reported(output, read, first, channels)
    while True:
        want = next(sent, None)
        got = next(shown, None)
        if want is None and got is None:
            break
        if want is not None:
            requests += 1
            heard[want[0]] += 1
            if want[0] == "other" and other is None:
                other = want[1]
        if got is not None:
            transactions += 1
            answered[got[0]] += 1
        kind = want[0] if want else "nothing heard"
        answer = got[0] if got else "nothing printed"
        same = (want is not None and got is not None and answer in ANSWER.get(kind, ()) and
                (kind != "good" or want[1] == got[1]))
        pairs["right" if same else "wrong"] += 1
        if not same and len(differences) < SHOW_AT_MOST:
            differences.append("transaction %d: the simulator %s, kv52ctl printed %s" % (
                max(requests, transactions),
                "sent " + str(list(want[1])) if kind == "good" else "heard " + kind,
                "a row " + str(list(got[1])) if answer == "row" else
                answer + (": " + got[1] if got and answer != "nothing printed" else "")))

    replies = heard["good"] + heard["corrupt"] + heard["dropped"] + heard["late"]
    rule_bad, rule_dropped = injected_by_rule(replies, a.corrupt_every, a.drop_every)
    print("transactions      %d printed by kv52ctl%s, %d requests heard by the simulator"
          % (transactions, "" if code is None else " (exit %d)" % code, requests))
    if elapsed is not None:
        print("time              %.1f s (%.2f ms per transaction)"
              % (elapsed, 1000 * elapsed / max(1, requests)))
    print("rows              %d shown, %d good replies sent, each compared with its own reply"
          % (answered["row"], heard["good"]))
    print("%-17s %10s %10s %10s" % ("faults", "rule", "sent", "reported"))
    print("%-17s %10d %10d %10d" % ("bad CRC", rule_bad, heard["corrupt"], answered["bad reply"]))
    print("%-17s %10d %10d %10d" % ("dropped", rule_dropped, heard["dropped"],
                                    answered["no reply"]))
    if heard["late"]:
        # The simulator's process did not run between the echo and the silence kv52ctl waits
        # for (a busy machine): kv52ctl rightly saw no reply, and the late one came in the next
        # request's time, where kv52ctl must not take it for the next request's own.
        print("late replies      %d sent only after kv52ctl's next request (the simulator "
              "did not get to run in time)" % heard["late"])
    print("answers           %d right, %d wrong (a row with a wrong value, a failure that does "
          "not match the fault, or one missing or made up)" % (pairs["right"], pairs["wrong"]))
    for d in differences:
        print("  " + d)
    if other is not None:
        # kv52ctl takes a silence after a multi-register read as the module refusing such reads
        # and reads one register at a time from then on.
        print("other requests    %d (first: %s)" % (heard["other"], other.hex(" ").upper()))
    if answered["unexpected"]:
        print("other output      %d lines kv52ctl printed that are neither row nor failure"
              % answered["unexpected"])
    # A late reply may have been one of the spoilt ones: the rule's counts hold without them.
    by_rule = (heard["corrupt"], heard["dropped"]) == (rule_bad, rule_dropped)
    ok = (pairs["wrong"] == 0 and transactions == requests == a.transactions
          and (by_rule or heard["late"] > 0) and not answered["unexpected"]
          and heard["other"] == 0)
    print("soak", "passed" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
