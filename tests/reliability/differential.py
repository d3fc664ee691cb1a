#!/usr/bin/python3
"""The simulator's module model against pymodbus's own slave holding the same registers.

Random request frames, valid and invalid (any function code, address, quantity, byte count,
station, frame length, CRC), go to a fresh module (kv52_model_replies) and to pymodbus's request
decoding and execution on a sparse register block with exactly the module's registers. Each
pair of answers is either the same (the same reply or the same silence) or differs in one of
the ways listed in DIFFERENCES, on purpose; any other difference fails the check.

  differential.py MODEL_REPLIES [--requests N] [--seed S]
"""
import argparse
import collections
import logging
import os
import random
import subprocess
import sys
import types

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from modbus_crc import crc16  # noqa: E402

try:
    import serial_asyncio  # noqa: F401
except ImportError:  # pymodbus 3.0 imports it at load time; nothing here uses a serial line
    sys.modules["serial_asyncio"] = types.ModuleType("serial_asyncio")

from pymodbus.datastore import ModbusServerContext, ModbusSlaveContext, ModbusSparseDataBlock  # noqa: E402
from pymodbus.factory import ServerDecoder  # noqa: E402

STATION = 1
logging.getLogger("pymodbus").setLevel(logging.CRITICAL)

# Where the module answers otherwise than a plain Modbus slave, and why.
DIFFERENCES = {
    "address 0": "the module takes a request to address 0 as its own and answers it (the "
                 "window's station field starts at 0 and its search probes address 0); a plain "
                 "slave treats 0 as a broadcast and stays silent",
    "function": "the module has holding registers only: 0x03, 0x06 and 0x10; any other function "
                "gets exception 01, where pymodbus also serves coils, inputs and its other "
                "functions",
    "frame length": "a frame whose length does not match its function code gets exception 03 "
                    "from the module; pymodbus's decoder reads the fields it needs and ignores "
                    "the rest, or fails on a frame cut short (on a line its framer would wait "
                    "for the missing bytes or cut the frame and drop it)",
    "longer than 256 bytes": "no RTU frame is longer than 256 bytes: the module does not answer "
                             "one (a real module's receive buffer ends there); pymodbus answers "
                             "what its decoder makes of it",
    "write refused": "the module refuses writes to read-only registers (exception 02) and "
                     "values outside a register's range (exception 03, e.g. a sensor code not in "
                     "the table, a station of 0, a command register with another value); "
                     "pymodbus's store takes any value anywhere it has a register",
    "pymodbus cannot decode": "pymodbus's decoder fails on a 0x10 frame whose byte count "
                              "promises more data than it carries; the module answers 03",
}


def request_length(fc, frame):
    """The length a frame of this function code has (None: the function does not say)."""
    if fc in (1, 2, 3, 4, 5, 6, 8):
        return 8
    if fc in (0x0F, 0x10):
        return 9 + frame[6] if len(frame) > 6 else None
    return None


def random_request(rng, mapped):
    station = rng.choice([STATION] * 8 + [0, 2, rng.randrange(256)])
    fc = rng.choice([3] * 5 + [6] * 4 + [0x10] * 4 + [rng.randrange(1, 128), 0x83, 4, 1, 0x17])
    start = rng.choice([rng.choice(mapped), rng.choice(mapped) + rng.randrange(-2, 3),
                        rng.randrange(0x10000), 0, 0xFFFF])
    start &= 0xFFFF
    count = rng.choice([1, 1, 2, 32, rng.randrange(1, 126), 0, 125, 126, 123, 124, rng.randrange(0x10000)])
    body = bytes([station, fc])
    if fc == 6:
        value = rng.choice([rng.randrange(0x10000), 0, 1, 31, 0x55AA, 0xA55A, rng.randrange(64)])
        body += start.to_bytes(2, "big") + value.to_bytes(2, "big")
    elif fc == 0x10:
        n = count if count <= 130 else rng.randrange(1, 10)
        values = [rng.choice([0, 1, 30, 31, 3950, rng.randrange(0x10000)]) for _ in range(n)]
        byte_count = rng.choice([2 * n] * 6 + [2 * n + 2, max(0, 2 * n - 2), rng.randrange(256)]) & 0xFF
        body += start.to_bytes(2, "big") + count.to_bytes(2, "big") + bytes([byte_count])
        body += b"".join(v.to_bytes(2, "big") for v in values)
    else:
        body += start.to_bytes(2, "big") + count.to_bytes(2, "big")
    shape = rng.random()
    if shape < 0.04:
        body = body[:rng.randrange(2, len(body))]  # cut short
    elif shape < 0.08:
        body += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 4)))  # too long
    frame = body + crc16(body)
    if rng.random() < 0.03:
        frame = frame[:-1] + bytes([frame[-1] ^ 0x01])
    return frame


