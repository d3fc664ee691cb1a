#!/usr/bin/python3
"""Whole-program tests of `kv52ctl bus scan` and `kv52ctl commission` over pseudo-terminals:
kv52-sim as a bus of modules (the test switches modules on through its control pipe, as the
user would), and pymodbus's own slaves at several stations. Station ranges stay small where the
full 1-247 is not the point. Every helper process is started and stopped by its process id.

Usage: bus_program_test.py KV52CTL KV52_SIM [unittest arguments, e.g. a class name]
"""
import json
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from kv52_proc import PathProcess, poll_until, read_text  # noqa: E402

CTL = None
SIM = None
SLAVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pymodbus_slave.py")
RUN_TIMEOUT_S = 120.0
# A fixed wait where the point is not the scan's speed: the machine may be busy. The auto wait
# is what the scans of the whole range (and the virtual-time tests) use.
WAIT = ["--timeout", "120"]


def ctl(*args):
    """Runs kv52ctl to its end: (exit code, stdout, stderr)."""
    env = dict(os.environ)
    env.pop("KV52_PORTS", None)
    p = subprocess.run([CTL, *args], capture_output=True, timeout=RUN_TIMEOUT_S, env=env)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def rows(out):
    """Text table lines after the header, as (station, baud, id) tuples."""
    lines = out.splitlines()
    assert lines[0] == "station\tbaud\tid\tmodule-temp", out
    return [tuple(line.split("\t")[:3]) for line in lines[1:]]


