#!/usr/bin/python3
"""Whole-program tests of kv52ctl over pseudo-terminals: against kv52-sim, against an
independent pymodbus slave holding the same register map, and the error paths with their exit
codes. Every helper process is started by process id and stopped by that id.

Usage: kv52ctl_program_test.py KV52CTL KV52_SIM [unittest arguments, e.g. a class name]
"""
import csv
import io
import json
import os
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

START_TIMEOUT_S = 30.0
RUN_TIMEOUT_S = 120.0
# Generous: the machine may be busy. Only tests that expect silence wait less.
LINE = ["--timeout", "2000"]
SILENT = ["--timeout", "300", "--retries", "0"]

# name -> register of channel index i (None for module-wide values)
CHANNEL_REG = {
    "temp": lambda i: 0x0028 + i,
    "offset": lambda i: 0x01F4 + i,
    "k": lambda i: 0x0604 + i,
    "b": lambda i: 0x05F0 + i if i < 16 else 0x061C + i,
    "resistance": lambda i: 0x0668 + i,
    "type": lambda i: 0x00DC + i,
    "enable": lambda i: 0x0258 + i,
}
MODULE_REG = {"station": 0x001E, "baud": 0x001F, "module-temp": 0x0020, "id": 0x0021,
              "stop": 0x0022, "parity": 0x0023}
LIVE = {"temp", "resistance", "module-temp"}


class Helper(PathProcess):
    def __init__(self, argv):
        super().__init__(argv, "helper")


def ctl(*args, env=None):
    """Runs kv52ctl to its end: (exit code, stdout, stderr)."""
    full_env = dict(os.environ)
    full_env.pop("KV52_PORTS", None)
    full_env.update(env or {})
    p = subprocess.run([CTL, *args], capture_output=True, timeout=RUN_TIMEOUT_S, env=full_env)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class ProgramTestCase(unittest.TestCase):
    def start(self, argv):
        h = Helper(argv)
        self.addCleanup(h.stop)
        return h

    def start_sim(self, *args):
        return self.start([SIM, "--seed", "11", *args])

    def tmp(self, name):
        d = tempfile.mkdtemp(prefix="kv52ctl-test-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", d], check=False))
        return os.path.join(d, name)

    def ok(self, *args, env=None):
        code, out, err = ctl(*args, env=env)
        self.assertEqual(code, 0, f"kv52ctl {' '.join(args)}: {err}")
        return out


