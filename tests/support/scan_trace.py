"""`kv52ctl --verbose bus scan` read back from its trace (stderr lines "[YYYY-MM-DD HH:MM:SS.mmm]
TX|RX|ignored|flushed HEX"), for the whole-program tests of a scan through a Modbus TCP gateway:
who was asked how often, what answered, and how long each answer left the line idle before the
next request."""
import datetime
import re

from modbus_crc import crc_ok

_LINE = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\] (TX|RX|ignored|flushed) "
                   r"([0-9A-F ]+)$")


def frames(stderr):
    """Every traced frame: (seconds since the first, tag, bytes)."""
    out = []
    first = None
    for line in stderr.splitlines():
        m = _LINE.match(line.strip())
        if not m:
            continue
        at = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f")
        first = first or at
        out.append(((at - first).total_seconds(), m.group(2), bytes.fromhex(m.group(3))))
    return out


def check_gateway_scan(test, stderr, stations, modules, exception, timeout_s):
    """A scan of `stations` through a gateway with `modules` (station -> readings it answers):
    each silent station asked once and answered by the gateway's `exception` for it, each
    module's readings answered, no frame but requests and answers, and no request later than
    `timeout_s` (the scan's wait) after the answer before it: no wait ran out."""
    traced = frames(stderr)
    test.assertTrue(traced, stderr)
    asked = {}
    for i, (at, tag, frame) in enumerate(traced):
        test.assertIn(tag, ("TX", "RX"), f"{tag} {frame.hex(' ')}")
        if tag == "TX":
            asked[frame[0]] = asked.get(frame[0], 0) + 1
            test.assertTrue(i + 1 < len(traced) and traced[i + 1][1] == "RX",
                            f"request {frame.hex(' ')} got no answer")
            continue
        test.assertTrue(crc_ok(frame), frame.hex(" "))
        if frame[0] not in modules:
            test.assertEqual(frame[1:3], bytes([0x83, exception]), frame.hex(" "))
        if i + 1 < len(traced):
            test.assertLess(traced[i + 1][0] - at, timeout_s,
                            f"a wait ran out after {frame.hex(' ')}")
    test.assertEqual(asked, {s: modules.get(s, 1) for s in stations})