class Started:
    """kv52ctl running in the background; its stderr read as it comes."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([CTL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.err = b""

    def wait_for(self, text, timeout_s=30.0):
        deadline = time.monotonic() + timeout_s
        while text.encode() not in self.err:
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                raise AssertionError(f"kv52ctl did not say {text!r}: {self.err.decode()}")
            if select.select([self.proc.stderr], [], [], left)[0]:
                self.err += os.read(self.proc.stderr.fileno(), 4096)

    def finish(self):
        out, err = self.proc.communicate(timeout=RUN_TIMEOUT_S)
        return self.proc.returncode, out.decode(), (self.err + err).decode()

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.communicate(timeout=30)


class BusTestCase(unittest.TestCase):
    def tmp(self, name):
        d = tempfile.mkdtemp(prefix="kv52-bus-test-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", d], check=False))
        return os.path.join(d, name)

    def start_bus(self, *modules, traffic=None, faults=()):
        self.control = self.tmp("control")
        self.state = self.tmp("state.json")
        args = [SIM, "--seed", "31", "--control", self.control, "--state", self.state, *faults]
        if traffic:
            args += ["--traffic", traffic]
        for m in modules:
            args += ["--module", m]
        sim = PathProcess(args, "kv52-sim")
        self.addCleanup(sim.stop)
        return sim

    def modules(self):
        return json.loads(read_text(self.state))["modules"]

    def power(self, line):
        with open(self.control, "w") as f:
            f.write(line + "\n")

    def started(self, *args):
        s = Started(*args)
        self.addCleanup(s.stop)
        return s


class BusScan(BusTestCase):
    def test_scans_over_a_table_of_buses(self):
        cases = [
            ("none", [], [*WAIT, "--bauds", "115200", "--stations", "1-30"], 4, []),
            ("one at 247", ["station=247,baud=115200"], ["--bauds", "115200"], 0,
             [("247", "115200")]),
            ("five at mixed rates",
             ["station=3", "station=12,baud=19200", "station=20,baud=115200,stop=2",
              "station=7,baud=38400", "station=30,baud=57600"],
             [*WAIT, "--stations", "1-30"], 0,
             [("3", "9600"), ("12", "19200"), ("7", "38400"), ("30", "57600"), ("20", "115200")]),
            ("two sharing a station", ["station=5", "station=5", "station=9"],
             [*WAIT, "--bauds", "9600", "--stations", "1-12"], 0,
             [("5", "9600", "collision"), ("9", "9600")]),
        ]
        for name, modules, args, code, expected in cases:
            with self.subTest(name):
                sim = self.start_bus(*(modules or ["station=1"]))
                if not modules:
                    self.power("power-off 1")
                    poll_until(lambda: not self.modules()[0]["powered"])
                got_code, out, err = ctl("--port", sim.path, "bus", "scan", *args)
                self.assertEqual(got_code, code, err)
                got = [r[:2] + (("collision",) if r[2] == "collision" else ()) for r in rows(out)]
                self.assertEqual(got, expected, err)
                if name == "two sharing a station":
                    self.assertIn("station 5 at 9600 8N1: replies fail the CRC or disagree", err)
                if name == "five at mixed rates":
                    # The IDs are the modules' own, as the state file has them.
                    ids = {m["active"]["station"]: m["registers"]["0x0021"] for m in self.modules()}
                    for station, _, ident in rows(out):
                        self.assertEqual(int(ident), ids[int(station)])
                sim.stop()

    def test_a_request_after_another_modules_answer_leaves_the_line_quiet_first(self):
        # Modules at neighbouring stations: each request after an answer goes to another
        # module, which tells it from that answer only by 3.5 characters of quiet between them.
        traffic = self.tmp("traffic.log")
        sim = self.start_bus("station=3", "station=4", "station=5", "station=6,baud=115200",
                             "station=7,baud=115200", traffic=traffic)
        code, out, err = ctl("--port", sim.path, "bus", "scan", "--bauds", "9600,115200",
                             "--stop", "1", "--stations", "1-8")
        self.assertEqual(code, 0, err)
        self.assertEqual([r[:2] for r in rows(out)],
                         [("3", "9600"), ("4", "9600"), ("5", "9600"), ("6", "115200"),
                          ("7", "115200")])
        self.assertNotIn("less than 3.5 characters", read_text(traffic))

    def test_on_a_line_with_parity_the_quiet_is_of_its_longer_characters(self):
        # A character is 11 bits at 8E1 and 12 at 8E2: 3.5 of them last longer than at 8N1.
        for stop in ("1", "2"):
            with self.subTest(line="9600 8E" + stop):
                traffic = self.tmp("traffic-8E%s.log" % stop)
                sim = self.start_bus(*("station=%d,parity=even,stop=%s" % (n, stop)
                                       for n in (3, 4, 5)), traffic=traffic)
                code, out, err = ctl("--port", sim.path, "--parity", "even", "bus", "scan",
                                     "--bauds", "9600", "--stop", stop, "--stations", "1-8")
                self.assertEqual(code, 0, err)
                self.assertEqual([r[:2] for r in rows(out)],
                                 [("3", "9600"), ("4", "9600"), ("5", "9600")])
                sim.stop()
                log = read_text(traffic).splitlines()
                soon = [i for i, l in enumerate(log) if "less than 3.5 characters" in l]
                self.assertFalse(soon, "\n".join(log[max(0, soon[0] - 8):soon[0] + 2])
                                 if soon else "")

    def test_a_line_that_echoes_is_scanned_like_one_that_does_not(self):
        # An adapter that echoes puts every request back on the line before any answer: the
        # echo is no answer, so a silent station is asked once, as on a line without echo.
        traffic = self.tmp("traffic.log")
        sim = self.start_bus("station=3", "station=9", traffic=traffic, faults=("--echo",))
        code, out, err = ctl("--port", sim.path, "bus", "scan", "--bauds", "9600", "--stop", "1",
                             "--stations", "1-12")
        self.assertEqual(code, 0, err)
        self.assertEqual([r[:2] for r in rows(out)], [("3", "9600"), ("9", "9600")])
        self.assertNotIn("replies fail the CRC", err)
        # Taken as an answer, the echo had each silent station asked five times in a row. A
        # station is asked again only when the sweep steps back for an answer that came late
        # (a slow machine), and then the next station is asked between.
        asked = []
        for line in read_text(traffic).splitlines():
            words = line.split()
            if words[1:3] == ["M1", "RX"] and words[4:7] == ["03", "00", "1E"]:
                asked.append(int(words[3], 16))
        self.assertEqual(set(asked), set(range(0, 13)), err)
        self.assertFalse([a for a, b in zip(asked, asked[1:]) if a == b and a != 0], asked)

    def test_json_lists_the_modules(self):
        sim = self.start_bus("station=2,baud=57600", "station=6,baud=57600,parity=even")
        code, out, err = ctl("--port", sim.path, "--json", "bus", "scan", *WAIT, "--bauds",
                             "57600", "--stations", "1-8")
        self.assertEqual(code, 0, err)
        doc = json.loads(out)
        self.assertTrue(doc["complete"])
        self.assertEqual([(m["station"], m["baud"], m["parity"], m["collision"])
                          for m in doc["modules"]],
                         [(2, 57600, "NONE", False), (6, 57600, "EVEN", False)])

    def test_ctrl_c_prints_what_was_found_so_far(self):
        sim = self.start_bus("station=3", "station=200")
        # kv52ctl shows its progress on a terminal: stderr is one. Ctrl-C once station 3 is
        # found; 196 requests at 9600 bit/s (2.4 s on the wire alone) before station 200.
        terminal, side = pty.openpty()
        scan = subprocess.Popen([CTL, "--port", sim.path, "--json", "bus", "scan", "--bauds",
                                 "9600"], stdout=subprocess.PIPE, stderr=side)
        os.close(side)
        self.addCleanup(os.close, terminal)
        self.addCleanup(lambda: scan.poll() is None and (scan.kill(), scan.wait()))
        shown = b""
        while b"1 found" not in shown:
            if not select.select([terminal], [], [], RUN_TIMEOUT_S)[0]:
                self.fail(f"no progress line: {shown!r}")
            shown += os.read(terminal, 4096)
        os.kill(scan.pid, signal.SIGINT)
        out = scan.communicate(timeout=RUN_TIMEOUT_S)[0].decode()
        code = scan.returncode
        while True:  # the rest of what it said, up to its end
            try:
                more = os.read(terminal, 4096)
            except OSError:  # the other side is closed
                break
            if not more:
                break
            shown += more
        err = shown.decode()
        self.assertEqual(code, 0, err)
        doc = json.loads(out)
        self.assertFalse(doc["complete"])
        self.assertEqual([m["station"] for m in doc["modules"] if not m["collision"]], [3])
        self.assertIn("interrupted at 9600 8N1, station", err)


class Commission(BusTestCase):
    def test_a_module_at_unknown_settings_switched_on_while_kv52ctl_waits(self):
        sim = self.start_bus("station=9,baud=38400,stop=2")
        self.power("power-off 1")
        poll_until(lambda: not self.modules()[0]["powered"])
        run = self.started("--port", sim.path, "commission", "--station", "12", "--baud", "19200",
                           "--parity", "even", "--wait", "20")
        run.wait_for("switch the module on now")
        self.power("power-on 1")
        code, out, err = run.finish()
        self.assertEqual(code, 0, err)
        # On a busy machine the simulator may read a request only after the line has moved on
        # (a pty has one setting at a time), or the tool may reach 38400 8N2 only after the 2 s
        # window (the module then refuses the reset and is set directly): the end is the same.
        self.assertTrue("the module took the communication reset at " in err or
                        "(its 2 s window has passed)" in err, err)
        station, baud, parity, stop, _ = out.strip().split("\t")
        self.assertEqual((station, baud, parity, stop), ("12", "19200", "EVEN", "1.0"))
        self.assertEqual(self.modules()[0]["active"],
                         {"station": 12, "baud": 19200, "parity": "even", "stop_bits": "1.0"})
        code, out, err = ctl("--port", sim.path, "--parity", "even", "bus", "scan", *WAIT,
                             "--bauds", "19200", "--stations", "10-14")
        self.assertEqual((code, [r[:2] for r in rows(out)]), (0, [("12", "19200")]), err)

    def test_a_module_that_answers_is_set_directly(self):
        sim = self.start_bus("station=4,baud=57600")
        code, out, err = ctl("--port", sim.path, "commission", "--station", "20", "--stop", "2")
        self.assertEqual(code, 0, err)
        self.assertIn("the module answers at 57600 8N1, station 4", err)
        self.assertEqual(self.modules()[0]["active"],
                         {"station": 20, "baud": 9600, "parity": "none", "stop_bits": "2.0"})

    def test_a_station_that_answers_is_refused(self):
        sim = self.start_bus("station=5", "station=1")
        self.power("power-off 2")
        poll_until(lambda: not self.modules()[1]["powered"])
        code, _, err = ctl("--port", sim.path, "commission", "--station", "5")
        self.assertEqual(code, 1, err)
        self.assertIn("station 5 already answers at 9600 8N1", err)
        self.assertEqual(self.modules()[0]["restarts"], 0)

    def test_no_module_within_the_wait(self):
        sim = self.start_bus("station=1")
        self.power("power-off 1")
        poll_until(lambda: not self.modules()[0]["powered"])
        code, _, err = ctl("--port", sim.path, "commission", "--station", "3", "--wait", "2")
        self.assertEqual(code, 4, err)
        self.assertIn("no module appeared within 2 s", err)


class AgainstPymodbus(BusTestCase):
    """pymodbus's own slaves at several stations on one line (they do not answer address 0)."""

    def setUp(self):
        self.slave = PathProcess(["/usr/bin/python3", SLAVE, self.tmp("pymodbus-pty"),
                                  "--station", "2", "--station", "9"], "pymodbus slave")
        self.addCleanup(self.slave.stop)

    def test_scan_finds_both_slaves(self):
        code, out, err = ctl("--port", self.slave.path, "bus", "scan", *WAIT, "--bauds", "9600",
                             "--stations", "1-12")
        self.assertEqual(code, 0, err)
        self.assertEqual(rows(out), [("2", "9600", "4242"), ("9", "9600", "4243")])

    def test_commission_refuses_a_taken_station(self):
        code, _, err = ctl("--port", self.slave.path, "commission", "--station", "9")
        self.assertEqual(code, 1, err)
        self.assertIn("station 9 already answers at 9600 8N1 (ID 4243)", err)