class AgainstSimulator(ProgramTestCase):
    def setUp(self):
        self.state = self.tmp("state.json")
        self.sim = self.start_sim("--state", self.state, "--sensor-error", "7")
        self.port = ["--port", self.sim.path, *LINE]

    def test_dump_matches_the_state_file(self):
        rows = list(csv.DictReader(io.StringIO(self.ok(*self.port, "dump", "--csv"))))
        registers = json.loads(read_text(self.state))["registers"]
        self.assertEqual(len(rows), 6 + 7 * 32)
        for row in rows:
            name, ch = row["name"], row["ch"]
            reg = CHANNEL_REG[name](int(ch) - 1) if ch else MODULE_REG[name]
            expected = registers[f"0x{reg:04X}"]
            with self.subTest(name=name, ch=ch):
                raw = int(row["raw"])
                if name in LIVE and raw != 0xF800:
                    # live values move between the snapshot and the reading
                    delta = (raw - expected + 0x8000) % 0x10000 - 0x8000
                    self.assertLessEqual(abs(delta), 60)
                else:
                    self.assertEqual(raw, expected)
        # A sensor error: an empty cell, as the overview's log has it.
        self.assertIn({"name": "temp", "ch": "7", "value": "", "raw": "63488"}, rows)

        dump = json.loads(self.ok(*self.port, "--json", "dump"))
        self.assertEqual(dump["module"]["baud"], 9600)
        self.assertIsNone(dump["channels"][6]["temp"])
        self.assertEqual(dump["channels"][6]["temp_error"], "sensor error")
        self.assertNotIn("temp_error", dump["channels"][5])
        # Text in English; JSON no value, the reason beside it.
        self.assertRegex(self.ok(*self.port, "dump"), r"(?m)^7\terror\t")
        self.assertEqual(self.ok(*self.port, "get", "temp", "--ch", "7"), "error\n")
        self.assertIn("CH7\terror\n", self.ok(*self.port, "get", "temp", "--all"))
        got = json.loads(self.ok(*self.port, "--json", "get", "temp", "--ch", "7"))
        self.assertEqual((got["value"], got["value_error"], got["raw"]),
                         (None, "sensor error", 63488))
        self.assertEqual(len(dump["channels"]), 32)

    def test_set_then_get_every_writable_value(self):
        cases = [
            ("offset", ["--ch", "3"], "-1.5", "-1.5"),
            ("offset", ["--ch", "32"], "12.7", "12.7"),
            ("k", ["--ch", "5"], "3950", "3950"),
            ("k", ["--ch", "32"], "65535", "65535"),
            ("b", ["--ch", "1"], "3435", "3435"),
            ("b", ["--ch", "17"], "4100", "4100"),
            ("type", ["--ch", "2"], "NTC", "NTC"),
            ("type", ["--ch", "2"], "pt1000", "PT1000"),
            ("enable", ["--ch", "4"], "off", "off"),
            ("enable", ["--ch", "4"], "on", "on"),
            ("station", [], "17", "17"),
            ("baud", [], "19200", "19200"),
            ("parity", [], "even", "EVEN"),
            ("stop", [], "2", "2.0"),
        ]
        for name, ch, value, shown in cases:
            with self.subTest(name=name, value=value):
                self.assertEqual(self.ok(*self.port, "set", name, value, *ch), "ok\n")
                self.assertEqual(self.ok(*self.port, "get", name, *ch), shown + "\n")

    def test_all_channel_writes(self):
        cases = [("type", "RES", "RES"), ("enable", "off", "off"), ("k", "1234", "1234"),
                 ("b", "4321", "4321"), ("offset", "0.5", "0.5")]
        for name, value, shown in cases:
            with self.subTest(name=name):
                self.assertEqual(self.ok(*self.port, "set", name, value, "--all"), "ok\n")
                out = self.ok(*self.port, "get", name, "--all")
                self.assertEqual(out, "".join(f"CH{i}\t{shown}\n" for i in range(1, 33)))

    def test_commands_and_raw(self):
        self.assertEqual(self.ok(*self.port, "raw", "01 03 00 1e 00 01"), "01 03 02 00 01 79 84\n")
        self.assertEqual(self.ok(*self.port, "restart"), "ok\n")
        # right after the restart the module takes the communication reset
        self.assertEqual(self.ok(*self.port, "reset-comm"), "复位成功\n")
        self.assertRegex(self.ok(*self.port, "get", "id"), r"^\d+\n$")

    def test_watch_rows_until_interrupted(self):
        out_csv = self.tmp("watch.csv")
        proc = subprocess.Popen([CTL, *self.port, "watch", "temp", "--all", "--interval", "0.2",
                                 "--csv", out_csv], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            poll_until(lambda: os.path.exists(out_csv) and
                       len(read_text(out_csv).splitlines()) >= 4)
        finally:
            os.kill(proc.pid, signal.SIGINT)
            out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        rows = list(csv.reader(io.StringIO(read_text(out_csv))))
        self.assertEqual(rows[0], ["time"] + [f"CH{i}" for i in range(1, 33)])
        for row in rows[1:]:
            self.assertEqual(len(row), 33)
            self.assertEqual(row[7], "", "a sensor error is an empty cell")
        self.assertRegex(rows[1][0], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$")
        self.assertTrue(out.decode().startswith("time\tCH1\t"))

    def test_verbose_shows_frames_with_timestamps(self):
        code, out, err = ctl(*self.port, "--verbose", "get", "station")
        self.assertEqual(code, 0)
        self.assertRegex(err, r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] TX 01 03 00 1E 00 01 E4 0C\n"
                              r"\[[^]]+\] RX 01 03 02 00 01 79 84\n")


class ErrorPaths(ProgramTestCase):
    def setUp(self):
        self.traffic = self.tmp("traffic.log")
        self.sim = self.start_sim("--traffic", self.traffic)
        self.port = ["--port", self.sim.path]

    def received(self):
        return read_text(self.traffic).count(" RX ") if os.path.exists(self.traffic) else 0

    def test_exit_codes(self):
        cases = [
            ("usage", ["get", "temp", "--ch", "0"], 2, "--ch must be"),
            ("not a number", ["set", "k", "x", "--ch", "1"], 2, "not \"x\""),
            ("out of range", ["set", "k", "70000", "--ch", "1"], 6, "nothing was sent"),
            ("offset out of range", ["set", "offset", "-3276.9", "--ch", "1"], 6, "nothing was sent"),
            ("stop bits 1.5 unforced", ["set", "stop", "1.5"], 6, "add --force"),
            ("wrong station", ["--station", "9", *SILENT, "get", "id"], 4, "no reply from station 9"),
            ("wrong rate", ["--baud", "19200", *SILENT, "get", "id"], 4, "at 19200 bit/s"),
            ("exception", [*LINE, "raw", "01 03 07 00 00 01"], 5, "illegal data address"),
            ("exception of a read", [*LINE, "raw", "01 03 00 24 00 01"], 5, "illegal data address"),
        ]
        for name, args, code, text in cases:
            with self.subTest(name):
                before = self.received()
                got, out, err = ctl(*self.port, *args)
                self.assertEqual(got, code, err)
                self.assertIn(text, err)
                if code in (2, 6):
                    # Nothing sent: a request made afterwards is the next frame the module hears.
                    self.assertEqual(ctl(*self.port, *LINE, "get", "id")[0], 0)
                    poll_until(lambda: self.received() > before)
                    self.assertEqual(self.received(), before + 1)
                elif code == 5:  # the counting itself works
                    poll_until(lambda: self.received() > before)

    def test_port_cannot_be_opened(self):
        code, _, err = ctl("--port", "/dev/kv52-no-such-port", "get", "id")
        self.assertEqual((code, "does not exist" in err), (3, True), err)
        code, _, err = ctl("--port", "COM42", "get", "id", env={"KV52_PORTS": "1=/dev/null"})
        self.assertEqual((code, "COM42 is not in the port table" in err), (3, True), err)
        code, _, err = ctl("--port", "1", "get", "id", env={"KV52_PORTS": "one=/dev/null"})
        self.assertEqual((code, "KV52_PORTS" in err), (2, True), err)

        holder = subprocess.Popen([CTL, *self.port, *LINE, "watch", "id", "--interval", "0.2"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            poll_until(lambda: holder.stdout.readline().count(b"-") >= 2)
            code, _, err = ctl(*self.port, "get", "id")
            self.assertEqual(code, 3, err)
            self.assertIn("is busy", err)
        finally:
            os.kill(holder.pid, signal.SIGINT)
            holder.communicate(timeout=30)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to drop to an unprivileged user")
    def test_permission_hint(self):
        os.chmod(self.sim.path, 0o600)
        p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", CTL,
                            *self.port, "get", "id"], capture_output=True, timeout=RUN_TIMEOUT_S)
        self.assertEqual(p.returncode, 3, p.stderr)
        self.assertIn("dialout group", p.stderr.decode())


class CommandValues(ProgramTestCase):
    """The restart and communication-reset values set from a module's manual, against a
    simulator that takes only those."""

    def setUp(self):
        self.traffic = self.tmp("traffic.log")
        self.sim = self.start_sim("--traffic", self.traffic, "--restart-value", "0x1234",
                                  "--reset-value", "0xABCD")
        self.port = ["--port", self.sim.path, *LINE]

    def received(self):
        return read_text(self.traffic).count(" RX ") if os.path.exists(self.traffic) else 0

    def test_the_values_set_are_written_and_the_defaults_refused(self):
        for command in ("restart", "reset-comm"):
            with self.subTest(command):
                code, _, err = ctl(*self.port, command)
                self.assertEqual(code, 5, err)
                self.assertIn("illegal data value", err)
                self.assertNotIn("value 0x", err)

        # Within 2 s after the restart the reset is taken; a busy machine may miss the
        # window, so a missed window is opened again by another restart.
        for _attempt in range(3):
            code, out, err = ctl(*self.port, "--restart-value", "4660", "restart")
            self.assertEqual((code, out), (0, "ok\n"), err)
            self.assertEqual(err, "kv52ctl: restart value 0x1234 from --restart-value "
                                  "(default 0x55AA)\n")
            code, out, err = ctl(*self.port, "reset-comm", env={"KV52_RESET_VALUE": "0xabcd"})
            if code == 0:
                self.assertEqual(out, "复位成功\n")
                self.assertEqual(err, "kv52ctl: communication-reset value 0xABCD from "
                                      "KV52_RESET_VALUE (default 0xA55A)\n")
                break
            self.assertEqual(code, 5, err)
        else:
            self.fail("communication reset never accepted")
        log = read_text(self.traffic)
        self.assertIn("RX 01 06 00 25 12 34", log)
        self.assertIn("RX 01 06 01 09 AB CD", log)
        # The option wins over the variable.
        code, _, err = ctl(*self.port, "--restart-value", "0x1234", "restart",
                           env={"KV52_RESTART_VALUE": "0x55AA"})
        self.assertEqual(code, 0, err)

    def test_a_bad_value_is_refused_with_nothing_sent(self):
        cases = [
            ("too large", ["--restart-value", "65536", "restart"], {}, "--restart-value must be"),
            ("hex without 0x", ["--reset-value", "ABCD", "reset-comm"], {}, "not \"ABCD\""),
            ("bad variable", ["reset-comm"], {"KV52_RESET_VALUE": "0xABCDE"},
             "KV52_RESET_VALUE must be a number from 0 to 65535"),
        ]
        for name, args, env, text in cases:
            with self.subTest(name):
                before = self.received()
                code, out, err = ctl(*self.port, *args, env=env)
                self.assertEqual((code, out), (2, ""), err)
                self.assertIn(text, err)
                # Nothing sent: a request made afterwards is the next frame the module hears.
                self.assertEqual(ctl(*self.port, "get", "id")[0], 0)
                poll_until(lambda: self.received() > before)
                self.assertEqual(self.received(), before + 1)


class FaultyLine(ProgramTestCase):
    def test_bad_crc_is_exit_7(self):
        sim = self.start_sim("--corrupt-every", "1")
        code, _, err = ctl("--port", sim.path, *LINE, "--retries", "1", "get", "id")
        self.assertEqual(code, 7, err)
        self.assertIn("CRC", err)

    def test_noise_split_and_echo_are_survived(self):
        cases = [("--noise", "7"), ("--split-gap", "40"), ("--echo",), ("--drop-every", "2")]
        for fault in cases:
            with self.subTest(fault=fault):
                sim = self.start_sim(*fault)
                for _ in range(2):
                    out = self.ok("--port", sim.path, *LINE, "get", "k", "--all")
                    self.assertEqual(out.count("\t10000\n"), 32)
                self.assertEqual(self.ok("--port", sim.path, *LINE, "set", "k", "3950", "--ch", "5"), "ok\n")
                sim.stop()


    def test_a_lost_reply_leaves_later_readings_one_frame_each(self):
        # Every fifth reply goes missing: each reading after a loss is still one block request,
        # so readings keep coming between the losses.
        traffic = self.tmp("traffic.log")
        sim = self.start_sim("--drop-every", "5", "--traffic", traffic)
        watch = subprocess.Popen([CTL, "--port", sim.path, "--retries", "0", "--timeout", "1000",
                                  "watch", "temp", "--all", "--interval", "0.05"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # A guard against a run that never gets there, not a wait for a rule.
            deadline = time.monotonic() + 60
            out = b""
            while out.count(b"\n20") < 13:
                left = deadline - time.monotonic()
                self.assertGreater(left, 0, f"13 readings did not come: {out.decode()}")
                self.assertIsNone(watch.poll(), "watch ended early")
                if select.select([watch.stdout], [], [], left)[0]:
                    out += os.read(watch.stdout.fileno(), 65536)
        finally:
            os.kill(watch.pid, signal.SIGINT)
            _, err = watch.communicate(timeout=RUN_TIMEOUT_S)
        self.assertGreaterEqual(err.decode().count("no reply from station 1"), 3, err)
        requests = [line.split(" RX ")[1] for line in read_text(traffic).splitlines()
                    if " RX " in line]
        self.assertGreaterEqual(len(requests), 16)
        self.assertEqual(set(requests), {"01 03 00 28 00 20 C4 1A"})


class Scan(ProgramTestCase):
    def test_scan_finds_the_simulator_past_silent_and_missing_ports(self):
        sim = self.start_sim("--baud", "19200", "--station", "7")
        silent_a, silent_b = self.tmp("silent-a"), self.tmp("silent-b")
        socat = subprocess.Popen(["socat", f"pty,raw,echo=0,link={silent_a}",
                                  f"pty,raw,echo=0,link={silent_b}"])
        self.addCleanup(lambda: (os.kill(socat.pid, signal.SIGTERM), socat.wait()))
        poll_until(lambda: os.path.exists(silent_a) and os.path.exists(silent_b))
        env = {"KV52_PORTS": f"1={silent_a},2=/dev/kv52-missing,3={sim.path}"}

        code, out, err = ctl("--timeout", "300", "--station", "0", "scan", "--ports", "1-4",
                             "--bauds", "9600,19200", env=env)
        self.assertEqual(code, 0, err)
        self.assertEqual(out, f"COM3\t{sim.path}\t19200\tstation 7\n")
        self.assertIn(f"COM1 ({silent_a}) 9600: no reply", err)
        self.assertIn("COM2 (/dev/kv52-missing) does not exist", err)

        out = self.ok("ports", env=env)
        self.assertEqual(out, f"COM1\t{silent_a}\topens\nCOM2\t/dev/kv52-missing\tmissing\n"
                              f"COM3\t{sim.path}\topens\n")

        for args in (["--ports", "1-2"], ["--ports", "3"]):  # silent and missing; wrong station
            code, _, err = ctl("--timeout", "200", "--station", "1", "scan", *args, "--bauds",
                               "9600,19200", env=env)
            self.assertEqual(code, 4, err)


class AgainstPymodbus(ProgramTestCase):
    """The same requests answered by pymodbus's own Modbus RTU slave."""

    def setUp(self):
        self.slave = self.start(["/usr/bin/python3", SLAVE, self.tmp("pymodbus-pty")])
        self.port = ["--port", self.slave.path, *LINE]

    def test_get_temp_all(self):
        out = self.ok(*self.port, "get", "temp", "--all")
        expected = [f"CH{i + 1}\t{'error' if i == 6 else format((200 + i) / 10, 'g')}" for i in range(32)]
        self.assertEqual(out.splitlines(), expected)

    def test_set_k_on_channel_5(self):
        self.assertEqual(self.ok(*self.port, "set", "k", "3950", "--ch", "5"), "ok\n")
        self.assertEqual(self.ok(*self.port, "get", "k", "--ch", "5"), "3950\n")
        self.assertEqual(self.ok(*self.port, "get", "k", "--ch", "4"), "10000\n")

    def test_all_channel_write_and_b_blocks(self):
        self.assertEqual(self.ok(*self.port, "set", "type", "NTC", "--all"), "ok\n")
        self.assertEqual(self.ok(*self.port, "get", "type", "--all").count("\tNTC\n"), 32)
        self.assertEqual(self.ok(*self.port, "get", "b", "--all").count("\t3950\n"), 32)


WRITABLE = {"offset", "k", "b", "type", "enable"}


class Profiles(ProgramTestCase):
    """save, diff and apply between two simulated modules."""

    def setUp(self):
        self.traffic_b = self.tmp("b.traffic")
        self.a = self.start_sim("--seed", "3")
        self.b = self.start([SIM, "--seed", "4", "--traffic", self.traffic_b])
        # More retries than elsewhere: a loaded machine may pause the simulator inside a reply.
        self.pa = ["--port", self.a.path, *LINE, "--retries", "3"]
        self.pb = ["--port", self.b.path, *LINE, "--retries", "3"]

    def writable(self, port):
        dump = json.loads(self.ok(*port, "--json", "dump"))
        return [{k: v for k, v in ch.items() if k in WRITABLE} for ch in dump["channels"]]

    def written_frames(self):
        lines = read_text(self.traffic_b).splitlines()
        return [l.split(" RX ")[1] for l in lines if " RX " in l and l.split(" RX ")[1][3:5] in ("06", "10")]

    def test_round_trip_makes_the_second_module_equal(self):
        for args in (["set", "type", "NTC", "--ch", "3"], ["set", "offset", "-1.5", "--ch", "9"],
                     ["set", "k", "3435", "--all"], ["set", "enable", "off", "--ch", "32"],
                     ["set", "b", "3380", "--ch", "20"]):
            self.ok(*self.pa, *args)
        path = self.tmp("a.json")
        self.ok(*self.pa, "save", path, "--note", "bench A")
        saved = json.loads(read_text(path))
        self.assertEqual((saved["format"], saved["version"], saved["meta"]["note"]),
                         ("kv52-profile", 1, "bench A"))
        self.assertEqual(saved["channels"]["9"]["offset"], -1.5)

        code, out, _ = ctl(*self.pb, "diff", path)
        self.assertEqual(code, 8, "different")
        self.assertIn("channels.3.type\tPT100\tNTC", out)
        self.ok(*self.pb, "apply", path)
        self.assertEqual(self.writable(self.pb), self.writable(self.pa))
        self.assertEqual(ctl(*self.pb, "diff", path)[0], 0, "same")
        # The fewest frames: the K run of 32 channels is one 0x10 write, each single value one 0x06.
        frames = self.written_frames()
        self.assertEqual(sum(1 for f in frames if f.startswith("01 10 06 04 00 20")), 1)
        self.assertEqual(len(frames), 5)
        # Applied again: nothing differs, nothing is written.
        self.ok(*self.pb, "apply", path)
        self.assertEqual(len(self.written_frames()), 5)

    def test_a_module_at_stop_bits_1_5_is_saved_compared_and_applied_as_saved(self):
        # Module A set to stop bits 1.5 (in force after its next restart; it answers meanwhile).
        self.ok(*self.pa, "set", "stop", "1.5", "--force")
        self.ok(*self.pa, "set", "k", "3435", "--ch", "4")
        path = self.tmp("a15.json")
        self.ok(*self.pa, "save", path)
        self.assertEqual(json.loads(read_text(path))["module"]["stop"], "1.5")
        code, _, err = ctl(*self.pa, "diff", path)
        self.assertEqual(code, 0, err)

        code, out, err = ctl(*self.pb, "diff", path)
        self.assertEqual(code, 8, err)
        self.assertIn("module.stop\t1.0\t1.5", out)
        self.assertIn("channels.4.k\t", out)
        for args in (["--dry-run"], ["--dry-run", "--include-comm"]):
            code, out, err = ctl(*self.pb, "apply", path, *args)
            self.assertEqual(code, 0, err)
        self.assertEqual(self.written_frames(), [], "a dry run writes nothing")
        # Only a write of stop bits 1.5 is refused, before anything is sent.
        code, _, err = ctl(*self.pb, "apply", path, "--include-comm")
        self.assertEqual(code, 2, err)
        self.assertIn("module.stop: refused stop bits 1.5", err)
        self.assertEqual(self.written_frames(), [])
        self.ok(*self.pb, "apply", path)
        frames = self.written_frames()
        self.assertTrue(any(f.startswith("01 06 06 07 0D 6B") for f in frames), frames)
        self.assertFalse(any(f[6:11] in ("00 1E", "00 1F", "00 22", "00 23") for f in frames),
                         frames)
        self.assertEqual(self.writable(self.pb), self.writable(self.pa))
        self.assertEqual(self.ok(*self.pb, "get", "stop"), "1.0\n")

    def test_partial_profile_touches_only_what_it_names(self):
        path = self.tmp("ntc.json")
        with open(path, "w") as f:
            json.dump({"format": "kv52-profile", "version": 1,
                       "channels": {"all": {"type": "NTC"}, "2": {"k": 3950}}}, f)
        code, out, _ = ctl(*self.pb, "apply", path, "--dry-run")
        self.assertEqual(code, 0)
        self.assertEqual(self.written_frames(), [], "a dry run writes nothing")
        self.assertEqual(len(out.splitlines()), 2)
        self.ok(*self.pb, "apply", path)
        frames = self.written_frames()
        self.assertEqual(len(frames), 2)
        self.assertTrue(frames[0].startswith("01 10 00 DC 00 20 40 00 1F"))
        self.assertTrue(frames[1].startswith("01 06 06 05 0F 6E"))

    def test_bad_files_send_nothing(self):
        cases = [("not json", "{", "not JSON"),
                 ("newer", '{"format": "kv52-profile", "version": 9}', "version: 9 is newer"),
                 ("range", '{"format": "kv52-profile", "version": 1, "channels": {"7": {"k": 70000}}}',
                  "channels.7.k")]
        for name, text, message in cases:
            with self.subTest(name):
                path = self.tmp("bad.json")
                with open(path, "w") as f:
                    f.write(text)
                for command in ("apply", "diff"):
                    code, _, err = ctl(*self.pb, command, path)
                    self.assertEqual(code, 2, err)
                    self.assertIn(message, err)
        code, _, err = ctl(*self.pb, "apply", self.tmp("missing.json"))
        self.assertEqual(code, 2)
        self.assertIn("cannot read", err)
        time.sleep(0.1)
        self.assertEqual(read_text(self.traffic_b).count(" RX "), 0)

    def test_line_settings_only_on_request_and_the_way_back_is_told(self):
        path = self.tmp("line.json")
        with open(path, "w") as f:
            json.dump({"format": "kv52-profile", "version": 1,
                       "module": {"station": 5, "baud": 19200}, "channels": {"1": {"k": 1234}}}, f)
        code, _, err = ctl(*self.pb, "apply", path)
        self.assertEqual(code, 0, err)
        self.assertIn("--include-comm", err)
        self.assertEqual(self.ok(*self.pb, "get", "station"), "1\n")
        code, _, err = ctl(*self.pb, "apply", path, "--include-comm", "--restart")
        self.assertEqual(code, 0, err)
        self.assertIn("--station 5 --baud 19200 --parity none --stop 1", err)
        self.assertEqual(self.ok("--port", self.b.path, "--station", "5", "--baud", "19200",
                                 *LINE, "get", "k", "--ch", "1"), "1234\n")

    def test_an_interrupted_apply_is_finished_by_the_next_run(self):
        # Sixteen channels apart from each other: sixteen frames, each read back.
        path = self.tmp("offsets.json")
        with open(path, "w") as f:
            json.dump({"format": "kv52-profile", "version": 1,
                       "channels": {str(ch): {"offset": ch / 10} for ch in range(1, 33, 2)}}, f)
        port = ["--port", self.b.path, "--timeout", "400", "--retries", "0"]
        run = subprocess.Popen([CTL, *port, "apply", path], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        try:
            poll_until(lambda: len(self.written_frames()) >= 2)
            os.kill(self.b.proc.pid, signal.SIGSTOP)  # the module stops answering
            out, err = run.communicate(timeout=RUN_TIMEOUT_S)
        finally:
            os.kill(self.b.proc.pid, signal.SIGCONT)
        # No reply, or half of one when the module stopped in the middle of it.
        self.assertIn(run.returncode, (4, 7), err)
        self.assertIn("run it again", err.decode())
        self.assertIn("not written", out.decode())
        written = len(self.written_frames())
        self.assertLess(written, 16)

        self.ok(*self.pb, "apply", path)
        self.assertEqual(ctl(*self.pb, "diff", path)[0], 0)
        # The second run wrote only what the first had not.
        self.assertLessEqual(len(self.written_frames()), 16 + 1)

if __name__ == "__main__":
    CTL, SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
