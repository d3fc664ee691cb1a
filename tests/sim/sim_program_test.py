#!/usr/bin/python3
"""Whole-program tests of kv52-sim, checked by Modbus masters we did not write: pymodbus and
mbpoll. Each test starts its own simulator by process id and stops it by that id.

Usage: sim_program_test.py PATH_TO_KV52_SIM [unittest arguments, e.g. a class name]
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import types
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from kv52_proc import PathProcess, poll_until, read_text  # noqa: E402

SIM = None

try:
    import serial_asyncio  # noqa: F401  (pymodbus 3.0 imports it for its async client)
except ImportError:
    # Only the synchronous client is used here; without python3-serial-asyncio a stand-in
    # lets pymodbus import.
    _stub = types.ModuleType("serial_asyncio")
    _stub.create_serial_connection = None
    sys.modules["serial_asyncio"] = _stub

import serial  # noqa: E402
from pymodbus.client import ModbusSerialClient  # noqa: E402
from pymodbus.pdu import ExceptionResponse  # noqa: E402
from pymodbus.transaction import ModbusRtuFramer  # noqa: E402

START_TIMEOUT_S = 30.0
REPLY_TIMEOUT_S = 3.0    # generous: the machine may be busy
SILENCE_TIMEOUT_S = 0.7  # how long a master listens when no reply is expected


class Sim(PathProcess):
    """One kv52-sim process."""

    def __init__(self, *args):
        super().__init__([SIM, *args], "kv52-sim")


def master(path, baud=9600, stopbits=1, timeout=REPLY_TIMEOUT_S, **kw):
    client = ModbusSerialClient(port=path, framer=ModbusRtuFramer, baudrate=baud, bytesize=8,
                                parity="N", stopbits=stopbits, timeout=timeout, retries=0, **kw)
    if not client.connect():
        raise AssertionError("pymodbus cannot open " + path)
    return client


def registers(resp):
    assert not resp.isError(), resp
    return list(resp.registers)


class SimTestCase(unittest.TestCase):
    def start(self, *args):
        sim = Sim(*args)
        self.addCleanup(self.stop_cleanly, sim)
        return sim

    def stop_cleanly(self, sim):
        rc, err = sim.stop()
        self.assertEqual(rc, 0, err)
        self.assertNotIn("Sanitizer", err)
        self.assertNotIn("runtime error", err)

    def tmp(self, name):
        d = tempfile.mkdtemp(prefix="kv52-sim-test-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", d], check=False))
        return os.path.join(d, name)


class PymodbusMaster(SimTestCase):
    def setUp(self):
        self.sim = self.start("--seed", "11", "--sensor-error", "3")
        self.m = master(self.sim.path)
        self.addCleanup(self.m.close)

    def test_values_read_back_as_written(self):
        cases = [(0x01F4, 0xFFF1), (0x00DD, 31), (0x0258, 0), (0x062C, 3435), (0x0623, 65535),
                 (0x001E, 17), (0x001F, 11), (0x0022, 2), (0x0023, 1)]
        for address, value in cases:
            with self.subTest(address=hex(address)):
                self.assertFalse(self.m.write_register(address, value, slave=1).isError())
                self.assertEqual(registers(self.m.read_holding_registers(address, 1, slave=1)),
                                 [value])
        self.assertFalse(self.m.write_registers(0x0604, [3950] * 32, slave=1).isError())
        self.assertEqual(registers(self.m.read_holding_registers(0x0604, 32, slave=1)),
                         [3950] * 32)

    def test_exceptions_decoded_by_the_master(self):
        cases = [
            ("unknown function", lambda: self.m.read_input_registers(0, 1, slave=1), 1),
            ("read outside the map", lambda: self.m.read_holding_registers(0x24, 1, slave=1), 2),
            ("read running past the map",
             lambda: self.m.read_holding_registers(0x0680, 10, slave=1), 2),
            ("write to a read-only register", lambda: self.m.write_register(0x28, 1, slave=1), 2),
            ("read of 126 registers", lambda: self.m.read_holding_registers(0, 126, slave=1), 3),
            ("sensor code not in the table", lambda: self.m.write_register(0xDC, 5, slave=1), 3),
            ("enable not 0 or 1", lambda: self.m.write_registers(0x258, [1, 2], slave=1), 3),
            ("station 0", lambda: self.m.write_register(0x1E, 0, slave=1), 3),
            ("parity index beyond the list", lambda: self.m.write_register(0x23, 3, slave=1), 3),
        ]
        for name, call, code in cases:
            with self.subTest(name):
                resp = call()
                self.assertIsInstance(resp, ExceptionResponse, name)
                self.assertEqual(resp.exception_code, code, name)

    def test_address_zero_answers_like_the_module(self):
        self.assertEqual(registers(self.m.read_holding_registers(0, 5, slave=0)),
                         [0x4B56, 0x3532, 0x0100, 32, 1])

    def test_live_values(self):
        temps = registers(self.m.read_holding_registers(0x28, 32, slave=1))
        self.assertEqual(temps[2], 0xF800)  # CH3 wired as a sensor fault: -2048
        for ch, t in enumerate(temps):
            if ch != 2:
                self.assertTrue(150 <= t <= 350, (ch, t))
        resistance = registers(self.m.read_holding_registers(0x668, 32, slave=1))
        self.assertEqual(resistance[2], 0xFFFF)
        self.assertTrue(1050 <= resistance[0] <= 1150, resistance[0])  # PT100 near 25 degrees

    def test_silence_at_wrong_rate_stop_bits_or_station(self):
        for name, kw, slave in [("19200 baud", {"baud": 19200}, 1), ("4800 baud", {"baud": 4800}, 1),
                                ("two stop bits", {"stopbits": 2}, 1), ("station 2", {}, 2)]:
            with self.subTest(name):
                other = master(self.sim.path, timeout=SILENCE_TIMEOUT_S, **kw)
                try:
                    self.assertTrue(other.read_holding_registers(0x1E, 1, slave=slave).isError())
                finally:
                    other.close()
        # and the module still answers the right settings afterwards
        again = master(self.sim.path)
        self.addCleanup(again.close)
        self.assertEqual(registers(again.read_holding_registers(0x1E, 1, slave=1)), [1])

    def test_exclusive_open_is_lifted_when_the_master_leaves(self):
        # The tool opens ports with TIOCEXCL; the next program must still get in. Root is
        # exempt from the lock, so as root the programs run as nobody.
        self.m.close()
        code = ("import fcntl, os, sys, termios\n"
                "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
                "fcntl.ioctl(fd, termios.TIOCEXCL)\n"
                "os.close(fd)\n")
        prefix = []
        if os.geteuid() == 0:
            os.chmod(self.sim.path, 0o666)
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        for _ in range(3):
            r = subprocess.run([*prefix, "/usr/bin/python3", "-c", code, self.sim.path],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)

    def test_masters_come_and_go(self):
        self.m.close()
        for _ in range(5):
            c = master(self.sim.path)
            try:
                self.assertEqual(registers(c.read_holding_registers(0x1F, 1, slave=1)), [5])
            finally:
                c.close()


class RestartAndReset(SimTestCase):
    def test_settings_take_effect_at_restart_and_reset_restores_them(self):
        state = self.tmp("state.json")
        sim = self.start("--seed", "3", "--state", state)
        m = master(sim.path)
        self.addCleanup(m.close)
        for address, value in [(0x1E, 5), (0x1F, 6), (0x22, 2)]:  # station 5, 19200, 2 stop bits
            self.assertFalse(m.write_register(address, value, slave=1).isError())
        self.assertEqual(registers(m.read_holding_registers(4, 1, slave=1)), [1])
        id_before = registers(m.read_holding_registers(0x21, 1, slave=1))

        self.assertFalse(m.write_register(0x25, 0x55AA, slave=1).isError())
        m.close()
        old = master(sim.path, timeout=SILENCE_TIMEOUT_S)
        self.assertTrue(old.read_holding_registers(0x1E, 1, slave=1).isError())
        old.close()

        # Within two seconds of the restart the communication reset is taken; a busy machine
        # may miss the window, so a missed window is retried with a new restart.
        for _attempt in range(3):
            new = master(sim.path, baud=19200, stopbits=2)
            try:
                self.assertNotEqual(registers(new.read_holding_registers(0x21, 1, slave=5)),
                                    id_before)
                resp = new.write_register(0x109, 0xA55A, slave=0)
                if not resp.isError():
                    self.assertEqual(resp.value, 0xA55A)
                    break
                self.assertEqual(resp.exception_code, 3)
                self.assertFalse(new.write_register(0x25, 0x55AA, slave=5).isError())
            finally:
                new.close()
        else:
            self.fail("communication reset never accepted")

        m = master(sim.path)
        self.addCleanup(m.close)
        settings = registers(m.read_holding_registers(0x1E, 6, slave=1))
        self.assertEqual(settings[:2] + settings[4:], [1, 5, 0, 0])

        # Once the state file shows the module up for more than two seconds, it is refused.
        poll_until(lambda: json.loads(read_text(state))["uptime_ms"] > 2100)
        resp = m.write_register(0x109, 0xA55A, slave=1)
        self.assertIsInstance(resp, ExceptionResponse)
        self.assertEqual(resp.exception_code, 3)


    def test_other_command_values_are_the_only_ones_taken(self):
        sim = self.start("--seed", "4", "--restart-value", "0x1234", "--reset-value", "43981")
        m = master(sim.path)
        self.addCleanup(m.close)
        for address, value in [(0x25, 0x55AA), (0x109, 0xA55A), (0x109, 0x1234)]:
            with self.subTest(address=hex(address), value=hex(value)):
                resp = m.write_register(address, value, slave=1)
                self.assertIsInstance(resp, ExceptionResponse)
                self.assertEqual(resp.exception_code, 3)
        # The reset needs the module's own value within 2 s of power-up: a restart with its
        # own value opens the window (again, should a busy machine miss it).
        for _attempt in range(3):
            self.assertFalse(m.write_register(0x25, 0x1234, slave=1).isError())
            resp = m.write_register(0x109, 0xABCD, slave=1)
            if not resp.isError():
                self.assertEqual(resp.value, 0xABCD)
                break
            self.assertEqual(resp.exception_code, 3)
        else:
            self.fail("communication reset never accepted")
        _, err = sim.stop()
        self.assertIn("kv52-sim: restart value 0x1234 (register 0x0025; default 0x55AA)", err)
        self.assertIn("kv52-sim: communication-reset value 0xABCD (register 0x0109; default "
                      "0xA55A)", err)

    def test_default_values_are_not_announced(self):
        sim = self.start("--seed", "4")
        _, err = sim.stop()
        self.assertNotIn("value", err)


class FilesAndFaults(SimTestCase):
    def test_state_and_traffic_files(self):
        state, traffic = self.tmp("state.json"), self.tmp("traffic.log")
        sim = self.start("--seed", "5", "--state", state, "--traffic", traffic)
        m = master(sim.path)
        self.addCleanup(m.close)
        self.assertFalse(m.write_register(0x1F5, 0xFFF1, slave=1).isError())
        snap = poll_until(lambda: (lambda j: j if j["registers"]["0x01F5"] == 0xFFF1 else None)(
            json.loads(read_text(state))))
        self.assertEqual(snap["channels"][1]["offset"], -15)
        self.assertEqual(snap["active"], {"station": 1, "baud": 9600, "parity": "none",
                                          "stop_bits": "1.0"})
        log = poll_until(lambda: (lambda t: t if "TX 01 06 01 F5 FF F1" in t else None)(
            read_text(traffic)))
        self.assertRegex(log, r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z RX 01 06 01 F5 FF F1 ")

    def test_echo_comes_before_the_reply(self):
        sim = self.start("--seed", "1", "--echo")
        request = bytes.fromhex("01 03 00 1E 00 01 E4 0C")
        with serial.Serial(sim.path, 9600, timeout=REPLY_TIMEOUT_S) as port:
            port.write(request)
            got = port.read(len(request) + 7)
        self.assertEqual(got.hex(" ").upper(), "01 03 00 1E 00 01 E4 0C 01 03 02 00 01 79 84")

    def test_split_reply_still_reads(self):
        sim = self.start("--seed", "1", "--split-gap", "20")
        m = master(sim.path)
        self.addCleanup(m.close)
        self.assertEqual(registers(m.read_holding_registers(0x604, 4, slave=1)), [10000] * 4)

    def test_corrupt_and_dropped_replies_fail_at_the_master(self):
        for option, bad in [("--corrupt-every", "corrupt"), ("--drop-every", "drop")]:
            with self.subTest(bad):
                sim = Sim("--seed", "1", option, "2")
                try:
                    m = master(sim.path, timeout=1.0)
                    results = [m.read_holding_registers(0x1E, 1, slave=1).isError()
                               for _ in range(4)]
                    m.close()
                    self.assertEqual(results, [False, True, False, True])
                finally:
                    sim.stop()

    def test_noise_and_delay_on_the_raw_line(self):
        sim = self.start("--seed", "9", "--noise", "3", "--reply-delay", "150")
        with serial.Serial(sim.path, 9600, timeout=REPLY_TIMEOUT_S) as port:
            started = time.monotonic()
            port.write(bytes.fromhex("01 03 00 1E 00 01 E4 0C"))
            got = port.read(3 + 7)
            self.assertGreaterEqual(time.monotonic() - started, 0.15)
        self.assertEqual(len(got), 10)
        self.assertEqual(got[3:].hex(" ").upper(), "01 03 02 00 01 79 84")

    def test_a_corrupted_frame_is_dropped_whole_with_what_it_carries(self):
        sim = self.start("--seed", "9")
        inner = "01 06 01 F4 FF F1 49 B0"  # a whole, valid write of offset CH1 = -1.5
        cases = [("0x10 write with a wrong CRC", "01 10 01 F4 00 04 08 " + inner + " 00 00"),
                 ("one flipped bit, then a request", "01 03 00 1E 00 01 E4 0D " + inner),
                 ("noise, then a request", "FF 13 " + inner)]
        for name, frame in cases:
            with self.subTest(name):
                with serial.Serial(sim.path, 9600, timeout=SILENCE_TIMEOUT_S) as port:
                    port.write(bytes.fromhex(frame))
                    self.assertEqual(port.read(64), b"", "no reply to a spoilt burst")
                m = master(sim.path)
                try:
                    self.assertEqual(registers(m.read_holding_registers(0x01F4, 1, slave=1)), [0])
                finally:
                    m.close()


class CommandLine(SimTestCase):
    def test_bad_values_exit_with_code_2(self):
        for args, text in [(["--station", "0"], "1 to 247"), (["--baud", "12345"], "9600"),
                           (["--parity", "mark"], "none, odd or even"), (["--stop", "3"], "1 or 2"),
                           (["--sensor-error", "0"], "1 to 32"), (["--bogus"], "unknown option")]:
            with self.subTest(args):
                r = subprocess.run([SIM, *args], capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 2)
                self.assertIn(text, r.stderr)
                self.assertEqual(r.stdout, "")

    def test_help(self):
        r = subprocess.run([SIM, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertIn("--sensor-error", r.stdout)

    def test_link_is_made_kept_to_itself_and_removed(self):
        link = self.tmp("COM3")
        sim = Sim("--link", link)
        try:
            self.assertEqual(os.readlink(link), sim.path)
            m = master(link)
            self.assertEqual(registers(m.read_holding_registers(0x1E, 1, slave=1)), [1])
            m.close()
            second = subprocess.run([SIM, "--link", link], capture_output=True, text=True,
                                    timeout=30)
            self.assertEqual(second.returncode, 1)
            self.assertIn("already exists", second.stderr)
            self.assertEqual(os.readlink(link), sim.path)
        finally:
            rc, _ = sim.stop()
        self.assertEqual(rc, 0)
        self.assertFalse(os.path.lexists(link))

    def test_link_never_replaces_a_file(self):
        path = self.tmp("precious")
        with open(path, "w") as f:
            f.write("keep me")
        r = subprocess.run([SIM, "--link", path], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(read_text(path), "keep me")

    def test_sigint_ends_cleanly(self):
        link = self.tmp("port")
        sim = Sim("--link", link)
        os.kill(sim.proc.pid, signal.SIGINT)
        rc, _ = sim.stop()
        self.assertEqual(rc, 0)
        self.assertFalse(os.path.lexists(link))


class Bus(SimTestCase):
    """Several modules on one terminal, checked by pymodbus."""

    def start_bus(self, *modules, extra=()):
        control = self.tmp("control")
        state = self.tmp("state.json")
        args = ["--seed", "21", "--control", control, "--state", state, *extra]
        for m in modules:
            args += ["--module", m]
        sim = self.start(*args)
        return sim, control, state

    def power(self, control, line):
        with open(control, "w") as f:
            f.write(line + "\n")

    def station_of(self, path, slave, baud=9600, stopbits=1, silent=False):
        m = master(path, baud=baud, stopbits=stopbits,
                   timeout=SILENCE_TIMEOUT_S if silent else REPLY_TIMEOUT_S)
        try:
            resp = m.read_holding_registers(0x001E, 1, slave=slave)
            return None if resp.isError() else resp.registers[0]
        finally:
            m.close()

    def test_each_module_answers_its_station_at_its_own_rate(self):
        sim, _, state = self.start_bus("station=3", "station=5,baud=19200", "station=9,stop=2")
        cases = [(3, 9600, 1, 3), (5, 19200, 1, 5), (9, 9600, 2, 9),
                 (5, 9600, 1, None), (9, 9600, 1, None), (3, 19200, 1, None), (4, 9600, 1, None)]
        for slave, baud, stop, expected in cases:
            with self.subTest(slave=slave, baud=baud, stop=stop):
                self.assertEqual(
                    self.station_of(sim.path, slave, baud, stop, silent=expected is None), expected)
        modules = json.loads(read_text(state))["modules"]
        self.assertEqual([(m["module"], m["powered"], m["active"]["station"]) for m in modules],
                         [(1, True, 3), (2, True, 5), (3, True, 9)])

    def test_address_zero_replies_overlap(self):
        sim, _, _ = self.start_bus("station=3", "station=7")
        m = master(sim.path)
        self.addCleanup(m.close)
        # Both modules send the same bytes for the channel count: the master reads them whole.
        self.assertEqual(registers(m.read_holding_registers(0x0003, 1, slave=0)), [32])
        # Their identification blocks differ in the station: the mixed bytes fail the CRC.
        self.assertTrue(m.read_holding_registers(0x0000, 5, slave=0).isError())
        # A broadcast write reaches both.
        m.write_register(0x0604, 4321, slave=0)
        for slave in (3, 7):
            self.assertEqual(registers(m.read_holding_registers(0x0604, 1, slave=slave)), [4321])

    def test_power_control_and_each_modules_reset_window(self):
        sim, control, state = self.start_bus("station=3", "station=7,baud=19200")
        time.sleep(2.2)  # both reset windows have closed
        m = master(sim.path, baud=19200)
        self.addCleanup(m.close)
        refused = m.write_register(0x0109, 0xA55A, slave=7)
        self.assertIsInstance(refused, ExceptionResponse)

        self.power(control, "power-off 2")
        poll_until(lambda: not json.loads(read_text(state))["modules"][1]["powered"])
        self.assertIsNone(self.station_of(sim.path, 7, baud=19200, silent=True))
        self.power(control, "power-on 2")
        poll_until(lambda: json.loads(read_text(state))["modules"][1]["powered"])
        # Module 2's window is open again; module 1's stays closed.
        self.assertFalse(m.write_register(0x0109, 0xA55A, slave=7).isError())
        self.assertEqual(self.station_of(sim.path, 1), 1, "reset: station 1 at 9600")
        self.assertEqual(self.station_of(sim.path, 3), 3)
        m1 = master(sim.path)
        self.addCleanup(m1.close)
        self.assertIsInstance(m1.write_register(0x0109, 0xA55A, slave=3), ExceptionResponse)

        self.power(control, "power-cycle 9")  # no such module: said on stderr, nothing else
        self.power(control, "power-cycle 1")
        poll_until(lambda: json.loads(read_text(state))["modules"][0]["restarts"] >= 1)
        _, err = sim.stop()
        self.assertIn("control: 'power-cycle 9'", err)
        self.assertFalse(os.path.exists(control), "the control pipe is removed on exit")


class MbpollMaster(SimTestCase):
    def run_mbpoll(self, *args, baud=9600, values=()):
        cmd = ["mbpoll", "-m", "rtu", "-b", str(baud), "-P", "none", "-0", "-1", "-o", "2",
               *args, self.sim.path, *[str(v) for v in values]]
        return subprocess.run(cmd, capture_output=True, text=True, timeout=60)

    def setUp(self):
        self.sim = self.start("--seed", "2")

    def test_values_read_back_as_written(self):
        w = self.run_mbpoll("-a", "1", "-r", "1540", values=[1234, 4321])
        self.assertEqual(w.returncode, 0, w.stderr)
        self.assertIn("Written 2 references", w.stdout)
        r = self.run_mbpoll("-a", "1", "-r", "1540", "-c", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("[1540]: \t1234", r.stdout)
        self.assertIn("[1541]: \t4321", r.stdout)

    def test_exceptions_decoded_by_the_master(self):
        cases = [(("-a", "1", "-t", "3", "-r", "0"), (), "Illegal function"),
                 (("-a", "1", "-r", "36"), (), "Illegal data address"),
                 (("-a", "1", "-r", "40"), (7,), "Illegal data address"),
                 (("-a", "1", "-r", "220"), (5,), "Illegal data value")]
        for args, values, text in cases:
            with self.subTest(text=text, args=args):
                r = self.run_mbpoll(*args, values=values)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(text, r.stderr)

    def test_no_reply_at_a_wrong_rate(self):
        r = self.run_mbpoll("-a", "1", "-r", "30", baud=19200)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("timed out", r.stderr)
        r = self.run_mbpoll("-a", "1", "-r", "30")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("[30]: \t1", r.stdout)


if __name__ == "__main__":
    SIM = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