class CommissionOneModule(BusTestCase):
    """Commissioning is for the one new module: a line where more answer is refused untouched;
    the module is known by its module-wide block alone."""

    def test_two_modules_in_service_are_left_alone(self):
        sim = self.start_bus("station=3", "station=47,baud=19200")
        code, out, err = ctl("--port", sim.path, "commission", "--station", "7")
        self.assertEqual(code, 1, err)
        self.assertEqual(out, "")
        self.assertIn("more than one module answers: station 3 at 9600 8N1 (ID ", err)
        self.assertIn("; station 47 at 19200 8N1 (ID ", err)
        self.assertIn("nothing was changed", err)
        self.assertIn("leave only the new one on", err)
        self.assertNotIn("the module answers at", err)
        modules = self.modules()
        self.assertEqual([m["active"]["station"] for m in modules], [3, 47])
        self.assertEqual([m["restarts"] for m in modules], [0, 0])

    def test_a_module_with_other_words_at_its_first_registers_is_found(self):
        slave = PathProcess(["/usr/bin/python3", SLAVE, self.tmp("pymodbus-pty"), "--station", "2",
                             "--as-module"], "pymodbus slave")
        self.addCleanup(slave.stop)
        code, out, err = ctl("--port", slave.path, "commission", "--station", "7", *WAIT)
        self.assertEqual(code, 0, err)
        # A pty carries no rate: the slave answers at every one, the first is taken.
        self.assertRegex(err, r"the module answers at \d+ 8N1, station 2\n")
        self.assertNotIn("switch the module on", err)
        self.assertEqual(out.split("\t")[:2], ["7", "9600"])
        code, out, err = ctl("--port", slave.path, "--station", "7", "get", "id")
        self.assertEqual((code, out), (0, "4242\n"), err)


if __name__ == "__main__":
    CTL, SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