class Pymodbus:
    def __init__(self, registers):
        self.registers = registers
        self.decoder = ServerDecoder()
        self.context = None

    def answer(self, frame):
        """pymodbus's reply to one whole frame, or None for silence; 'undecodable' when its
        decoder fails."""
        if len(frame) < 4 or crc16(frame[:-2]) != frame[-2:]:
            return None
        station = frame[0]
        if station != STATION:
            return None  # another slave, or a broadcast nobody answers
        # Every request meets the registers as they were at the start, as on the module's side.
        # Reads share one untouched store; each write gets a store of its own.
        if self.context is None or frame[1] in (6, 0x10):
            store = ModbusSlaveContext(hr=ModbusSparseDataBlock(dict(self.registers)), zero_mode=True)
            context = ModbusServerContext(slaves={STATION: store}, single=False)
            if frame[1] not in (6, 0x10):
                self.context = context
        else:
            context = self.context
        try:
            request = self.decoder.decode(frame[1:-2])
            if request is None:
                return "undecodable"
            response = request.execute(context[station])
            pdu = bytes([response.function_code]) + response.encode()
        except Exception:  # noqa: BLE001 - any failure of its decoder counts the same
            return "undecodable"
        return bytes([station]) + pdu + crc16(bytes([station]) + pdu)


def explain(frame, ours, theirs):
    """The listed difference this pair of answers falls under, or None."""
    fc = frame[1]
    if frame[0] == 0 and theirs is None and ours is not None:
        return "address 0"
    if len(frame) > 256 and ours is None:
        return "longer than 256 bytes"
    if fc not in (3, 6, 0x10) and ours is not None and ours[1] == fc | 0x80 and ours[2] == 1:
        return "function"
    if ours is not None and len(ours) == 5 and ours[2] == 3 and request_length(fc, frame) != len(frame):
        return "frame length"
    if theirs == "undecodable":
        return "pymodbus cannot decode" if fc == 0x10 else None
    if fc in (6, 0x10) and ours is not None and len(ours) == 5 and ours[2] in (2, 3) and \
            theirs is not None and theirs[1] == fc:
        return "write refused"
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model_replies")
    ap.add_argument("--requests", type=int, default=20000)
    ap.add_argument("--seed", type=int, default=14)
    a = ap.parse_args()
    rng = random.Random(a.seed)

    frames = None
    proc = subprocess.Popen([a.model_replies], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    # The register list comes first; the requests are drawn around the mapped addresses.
    header = proc.stdout.readline().split()
    registers = {int(k): int(v) for k, v in (p.split("=") for p in header)}
    mapped = sorted(registers)
    frames = [random_request(rng, mapped) for _ in range(a.requests)]
    out, _ = proc.communicate("".join(f.hex(" ").upper() + "\n" for f in frames))
    ours_all = [None if l == "-" else bytes.fromhex(l) for l in out.splitlines()]
    if len(ours_all) != len(frames):
        sys.exit("model_replies answered %d of %d requests" % (len(ours_all), len(frames)))

    slave = Pymodbus(registers)
    same = 0
    counts = collections.Counter()
    examples = {}
    unexplained = []
    for frame, ours in zip(frames, ours_all):
        theirs = slave.answer(frame)
        if ours == theirs:
            same += 1
            continue
        why = explain(frame, ours, theirs)
        if why is None:
            unexplained.append((frame, ours, theirs))
        else:
            counts[why] += 1
            examples.setdefault(why, (frame, ours, theirs))

    def show(b):
        return "silence" if b is None else b if isinstance(b, str) else b.hex(" ").upper()

    print("requests %d: same answer %d, listed differences %d, unexplained %d"
          % (len(frames), same, sum(counts.values()), len(unexplained)))
    for why, n in counts.most_common():
        frame, ours, theirs = examples[why]
        print("  %-24s %6d  e.g. %s -> module %s, pymodbus %s" % (why, n, show(frame), show(ours), show(theirs)))
        print("  %-24s         %s" % ("", DIFFERENCES[why]))
    for frame, ours, theirs in unexplained[:10]:
        print("UNEXPLAINED %s -> module %s, pymodbus %s" % (show(frame), show(ours), show(theirs)))
    return 1 if unexplained else 0


if __name__ == "__main__":
    sys.exit(main())
