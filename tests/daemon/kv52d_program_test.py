#!/usr/bin/python3
"""Whole-program tests of kv52d: the real daemon polling a kv52-sim bus over a pseudo-terminal,
its metrics read over HTTP and checked by Prometheus's own promtool, its configuration check,
its signals. Every helper process is started and stopped by its process id; the tests wait on
what the programs say (a line of the daemon's log, a sample at /metrics), with a deadline.

Usage: kv52d_program_test.py KV52D KV52_SIM KV52CTL [unittest arguments, e.g. a class name]
"""
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest
import urllib.error
import urllib.request

# pymodbus 3.0 imports serial_asyncio at load time; its TCP client here needs none of it.
try:
    import serial_asyncio  # noqa: F401
except ImportError:
    _stub = types.ModuleType("serial_asyncio")
    _stub.create_serial_connection = None
    sys.modules["serial_asyncio"] = _stub
from pymodbus.client import ModbusTcpClient  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from kv52_proc import PathProcess, accepts, poll_until, read_text  # noqa: E402
from scan_trace import check_gateway_scan  # noqa: E402

KV52D = None
SIM = None
KV52CTL = None
WAIT_S = 60.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Daemon:
    """kv52d in the background; its log lines collected as they come."""

    def __init__(self, config_path, env=None):
        self.proc = subprocess.Popen([KV52D, "--config", config_path], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE,
                                     env=None if env is None else {**os.environ, **env})
        self.lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self._lock:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def log(self):
        with self._lock:
            return "\n".join(self.lines)

    def wait_log(self, text, timeout_s=WAIT_S):
        try:
            return poll_until(lambda: text in self.log() or self.proc.poll() is not None and
                              text in self.log(), timeout_s)
        except AssertionError:
            raise AssertionError(f"kv52d did not say {text!r}:\n{self.log()}")

    def signal(self, sig):
        os.kill(self.proc.pid, sig)

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self._reader.join(timeout=5)
        return self.proc.returncode


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


def sanitized():
    """kv52d built with AddressSanitizer, whose allocator holds freed memory back on purpose
    (its quarantine), so its resident size says nothing about ours."""
    with open(KV52D, "rb") as f:
        return b"__asan_init" in f.read()


def metrics(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
        return r.read().decode()


def sample(text, name, /, **labels):
    """The value of one sample, or None."""
    want = ",".join(f'{k}="{v}"' for k, v in labels.items())
    head = f"{name}{{{want}}}" if labels else name
    m = re.search("^" + re.escape(head) + r" (\S+)$", text, re.M)
    return float(m.group(1)) if m else None


class WithBus(unittest.TestCase):
    """A bus of two simulated modules (station 1 with CH5 a sensor error, station 2) and a
    configuration for it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kv52d-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.control = os.path.join(self.dir, "power")
        self.traffic = os.path.join(self.dir, "traffic.log")
        self.sim = PathProcess([SIM, "--link", os.path.join(self.dir, "bus"), "--control",
                                self.control, "--module", "station=1", "--module", "station=2",
                                "--sensor-error", "5", "--seed", "7", "--traffic", self.traffic],
                               "kv52-sim")
        self.addCleanup(self.sim.stop)
        self.http = free_port()

    def config(self, text=None, name="kv52d.toml", **subst):
        text = text if text is not None else (
            'name = "test"\n'
            '[prometheus]\nlisten = "127.0.0.1:{http}"\n'
            '[poll]\ntemperatures = {period}\n'
            '[[line]]\nport = "{bus}"\ntimeout_ms = 100\nretries = 0\n'
            '[[line.module]]\nstation = 1\nname = "boiler-1"\n'
            '[[line.module]]\nstation = 2\nname = "{second}"\n')
        values = {"http": self.http, "mqtt": 0, "tcp": 0, "writes": "false", "idle": 60, "ca": "", "allow": "", "bus": os.path.join(self.dir, "bus"),
                  "second": "锅炉2", "period": "0.2"}
        values.update(subst)
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.format(**values))
        return path

    def start(self, path):
        d = Daemon(path)
        self.addCleanup(d.stop)
        return d

    def wait_metric(self, predicate, timeout_s=WAIT_S):
        last = [""]

        def check():
            try:
                last[0] = metrics(self.http)
            except OSError:
                return None
            return last[0] if predicate(last[0]) else None
        try:
            return poll_until(check, timeout_s)
        except AssertionError:
            raise AssertionError("metrics never matched:\n" + last[0])


class Metrics(WithBus):
    def test_promtool_accepts_the_real_output_and_values_match_the_bus(self):
        d = self.start(self.config())
        text = self.wait_metric(
            lambda t: sample(t, "kv52_up", module="锅炉2") == 1 and
            sample(t, "kv52_up", module="boiler-1") == 1)
        check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                               capture_output=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout.decode() + check.stderr.decode())
        # CH5 is a sensor error: flagged, no temperature; the other channels have one.
        self.assertEqual(sample(text, "kv52_sensor_error", module="boiler-1", channel="5"), 1)
        self.assertIsNone(sample(text, "kv52_temperature_celsius", module="boiler-1", channel="5"))
        self.assertIsNotNone(sample(text, "kv52_temperature_celsius", module="boiler-1",
                                    channel="1"))
        self.assertIsNotNone(sample(text, "kv52_module_temperature_celsius", module="锅炉2"))
        self.assertEqual(d.stop(), 0)
        self.assertIn("SIGTERM", d.log())
        # Station 2 is asked right after station 1 answered: the line was quiet 3.5 characters
        # first, or module 2 would take the request for the tail of that answer.
        log = read_text(self.traffic)
        self.assertIn("M2 RX 02 03", log)
        self.assertNotIn("less than 3.5 characters", log)

    def test_powered_off_module_goes_down_and_comes_back_while_the_other_keeps_its_rate(self):
        d = self.start(self.config())
        self.wait_metric(lambda t: sample(t, "kv52_up", module="锅炉2") == 1)
        with open(self.control, "w") as f:
            f.write("power-off 2\n")
        text = self.wait_metric(lambda t: sample(t, "kv52_up", module="锅炉2") == 0)
        self.assertEqual(sample(text, "kv52_up", module="boiler-1"), 1)
        self.assertIsNone(sample(text, "kv52_temperature_celsius", module="锅炉2", channel="1"))
        with open(self.control, "w") as f:
            f.write("power-on 2\n")
        # Asked again within 10 s.
        self.wait_metric(lambda t: sample(t, "kv52_up", module="锅炉2") == 1, timeout_s=30)
        # The journal told each change once, with the line, the module and why.
        who = f"line {self.dir}/bus: module 锅炉2 (station 2): "
        d.wait_log(who + "answers again")
        log = d.log()
        self.assertEqual(log.count(who + "answers\n"), 1, log)
        offline = who + ("offline, no answer to 3 polls in a row (the last: no reply within "
                         "100 ms)")
        self.assertEqual(log.count(offline), 1, log)
        self.assertEqual(log.count(who + "answers again"), 1, log)
        self.assertLess(log.index(offline), log.index(who + "answers again"))
        self.assertEqual(log.count("module boiler-1 (station 1): "), 1, log)  # it answered

    def test_line_away_and_back(self):
        bus = os.path.join(self.dir, "bus")
        d = self.start(self.config())
        self.wait_metric(lambda t: sample(t, "kv52_up", module="boiler-1") == 1)
        self.sim.stop()
        self.wait_metric(lambda t: sample(t, "kv52_up", module="boiler-1") == 0)
        self.sim = PathProcess([SIM, "--link", bus, "--module", "station=1",
                                "--module", "station=2"], "kv52-sim again")
        self.addCleanup(self.sim.stop)
        self.wait_metric(lambda t: sample(t, "kv52_up", module="boiler-1") == 1 and
                         sample(t, "kv52_line_open", line=bus) == 1)
        # The journal: the line failed (why), could not be opened (why), was open again, once
        # each; the modules went offline and answered again.
        d.wait_log(f"line {bus}: module 锅炉2 (station 2): answers again")
        log = d.log()
        self.assertEqual(log.count(f"line {bus}: failed ("), 1, log)
        self.assertEqual(log.count(f"line {bus}: open again"), 1, log)
        self.assertEqual(log.count(f"line {bus}: opened"), 1, log)
        failed = log.index(f"line {bus}: failed (")
        self.assertLess(failed, log.index(f"line {bus}: open again"))
        for who in ("boiler-1 (station 1)", "锅炉2 (station 2)"):
            self.assertEqual(log.count(f"line {bus}: module {who}: offline, "), 1, log)
            self.assertEqual(log.count(f"line {bus}: module {who}: answers again"), 1, log)


BAD_CASES = [
    # (what, text, the key named in the message, its line)
    ("name twice", '[[line]]\nport = "/dev/x"\n[[line.module]]\nstation = 1\nname = "a"\n'
     '[[line.module]]\nstation = 2\nname = "a"\n', "line[1].module[2].name", 8),
    ("unit 0", '[[line]]\nport = "/dev/x"\n[[line.module]]\nstation = 1\nname = "a"\nunit = 0\n',
     "line[1].module[1].unit", 6),
    ("station 300", '[[line]]\nport = "/dev/x"\n[[line.module]]\nstation = 300\nname = "a"\n',
     "line[1].module[1].station", 4),
    ("listen", '[prometheus]\nlisten = "everywhere"\n[[line]]\nport = "/dev/x"\n'
     '[[line.module]]\nstation = 1\nname = "a"\n', "prometheus.listen", 2),
]


class ParityLines(unittest.TestCase):
    """Two modules on a line with parity, with and without a second stop bit: a character is 11
    or 12 bits there, and the 3.5 characters of quiet before the next module's request are
    that much longer than at 8N1."""

    def test_the_next_module_is_asked_once_the_line_was_quiet_35_characters(self):
        for stop in (1, 2):
            with self.subTest(line=f"9600 8E{stop}"):
                d = tempfile.mkdtemp(prefix="kv52d-test-")
                self.addCleanup(shutil.rmtree, d, True)
                bus = os.path.join(d, "bus")
                traffic = os.path.join(d, "traffic.log")
                sim = PathProcess([SIM, "--link", bus, "--traffic", traffic,
                                   "--module", f"station=1,parity=even,stop={stop}",
                                   "--module", f"station=2,parity=even,stop={stop}"], "kv52-sim")
                self.addCleanup(sim.stop)
                config = os.path.join(d, "kv52d.toml")
                with open(config, "w") as f:
                    f.write('name = "test"\n[poll]\ntemperatures = 0.1\n'
                            f'[[line]]\nport = "{bus}"\nparity = "even"\nstop = {stop}\n'
                            '[[line.module]]\nstation = 1\nname = "m1"\n'
                            '[[line.module]]\nstation = 2\nname = "m2"\n')
                daemon = Daemon(config)
                self.addCleanup(daemon.stop)
                # Station 2's temperatures asked ten times, each right after station 1's answer.
                poll_until(lambda: read_text(traffic).count("M2 RX 02 03 00 28") >= 10, WAIT_S)
                self.assertEqual(daemon.stop(), 0, daemon.log())
                sim.stop()
                log = read_text(traffic)
                self.assertIn("TX 02 03 40", log)
                self.assertNotIn("less than 3.5 characters", log)


class CheckConfig(WithBus):
    def test_good_file_exits_0(self):
        p = subprocess.run([KV52D, "--check-config", self.config()], capture_output=True,
                           timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr.decode())

    def test_bad_files_name_key_and_line_and_exit_non_zero(self):
        for what, text, key, line in BAD_CASES:
            with self.subTest(what):
                path = self.config(text.replace("{", "{{").replace("}", "}}"))
                p = subprocess.run([KV52D, "--check-config", path], capture_output=True,
                                   timeout=30)
                self.assertEqual(p.returncode, 2)
                self.assertIn(f"{path}:{line}: {key}: ", p.stderr.decode())
                # Refused at start the same way, and nothing runs.
                p = subprocess.run([KV52D, "--config", path], capture_output=True, timeout=30)
                self.assertEqual(p.returncode, 2)
                self.assertIn(f"{key}: ", p.stderr.decode())

    def test_password_file_others_can_read_is_refused(self):
        secret = os.path.join(self.dir, "secret")
        with open(secret, "w") as f:
            f.write("pw\n")
        os.chmod(secret, 0o644)
        text = ('[mqtt]\nuser = "u"\npassword_file = "' + secret + '"\n[[line]]\nport = "/dev/x"\n'
                '[[line.module]]\nstation = 1\nname = "a"\n')
        path = self.config(text.replace("{", "{{").replace("}", "}}"))
        p = subprocess.run([KV52D, "--check-config", path], capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 2)
        self.assertIn(":3: mqtt.password_file: ", p.stderr.decode())
        os.chmod(secret, stat.S_IRUSR | stat.S_IWUSR)
        p = subprocess.run([KV52D, "--check-config", path], capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr.decode())


    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                         "needs root to give files to a group and to run as another group")
    def test_password_file_of_the_group_kv52d_runs_as_is_taken(self):
        # Debian's layout for a service's secrets: owned by root, group the service's, 0640;
        # here the group nogroup, kv52d run as nobody:nogroup as its unit would run it.
        os.chmod(self.dir, 0o755)
        secret = os.path.join(self.dir, "mqtt-password")
        with open(secret, "w") as f:
            f.write("pw\n")
        nogroup = 65534
        os.chown(secret, 0, nogroup)
        os.chmod(secret, 0o640)
        text = ('[mqtt]\nuser = "u"\npassword_file = "' + secret + '"\n[[line]]\nport = "/dev/x"\n'
                '[[line.module]]\nstation = 1\nname = "a"\n')
        path = self.config(text.replace("{", "{{").replace("}", "}}"))
        os.chmod(path, 0o644)
        as_service = ["setpriv", f"--reuid={nogroup}", f"--regid={nogroup}", "--clear-groups"]
        p = subprocess.run(as_service + [KV52D, "--check-config", path], capture_output=True,
                           timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        # Checked as root (the group root), the group nogroup is someone else: refused,
        # naming who can read the file and which group kv52d runs as.
        p = subprocess.run([KV52D, "--check-config", path], capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 2)
        err = p.stderr.decode()
        self.assertIn(":3: mqtt.password_file: ", err)
        group = subprocess.run(["getent", "group", str(nogroup)], capture_output=True,
                               text=True).stdout.split(":")[0] or str(nogroup)
        self.assertIn(f"can be read by its owner root and the group {group}; kv52d runs as "
                      "the group root", err)
        # Every user of the machine: refused for the service's own group too.
        os.chmod(secret, 0o644)
        p = subprocess.run(as_service + [KV52D, "--check-config", path], capture_output=True,
                           timeout=30)
        self.assertEqual(p.returncode, 2)
        self.assertIn("every user of this machine", p.stderr.decode())


class Signals(WithBus):
    def test_sighup_takes_a_good_file_and_refuses_a_bad_one(self):
        path = self.config()
        d = self.start(path)
        self.wait_metric(lambda t: sample(t, "kv52_up", module="锅炉2") == 1)
        # A bad file: refused with the key named, the old configuration goes on.
        self.config(name="kv52d.toml", second="a#b")
        d.signal(signal.SIGHUP)
        d.wait_log("configuration refused")
        self.assertIn("line[1].module[2].name", d.log())
        self.assertEqual(sample(metrics(self.http), "kv52_up", module="锅炉2"), 1)
        # A good one: the renamed module is polled under its new name.
        self.config(name="kv52d.toml", second="kettle")
        d.signal(signal.SIGHUP)
        text = self.wait_metric(lambda t: sample(t, "kv52_up", module="kettle") == 1)
        self.assertIsNone(sample(text, "kv52_up", module="锅炉2"))
        self.assertEqual(d.stop(), 0)

    def test_listen_address_taken_is_an_error_at_start(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", self.http))
            s.listen()
            d = Daemon(self.config())
            self.assertEqual(d.proc.wait(timeout=30), 1)
            d.stop()
            self.assertIn("prometheus.listen: cannot listen on 127.0.0.1:%d" % self.http,
                          d.log())


class SystemdNotify(WithBus):
    """What systemd hears over $NOTIFY_SOCKET (a datagram socket of the test's): READY=1 once
    the listeners are bound, WATCHDOG=1 at half the interval asked for, RELOADING=1 and READY=1
    around SIGHUP, STOPPING=1 at SIGTERM; nothing but the error when a port is taken."""

    def setUp(self):
        super().setUp()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.sock.close)
        self.path = os.path.join(self.dir, "notify")
        self.sock.bind(self.path)
        self.sock.settimeout(WAIT_S)
        self.env = {"NOTIFY_SOCKET": self.path, "WATCHDOG_USEC": "200000"}

    def next_state(self):
        return self.sock.recv(4096).decode()

    def next_news(self):
        """The next state that is not the watchdog's beat."""
        state = self.next_state()
        while state == "WATCHDOG=1":
            state = self.next_state()
        return state

    def test_ready_watchdog_reload_and_stop(self):
        d = self.start_with_env()
        self.assertEqual(self.next_state(), "READY=1")
        self.assertEqual(self.next_state(), "WATCHDOG=1")
        self.assertEqual(self.next_state(), "WATCHDOG=1")
        d.signal(signal.SIGHUP)
        self.assertEqual(self.next_news(), "RELOADING=1")
        self.assertEqual(self.next_news(), "READY=1")
        d.signal(signal.SIGTERM)
        self.assertEqual(self.next_news(), "STOPPING=1")
        self.assertEqual(d.proc.wait(timeout=20), 0)

    def test_never_ready_when_a_port_is_taken(self):
        with taken_port(self.http):
            d = self.start_with_env()
            self.assertEqual(d.proc.wait(timeout=10), 1)
        self.sock.settimeout(0)
        with self.assertRaises(BlockingIOError):
            self.sock.recv(4096)

    def start_with_env(self):
        d = Daemon(self.config(), env=self.env)
        self.addCleanup(d.stop)
        return d


RELOAD_CONFIG = (
    'name = "test"\n'
    '[prometheus]\nlisten = "127.0.0.1:{http}"\n'
    '[modbus_tcp]\nlisten = "127.0.0.1:{tcp}"\n'
    '[poll]\ntemperatures = 0.1\n'
    '[[line]]\nport = "{bus}"\ntimeout_ms = 1000\n'
    '[[line.module]]\nstation = 1\nname = "boiler-1"\n'
    '{second}'
    '[[line]]\nport = "{bus2}"\ntimeout_ms = 1000\n'
    '[[line.module]]\nstation = 7\nname = "kiln"\nunit = 70\n')
SECOND = '[[line.module]]\nstation = 2\nname = "锅炉2"\n'


class Reload(WithBus):
    """SIGHUP with two lines: what did not change goes on without a gap."""

    def setUp(self):
        super().setUp()
        self.bus2 = os.path.join(self.dir, "bus2")
        self.sim2 = PathProcess([SIM, "--link", self.bus2, "--module", "station=7",
                                 "--seed", "3"], "kv52-sim (second line)")
        self.addCleanup(self.sim2.stop)
        self.tcp = free_port()

    def write(self, **subst):
        values = {"tcp": self.tcp, "bus2": self.bus2, "second": SECOND}
        values.update(subst)
        return self.config(RELOAD_CONFIG, **values)

    def cycles(self, text, bus):
        return sample(text, "kv52_poll_duration_seconds_count", line=bus)

    def test_one_lines_modules_change_while_a_client_reads_the_other_line(self):
        path = self.write()
        d = self.start(path)
        self.wait_metric(lambda t: sample(t, "kv52_up", module="kiln") == 1 and
                         sample(t, "kv52_up", module="锅炉2") == 1)
        # A client reads the second line over one connection all through the reload.
        client = ModbusTcpClient("127.0.0.1", port=self.tcp, timeout=10)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)
        reads, errors, stop = [0], [], threading.Event()

        def read():
            while not stop.is_set():
                r = client.read_holding_registers(0x1E, 1, slave=70)
                if r.isError() or r.registers != [7]:
                    errors.append(r)
                reads[0] += 1
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        self.addCleanup(lambda: (stop.set(), reader.join(timeout=30)))
        poll_until(lambda: reads[0] >= 3, WAIT_S)
        before = metrics(self.http)
        opened = d.log().count(f"line {self.bus2}: opened")
        self.assertEqual(opened, 1, d.log())

        # The first line loses station 2 and gains nothing else; the second is untouched.
        self.write(second="")
        d.signal(signal.SIGHUP)
        d.wait_log("in force")
        at_reload = reads[0]
        text = self.wait_metric(lambda t: sample(t, "kv52_up", module="锅炉2") is None and
                                self.cycles(t, self.bus2) >= self.cycles(before, self.bus2) + 5)
        poll_until(lambda: reads[0] >= at_reload + 5, WAIT_S)
        stop.set()
        reader.join(timeout=30)
        self.assertEqual(errors, [])
        log = d.log()
        self.assertEqual(log.count(f"line {self.bus2}: opened"), 1, log)  # never opened again
        self.assertEqual(log.count(f"line {self.dir}/bus: opened"), 1, log)  # taken in place
        self.assertIn(f"line {self.dir}/bus: updated", log)
        # The counters of both lines went on from where they were: the same owners.
        for bus in (self.bus2, os.path.join(self.dir, "bus")):
            self.assertGreater(self.cycles(text, bus), self.cycles(before, bus))
            self.assertGreaterEqual(sample(text, "kv52_requests_total", line=bus, outcome="ok"),
                                    sample(before, "kv52_requests_total", line=bus, outcome="ok"))
        self.assertEqual(sample(text, "kv52_up", module="kiln"), 1)
        self.assertEqual(sample(text, "kv52_up", module="boiler-1"), 1)
        self.assertEqual(d.stop(), 0)

    def test_new_line_settings_open_only_that_line_again(self):
        path = self.write()
        d = self.start(path)
        bus1 = os.path.join(self.dir, "bus")
        before = self.wait_metric(lambda t: self.cycles(t, self.bus2) >= 20 and
                                  self.cycles(t, bus1) >= 3)
        client = ModbusTcpClient("127.0.0.1", port=self.tcp, timeout=10)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)
        self.assertEqual(client.read_holding_registers(0x1E, 1, slave=1).registers, [1])
        with open(path, encoding="utf-8") as f:
            text = f.read()
        second = text.index(f'port = "{self.bus2}"')
        with open(path, "w", encoding="utf-8") as f:
            f.write(text[:second] + text[second:].replace("timeout_ms = 1000", "timeout_ms = 800"))
        d.signal(signal.SIGHUP)
        d.wait_log("in force")
        # The second line's counters start again with its new owner; the first goes on.
        text = self.wait_metric(lambda t: sample(t, "kv52_up", module="kiln") == 1 and
                                self.cycles(t, bus1) > self.cycles(before, bus1))
        self.assertLess(self.cycles(text, self.bus2), self.cycles(before, self.bus2))
        log = d.log()
        self.assertEqual(log.count(f"line {self.bus2}: opened"), 2, log)
        self.assertEqual(log.count(f"line {bus1}: opened"), 1, log)
        # The Modbus TCP listener did not change: the same connection reaches both lines.
        self.assertEqual(client.read_holding_registers(0x1E, 1, slave=70).registers, [7])
        self.assertEqual(client.read_holding_registers(0x1E, 1, slave=1).registers, [1])
        self.assertEqual(d.stop(), 0)

    def test_a_listener_that_cannot_start_keeps_the_old_configuration_whole(self):
        path = self.write()
        d = self.start(path)
        self.wait_metric(lambda t: sample(t, "kv52_up", module="kiln") == 1 and
                         sample(t, "kv52_up", module="锅炉2") == 1)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            # A new Modbus TCP address that is in use, and the first line's module removed.
            with open(path, encoding="utf-8") as f:
                text = f.read().replace(f"127.0.0.1:{self.tcp}", f"127.0.0.1:{port}")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace(SECOND, ""))
            d.signal(signal.SIGHUP)
            d.wait_log("configuration refused")
        self.assertIn(f"modbus_tcp.listen: cannot listen on 127.0.0.1:{port}", d.log())
        # The old port serves, the module the file dropped is still polled.
        c = ModbusTcpClient("127.0.0.1", port=self.tcp, timeout=10)
        self.assertTrue(c.connect())
        self.addCleanup(c.close)
        r = c.read_holding_registers(0x1E, 1, slave=2)
        self.assertFalse(r.isError(), r)
        self.assertEqual(r.registers, [2])
        self.assertEqual(sample(metrics(self.http), "kv52_up", module="锅炉2"), 1)
        self.assertEqual(d.stop(), 0)


class Broker:
    """A real mosquitto on a loopback port of its own, started and stopped by its pid; with
    `tls` (certificate and key files) its listener speaks TLS, with `client_ca` it asks every
    client for a certificate of that authority."""

    def __init__(self, directory, port, tls=None, name="mosquitto.conf", client_ca=None):
        self.port = port
        self.conf = os.path.join(directory, name)
        self.log = self.conf + ".log"
        with open(self.conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "log_dest stderr\nlog_type all\nconnection_messages true\n")
            if tls:
                f.write(f"certfile {tls[0]}\nkeyfile {tls[1]}\n")
                if os.geteuid() == 0:
                    f.write("user root\n")  # the files are in the test's private folder
            if client_ca:  # only clients with a certificate of that authority
                f.write(f"cafile {client_ca}\nrequire_certificate true\n")
        self.start()

    def start(self):
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(["mosquitto", "-c", self.conf],
                                         stdout=subprocess.DEVNULL, stderr=log)
        poll_until(lambda: accepts(self.port), WAIT_S)

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=20)

    def clients(self):
        """The client ids that connected so far, by the broker's log."""
        return re.findall(r"New client connected from \S+ as (\S+)", read_text(self.log))

    def wait_client(self, client_id):
        try:
            poll_until(lambda: client_id in self.clients(), WAIT_S)
        except AssertionError:
            raise AssertionError(f"{client_id} never connected:\n" + read_text(self.log))


class Subscriber:
    """mosquitto_sub -v on the given filters; its lines collected as they come."""

    def __init__(self, port, *filters, fmt=None, tls=()):
        """`fmt`: mosquitto_sub's -F (e.g. "%r %q %t %p": retained, QoS, topic, payload);
        `tls`: its TLS options."""
        argv = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "2" if fmt else "1"]
        argv += ["-F", fmt] if fmt else ["-v"]
        argv += list(tls)
        for f in filters:
            argv += ["-t", f]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._lock:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def messages(self, topic):
        with self._lock:
            return [l[len(topic) + 1:] for l in self.lines if l.startswith(topic + " ") or
                    l == topic]

    def wait(self, topic, predicate=lambda p: True, timeout_s=WAIT_S):
        try:
            return poll_until(lambda: next((p for p in self.messages(topic) if predicate(p)),
                                           None), timeout_s)
        except AssertionError:
            with self._lock:
                raise AssertionError(f"no message on {topic}:\n" + "\n".join(self.lines[-20:]))

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=20)


MQTT_CONFIG = (
    'name = "test"\n'
    '[prometheus]\nlisten = "127.0.0.1:{http}"\n'
    '[mqtt]\nport = {mqtt}\n'
    '[poll]\ntemperatures = 0.2\n'
    '[[line]]\nport = "{bus}"\ntimeout_ms = 100\nretries = 0\n'
    '[[line.module]]\nstation = 1\nname = "boiler-1"\n'
    '[[line.module]]\nstation = 2\nname = "{second}"\n')


LISTENERS_CONFIG = (
    'name = "test"\n'
    '[prometheus]\nlisten = "127.0.0.1:{http}"\n'
    '[modbus_tcp]\nlisten = "127.0.0.1:{tcp}"\n'
    '[mqtt]\nport = {mqtt}\nclient_id = "kv52d-listeners"\n'
    '[[line]]\nport = "{bus}"\ntimeout_ms = 100\n'
    '[[line.module]]\nstation = 1\nname = "boiler-1"\n')


def taken_port(port):
    """A socket listening on 127.0.0.1:port that would share it with anyone asking for
    SO_REUSEPORT: a kv52d that asked for it would bind beside it instead of failing."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("127.0.0.1", port))
    s.listen()
    return s


class Listeners(WithBus):
    """Every listener is bound before anything else starts; one that cannot be is named with
    its address and reason, kv52d ends at once, and the broker never sees it."""

    def setUp(self):
        super().setUp()
        self.broker = Broker(self.dir, free_port())
        self.addCleanup(self.broker.stop)
        self.tcp = free_port()

    def test_a_port_taken_ends_the_start_before_mqtt_or_polls(self):
        for key, port in (("modbus_tcp.listen", self.tcp), ("prometheus.listen", self.http)):
            with self.subTest(key), taken_port(port):
                before = len(self.broker.clients())
                path = self.config(LISTENERS_CONFIG, mqtt=self.broker.port, tcp=self.tcp)
                d = Daemon(path)
                self.assertEqual(d.proc.wait(timeout=10), 1, d.log())
                d.stop()
                self.assertIn(f"{key}: cannot listen on 127.0.0.1:{port}: address already in use",
                              d.log())
                self.assertNotIn("polling", d.log())
                # The broker has logged a later client: had kv52d connected, it came first.
                sentinel = "sentinel-" + key
                subprocess.run(["mosquitto_pub", "-p", str(self.broker.port), "-i", sentinel,
                                "-t", "t", "-m", "m"], check=True, timeout=30)
                self.broker.wait_client(sentinel)
                self.assertEqual(self.broker.clients()[before:], [sentinel])
                traffic = read_text(self.traffic) if os.path.exists(self.traffic) else ""
                self.assertNotIn(" RX ", traffic)  # nothing was asked on the line

    def test_sigterm_ends_it_with_clients_connected_to_every_listener(self):
        d = self.start(self.config(LISTENERS_CONFIG, mqtt=self.broker.port, tcp=self.tcp))
        self.broker.wait_client("kv52d-listeners")
        self.wait_metric(lambda t: sample(t, "kv52_up", module="boiler-1") == 1)
        idle = socket.create_connection(("127.0.0.1", self.http))
        half = socket.create_connection(("127.0.0.1", self.http))
        half.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
        modbus = socket.create_connection(("127.0.0.1", self.tcp))
        for s in (idle, half, modbus):
            self.addCleanup(s.close)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.proc.wait(timeout=10), 0, d.log())
        self.assertEqual(idle.recv(100), b"")

    def test_check_config_refuses_two_listeners_on_one_address(self):
        path = self.config(LISTENERS_CONFIG, mqtt=self.broker.port, tcp=self.http)
        p = subprocess.run([KV52D, "--check-config", path], capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 2)
        self.assertIn(f"{path}:5: modbus_tcp.listen: 127.0.0.1:{self.http} is already "
                      f"prometheus.listen (127.0.0.1:{self.http}, line 3): one listener per "
                      "address", p.stderr.decode())


def healthz(port):
    """(status, the JSON) of GET /healthz."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=10) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


class Health(WithBus):
    """/healthz and the service's metrics follow the broker (a real mosquitto) and the line."""

    def setUp(self):
        super().setUp()
        self.broker = Broker(self.dir, free_port())
        self.addCleanup(self.broker.stop)

    def wait_health(self, status):
        last = [None]

        def check():
            try:
                last[0] = healthz(self.http)
            except OSError:
                return None
            return last[0] if last[0][0] == status else None
        try:
            return poll_until(check, WAIT_S)[1]
        except AssertionError:
            raise AssertionError(f"/healthz never answered {status}: {last[0]}")

    def test_healthz_follows_the_broker_and_the_line(self):
        self.start(self.config(MQTT_CONFIG, mqtt=self.broker.port))
        body = self.wait_health(200)
        self.assertEqual(body["problems"], [])
        self.assertEqual(body["mqtt"]["connected"], True)
        text = self.wait_metric(lambda t: sample(t, "kv52_mqtt_connected") == 1 and
                                sample(t, "kv52_last_success_timestamp_seconds",
                                       module="锅炉2") is not None)
        version = subprocess.run([KV52D, "--version"], capture_output=True, timeout=30,
                                 check=True).stdout.decode().split()[1]
        self.assertEqual(sample(text, "kv52_build_info", version=version), 1)
        self.assertGreater(sample(text, "kv52_module_requests_total", module="boiler-1",
                                  outcome="ok"), 0)
        self.assertGreater(sample(text, "kv52_last_success_timestamp_seconds", module="锅炉2"),
                           time.time() - 3600)
        check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                               capture_output=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout.decode() + check.stderr.decode())

        self.broker.stop()
        body = self.wait_health(503)
        self.assertEqual(body["problems"],
                         [f"the MQTT broker 127.0.0.1:{self.broker.port} is not connected"])
        self.assertEqual(sample(metrics(self.http), "kv52_mqtt_connected"), 0)
        self.broker.start()
        self.wait_health(200)

        self.sim.stop()
        body = self.wait_health(503)
        self.assertEqual(body["problems"], [f"line {os.path.join(self.dir, 'bus')} is not open"])


    def test_the_service_page_counts_scrapes_and_the_mqtt_publishes(self):
        self.start(self.config(MQTT_CONFIG + '[web]\nlisten = "127.0.0.1:{http}"\n',
                               mqtt=self.broker.port))

        def service():
            with urllib.request.urlopen(f"http://127.0.0.1:{self.http}/api/service",
                                        timeout=10) as r:
                return json.loads(r.read().decode())
        # Published and confirmed by the broker: nothing left waiting, the time a recent one.
        def confirmed():
            try:
                m = service()["mqtt"]
            except OSError:  # the listener not up yet
                return None
            return m if m["connected"] and m["last_publish"] and m["waiting"] == 0 else None
        mqtt = poll_until(confirmed, WAIT_S)
        self.assertLess(abs(mqtt["last_publish"] / 1000 - time.time()), 600)
        before = service()["prometheus_scrapes"]
        metrics(self.http)
        metrics(self.http)
        self.assertEqual(service()["prometheus_scrapes"], before + 2)


class WithBroker(WithBus):
    """The bus and a broker of the test's own."""

    def setUp(self):
        super().setUp()
        self.broker = Broker(self.dir, free_port())
        self.addCleanup(self.broker.stop)

    def subscribe(self, *filters, **options):
        s = Subscriber(self.broker.port, *filters, **options)
        self.addCleanup(s.stop)
        return s


class Mqtt(WithBroker):
    def test_state_channels_availability_discovery_and_offline_at_stop(self):
        sub = self.subscribe("kv52/#", "homeassistant/#")
        d = self.start(self.config(MQTT_CONFIG, mqtt=self.broker.port))
        sub.wait("kv52/test/status", lambda p: p == "online")
        state = json.loads(sub.wait("kv52/test/boiler-1/state",
                                    lambda p: json.loads(p)["id"] is not None))
        self.assertEqual(len(state["temperatures"]), 32)
        self.assertIsNone(state["temperatures"][4])  # CH5 a sensor error
        self.assertEqual(state["enabled"], [True] * 32)
        self.assertEqual(state["station"], 1)
        # Numbers from the first message on: nothing is published before the first read.
        ch1 = float(sub.wait("kv52/test/boiler-1/ch1"))
        self.assertIn(ch1, [json.loads(p)["temperatures"][0]
                            for p in sub.messages("kv52/test/boiler-1/state")])
        self.assertEqual(sub.wait("kv52/test/boiler-1/ch5"), "null")
        sub.wait("kv52/test/锅炉2/availability", lambda p: p == "online")
        config = json.loads(sub.wait("homeassistant/sensor/kv52d_test/boiler-1_ch1/config"))
        self.assertEqual(config["device_class"], "temperature")
        self.assertEqual(config["state_topic"], "kv52/test/boiler-1/ch1")
        self.assertEqual(d.stop(), 0)
        sub.wait("kv52/test/status", lambda p: p == "offline")
        # Retained: a reader that comes later sees the last word.
        late = self.subscribe("kv52/test/status")
        late.wait("kv52/test/status", lambda p: p == "offline")

    def test_powered_off_module_is_offline_then_online(self):
        sub = self.subscribe("kv52/test/+/availability")
        self.start(self.config(MQTT_CONFIG, mqtt=self.broker.port))
        sub.wait("kv52/test/锅炉2/availability", lambda p: p == "online")
        sub.wait("kv52/test/boiler-1/availability", lambda p: p == "online")
        # From the first poll's verdict on: no `offline` before it that the poll turns `online`
        # (Home Assistant saw every start as a flap).
        for module in ("锅炉2", "boiler-1"):
            self.assertEqual(sub.messages(f"kv52/test/{module}/availability")[0], "online")
        before = len(sub.messages("kv52/test/boiler-1/availability"))
        with open(self.control, "w") as f:
            f.write("power-off 2\n")
        sub.wait("kv52/test/锅炉2/availability", lambda p: p == "offline")
        self.assertEqual(len(sub.messages("kv52/test/boiler-1/availability")), before)
        with open(self.control, "w") as f:
            f.write("power-on 2\n")
        poll_until(lambda: sub.messages("kv52/test/锅炉2/availability")[-1] == "online", 30)

    def test_broker_away_and_back_gets_the_state_again(self):
        d = self.start(self.config(MQTT_CONFIG, mqtt=self.broker.port))
        d.wait_log("mqtt: connected")
        self.broker.stop()
        d.wait_log("connection to the broker lost")
        # Polling goes on while the broker is away, and memory stays flat: only the latest
        # value per topic is kept.
        cycles = lambda t: sample(t, "kv52_poll_duration_seconds_count",  # noqa: E731
                                  line=os.path.join(self.dir, "bus"))
        start = cycles(metrics(self.http))
        rss = [rss_kb(d.proc.pid)]
        self.wait_metric(lambda t: cycles(t) >= start + 50)
        rss.append(rss_kb(d.proc.pid))
        self.wait_metric(lambda t: cycles(t) >= start + 150)
        rss.append(rss_kb(d.proc.pid))
        if not sanitized():
            self.assertLess(rss[2] - rss[1], 512, rss)
        self.broker.start()  # no persistence: what arrives was published again
        sub = self.subscribe("kv52/#")
        sub.wait("kv52/test/status", lambda p: p == "online")
        sub.wait("kv52/test/boiler-1/state")
        sub.wait("kv52/test/boiler-1/ch1")
        self.assertEqual(d.log().count("mqtt: connected"), 2, d.log())
        # What the broker's going said, as one sentence.
        self.assertIn(f"mqtt: 127.0.0.1:{self.broker.port}: The connection was lost; trying again",
                      d.log())
        self.assertNotIn(".;", d.log())

    def test_renamed_module_has_its_retained_topics_cleared(self):
        path = self.config(MQTT_CONFIG, mqtt=self.broker.port)
        d = self.start(path)
        before = self.subscribe("kv52/test/锅炉2/state")
        before.wait("kv52/test/锅炉2/state")
        self.config(MQTT_CONFIG, mqtt=self.broker.port, second="kettle")
        d.signal(signal.SIGHUP)
        before.wait("kv52/test/锅炉2/state", lambda p: p in ("", "(null)"))  # cleared
        after = self.subscribe("kv52/test/kettle/state")
        after.wait("kv52/test/kettle/state")
        # The [mqtt] section did not change: the same connection published all of it.
        self.assertEqual(d.log().count("mqtt: connected"), 1, d.log())


NAMED_CONFIG = MQTT_CONFIG.replace(
    '[[line.module]]\nstation = 1\nname = "boiler-1"\n',
    '[[line.module]]\nstation = 1\nname = "boiler-1"\n'
    'channels = {{ 1 = "flue gas", 7 = "return \\"B\\"" }}\n')


class MqttCommands(WithBroker):
    """Commands through a real mosquitto: mosquitto_pub sends them, mosquitto_sub reads the
    results and Home Assistant's entities; the simulator's traffic log shows what reached the
    line, the audit file every attempt."""

    def test_allowed_commands_are_written_and_read_back_refused_ones_send_nothing(self):
        audit = os.path.join(self.dir, "audit.jsonl")
        text = MQTT_CONFIG.replace(
            "[poll]", '[writes]\nallow = ["enable", "offset"]\naudit_file = "{audit}"\n[poll]')
        sub = self.subscribe("kv52/#", "homeassistant/#")
        self.start(self.config(text, mqtt=self.broker.port, audit=audit))
        switch = "homeassistant/switch/kv52d_test/boiler-1_ch3_enable/config"
        config = json.loads(sub.wait(switch, lambda p: p != ""))
        self.assertEqual(config["command_topic"], "kv52/test/boiler-1/ch3/enable/set")
        number = json.loads(sub.wait("homeassistant/number/kv52d_test/boiler-1_ch2_offset/config"))
        self.assertEqual((number["min"], number["max"], number["step"]), (-3276.8, 3276.7, 0.1))

        def pub(topic, payload):
            p = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port),
                                "-q", "1", "-t", "kv52/test/boiler-1/" + topic, "-m", payload],
                               capture_output=True, timeout=30)
            self.assertEqual(p.returncode, 0, p.stderr.decode())

        def result(key):
            return json.loads(sub.wait("kv52/test/boiler-1/result",
                                       lambda p: json.loads(p)["key"] == key))

        pub("ch3/enable/set", "off")
        r = result("ch3.enable")
        self.assertEqual((r["result"], r["old"], r["new"], r["read_back"]),
                         ("confirmed", "on", "off", "off"))
        log = read_text(self.traffic)
        self.assertEqual(log.count("M1 RX 01 06 02 5A 00 00"), 1)
        # Its read-back; a poll between the write and it may see the channel off before the
        # state does and have the line owner read that enable once more itself.
        self.assertIn(log.count("M1 RX 01 03 02 5A 00 01"), (1, 2))
        sub.wait("kv52/test/boiler-1/state", lambda p: json.loads(p)["enabled"][2] is False)

        pub("ch2/k/set", "5")            # not allowed
        pub("ch2/offset/set", "abc")     # not a number
        pub("ch2/offset/set", "")        # nothing
        self.assertEqual(result("ch2.k")["result"], "refused")
        refused = [json.loads(p) for p in sub.messages("kv52/test/boiler-1/result")]
        poll_until(lambda: len(sub.messages("kv52/test/boiler-1/result")) >= 4, WAIT_S)
        refused = [json.loads(p) for p in sub.messages("kv52/test/boiler-1/result")][1:]
        self.assertEqual([r["result"] for r in refused], ["refused"] * 3)
        log = read_text(self.traffic)
        self.assertNotIn("M1 RX 01 06 06 05", log)
        self.assertNotIn("M1 RX 01 06 01 F5", log)
        poll_until(lambda: read_text(audit).count("\n") >= 4, WAIT_S)
        entries = [json.loads(l) for l in read_text(audit).splitlines()]
        self.assertEqual([(e["door"], e["who"], e["value"], e["result"]) for e in entries],
                         [("mqtt", "mqtt", "ch3.enable", "confirmed"),
                          ("mqtt", "mqtt", "ch2.k", "refused"),
                          ("mqtt", "mqtt", "ch2.offset", "refused"),
                          ("mqtt", "mqtt", "ch2.offset", "refused")])
        # Entities for allowed values only: no select for the type, no K.
        self.assertEqual([l for l in sub.lines if l.startswith("homeassistant/select/")], [])


class MqttFeatures(WithBroker):
    """Channel names, the deadband and the longest interval, QoS and retain, and Home
    Assistant's entities, through the real broker and Prometheus's promtool."""

    def test_named_channels_in_home_assistant_the_state_and_the_metrics(self):
        sub = self.subscribe("kv52/#", "homeassistant/#")
        self.start(self.config(NAMED_CONFIG, mqtt=self.broker.port))
        node = "homeassistant/sensor/kv52d_test/boiler-1"
        ch1 = json.loads(sub.wait(node + "_ch1/config"))
        ch7 = json.loads(sub.wait(node + "_ch7/config"))
        ch2 = json.loads(sub.wait(node + "_ch2/config"))
        self.assertEqual(ch1["name"], "flue gas")
        self.assertEqual(ch7["name"], 'return "B"')
        self.assertEqual(ch2["name"], "CH2")
        self.assertEqual(ch1["state_topic"], "kv52/test/boiler-1/ch1")  # topics keep the number
        for c in (ch1, ch2):
            self.assertEqual(c["suggested_display_precision"], 1)
            self.assertEqual(c["origin"]["name"], "kv52d")
            self.assertTrue(c["origin"]["sw_version"])
            self.assertTrue(c["origin"]["support_url"].startswith("https://"))
        module = json.loads(sub.wait(node + "_module_temperature/config"))
        self.assertEqual(module["state_topic"], "kv52/test/boiler-1/state")
        self.assertEqual(module["device"], ch1["device"])
        state = json.loads(sub.wait("kv52/test/boiler-1/state",
                                    lambda p: json.loads(p)["module_temperature"] is not None))
        self.assertEqual(state["names"][0], "flue gas")
        self.assertEqual(state["names"][6], 'return "B"')
        self.assertIsNone(state["names"][1])
        text = self.wait_metric(lambda t: sample(t, "kv52_temperature_celsius", module="boiler-1",
                                                 channel="1", name="flue gas") is not None)
        self.assertIsNotNone(sample(text, "kv52_sensor_error", module="boiler-1", channel="7",
                                    name='return \\"B\\"'))
        self.assertIsNotNone(sample(text, "kv52_temperature_celsius", module="boiler-1",
                                    channel="2"))
        check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                               capture_output=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout.decode() + check.stderr.decode())

    def test_deadband_holds_the_channel_topics_while_the_state_moves(self):
        sub = self.subscribe("kv52/test/boiler-1/#")
        text = MQTT_CONFIG.replace("[mqtt]\n", "[mqtt]\ndeadband = 1.0\nmax_interval = 0\n")
        self.start(self.config(text, mqtt=self.broker.port))

        def readings():
            return [json.loads(p)["temperatures"] for p in sub.messages("kv52/test/boiler-1/state")]

        def changes():
            r = readings()
            return sum(a != b for x, y in zip(r, r[1:]) for a, b in zip(x, y))
        # The readings move (the simulated rooms have noise of a tenth, once a second) ...
        poll_until(lambda: changes() >= 10, WAIT_S)
        r = readings()
        for ch in range(32):
            with self.subTest(channel=ch + 1):
                sent = sub.messages(f"kv52/test/boiler-1/ch{ch + 1}")
                values = [x[ch] for x in r]
                self.assertGreaterEqual(len(sent), 1)
                if ch == 4:  # the sensor error
                    self.assertEqual(sent, ["null"])
                    continue
                # ... less than the band: each channel topic carries its first reading only.
                if max(values) - min(values) <= 1.0:
                    self.assertEqual(len(sent), 1, (sent, values))
                for a, b in zip(sent, sent[1:]):
                    self.assertGreater(abs(float(a) - float(b)), 1.0)

    def test_qos_and_retain_as_configured_discovery_retained_always(self):
        text = MQTT_CONFIG.replace("[mqtt]\n", "[mqtt]\nqos = 0\nretain = false\n")
        self.start(self.config(text, mqtt=self.broker.port))
        live = self.subscribe("kv52/#", fmt="%r %q %t %p")
        live.wait("0 0 kv52/test/boiler-1/state")  # QoS 0, not retained
        # One who comes later: the discovery configs were kept, the readings not.
        late = self.subscribe("kv52/#", "homeassistant/#", fmt="%r %q %t %p")
        late.wait("1 0 homeassistant/sensor/kv52d_test/boiler-1_ch1/config")
        late.wait("0 0 kv52/test/boiler-1/state")  # live: the retained came before it
        with late._lock:
            kept = [l for l in late.lines if l.startswith("1 ")]
        self.assertTrue(kept)
        self.assertTrue(all(" homeassistant/" in l for l in kept), kept)


CHANNEL_CONFIG = (
    'name = "test"\n'
    '[prometheus]\nlisten = "127.0.0.1:{http}"\n'
    '[mqtt]\nport = {mqtt}\n'
    '[poll]\ntemperatures = 0.2\n'
    '[[line]]\nport = "{bus}"\ntimeout_ms = 300\nretries = 1\n'
    '[[line.module]]\nstation = 1\nname = "boiler-1"\n'
    '[[line.module]]\nstation = 2\nname = "kettle"\n{own}')


class AnotherMaster(WithBus):
    """kv52ctl as another master on the bus (through the simulator's own TCP port, beside
    kv52d on its terminal) switches a channel off and on: kv52d shows it off at once, never as
    a sensor error until the next settings poll (ten minutes away), and on again as fast."""

    def setUp(self):
        super().setUp()
        self.sim.stop()
        self.sim_tcp = free_port()
        self.sim = PathProcess([SIM, "--link", os.path.join(self.dir, "bus"), "--module",
                                "station=1", "--module", "station=2", "--sensor-error", "5",
                                "--seed", "7", "--traffic", self.traffic, "--listen",
                                f"127.0.0.1:{self.sim_tcp}"], "kv52-sim with a TCP port")
        self.addCleanup(self.sim.stop)
        self.broker = Broker(self.dir, free_port())
        self.addCleanup(self.broker.stop)

    def kv52ctl(self, *args):
        p = subprocess.run([KV52CTL, "--port", f"tcp://127.0.0.1:{self.sim_tcp}", "--station",
                            "1", "--timeout", "2000", "--retries", "3", *args],
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout.decode() + p.stderr.decode())

    def test_channel_switched_off_is_shown_off_at_once_and_on_again(self):
        state = "kv52/test/boiler-1/state"
        ch7 = "homeassistant/sensor/kv52d_test/boiler-1_ch7/config"
        sub = Subscriber(self.broker.port, state, ch7)
        self.addCleanup(sub.stop)
        self.start(self.config(CHANNEL_CONFIG, mqtt=self.broker.port, own=""))
        sub.wait(state, lambda p: json.loads(p)["temperatures"][6] is not None)
        sub.wait(ch7, lambda p: p not in ("", "(null)"))
        self.wait_metric(lambda t: sample(t, "kv52_sensor_error", module="boiler-1",
                                          channel="7") == 0)
        scrapes = []

        def off(t):
            scrapes.append(t)
            return sample(t, "kv52_sensor_error", module="boiler-1", channel="7") is None

        self.kv52ctl("set", "enable", "off", "--ch", "7")
        text = self.wait_metric(off)
        self.assertIsNone(sample(text, "kv52_temperature_celsius", module="boiler-1",
                                 channel="7"))
        sub.wait(state, lambda p: json.loads(p)["enabled"][6] is False)
        sub.wait(ch7, lambda p: p in ("", "(null)"))  # Home Assistant's sensor removed
        # Never a sensor error in between: not in a state, not in a scrape.
        shown = [json.loads(p) for p in sub.messages(state)]
        self.assertEqual([m for m in shown if m["enabled"][6] and m["temperatures"][6] is None],
                         [])
        for t in scrapes:
            self.assertNotEqual(sample(t, "kv52_sensor_error", module="boiler-1", channel="7"),
                                1)
        # Found by one short read of that channel's enable (0x025E, one register), once.
        enable7 = "M1 RX 01 03 02 5E 00 01"
        self.assertEqual(read_text(self.traffic).count(enable7), 1)

        self.kv52ctl("set", "enable", "on", "--ch", "7")
        text = self.wait_metric(lambda t: sample(t, "kv52_sensor_error", module="boiler-1",
                                                 channel="7") == 0)
        self.assertIsNotNone(sample(text, "kv52_temperature_celsius", module="boiler-1",
                                    channel="7"))
        sub.wait(state, lambda p: json.loads(p)["enabled"][6] is True and
                 json.loads(p)["temperatures"][6] is not None)
        poll_until(lambda: sub.messages(ch7)[-1] not in ("", "(null)"), WAIT_S)
        self.assertEqual(read_text(self.traffic).count(enable7), 2)
        # CH5, a sensor error all along, is one still, and its enable was never asked again.
        self.assertEqual(sample(text, "kv52_sensor_error", module="boiler-1", channel="5"), 1)
        self.assertNotIn("M1 RX 01 03 02 5C 00 01", read_text(self.traffic))

    def test_a_module_with_its_own_period_is_asked_at_its_own_rate(self):
        self.start(self.config(CHANNEL_CONFIG, mqtt=self.broker.port,
                               own="temperatures = 2.0\n"))
        temps = lambda station: read_text(self.traffic).count(  # noqa: E731
            f"M{station} RX 0{station} 03 00 28 00 20")
        poll_until(lambda: temps(1) >= 40, WAIT_S)
        # Module 1 at the line's 0.2 s, the kettle at its own 2 s: about ten times fewer.
        self.assertLessEqual(temps(2), temps(1) // 10 + 2)
        self.assertGreaterEqual(temps(2), 2)


DEMO_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                           "daemon", "kv52d-demo.toml")


class DemoConfig(WithBus):
    """The example configuration for the demo bus of scripts/run.sh: good as it is, and the
    daemon it configures publishes both modules, serves /metrics and Modbus TCP (the file's
    port and listen addresses moved to this test's own)."""

    def test_check_config_accepts_the_file_as_it_is(self):
        p = subprocess.run([KV52D, "--check-config", DEMO_CONFIG], capture_output=True,
                           timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        with open(DEMO_CONFIG, encoding="utf-8") as f:
            text = f.read()
        self.assertLessEqual(len([l for l in text.splitlines()
                                  if l.strip() and not l.startswith("#")]), 13)

    def test_the_demo_bus_is_published(self):
        broker = Broker(self.dir, free_port())
        self.addCleanup(broker.stop)
        bus = os.path.join(self.dir, "demo-bus")
        sim = PathProcess([SIM, "--link", bus, "--module", "station=3", "--module", "station=12",
                           "--module", "station=47,baud=19200"], "kv52-sim (demo bus)")
        self.addCleanup(sim.stop)
        tcp = free_port()
        with open(DEMO_CONFIG, encoding="utf-8") as f:
            text = f.read()
        # The places that are the test's own; everything else as the file has it.
        text = re.sub(r'(?m)^port = "/tmp/kv52-demo-bus"$', f'port = "{bus}"', text)
        text = re.sub(r"(?m)^\[mqtt\].*$", f"[mqtt]\nport = {broker.port}", text)
        text = re.sub(r"(?m)^\[prometheus\].*$", f'[prometheus]\nlisten = "127.0.0.1:{self.http}"',
                      text)
        text = re.sub(r"(?m)^\[modbus_tcp\].*$", f'[modbus_tcp]\nlisten = "127.0.0.1:{tcp}"', text)
        text = re.sub(r"(?m)^\[web\].*$", f'[web]\nlisten = "127.0.0.1:{free_port()}"', text)
        self.assertIn(bus, text)
        path = os.path.join(self.dir, "demo.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        sub = Subscriber(broker.port, "kv52/#")
        self.addCleanup(sub.stop)
        d = self.start(path)
        for module in ("boiler-1", "boiler-2"):
            state = json.loads(sub.wait(f"kv52/demo/{module}/state",
                                        lambda p: json.loads(p)["id"] is not None))
            self.assertEqual(len(state["temperatures"]), 32)
        self.assertEqual(json.loads(sub.wait("kv52/demo/boiler-2/state"))["station"], 12)
        self.wait_metric(lambda t: sample(t, "kv52_up", module="boiler-1") == 1 and
                         sample(t, "kv52_up", module="boiler-2") == 1)
        p = subprocess.run(["mbpoll", "-m", "tcp", "-a", "12", "-0", "-r", "30", "-c", "1",
                            "-t", "4", "-1", "-p", str(tcp), "127.0.0.1"],
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout.decode() + p.stderr.decode())
        self.assertRegex(p.stdout.decode(), r"\[30\]:\s+12\n")
        self.assertEqual(d.stop(), 0)


REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class DemoScript(unittest.TestCase):
    """`bash scripts/run.sh --daemon` (with the programs built here, no display): its broker,
    metrics and Modbus TCP ports are its own, printed, and a broker already on 1883 (a user's
    Home Assistant broker; the test starts one there when none answers) hears nothing of it."""

    def test_the_demo_keeps_to_its_own_broker_and_ports(self):
        if os.path.exists("/tmp/kv52-demo-bus"):
            self.skipTest("a demo runs on this machine (/tmp/kv52-demo-bus)")
        work = tempfile.mkdtemp(prefix="kv52d-demo-test-")
        self.addCleanup(shutil.rmtree, work, True)
        if not accepts(1883):
            users = Broker(work, 1883, name="users-broker.conf")
            self.addCleanup(users.stop)
        theirs = Subscriber(1883, "#")
        self.addCleanup(theirs.stop)

        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["KV52_BUILD_DIR"] = os.path.dirname(os.path.dirname(os.path.abspath(KV52D)))
        proc = subprocess.Popen(["bash", os.path.join(REPO, "scripts", "run.sh"), "--daemon"],
                                cwd=REPO, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        out = []
        reader = threading.Thread(target=lambda: out.extend(
            l.decode(errors="replace") for l in proc.stdout), daemon=True)
        reader.start()

        def stop():
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGTERM)  # its trap stops kv52d, the broker, the bus
            proc.wait(timeout=30)
            reader.join(timeout=10)
        self.addCleanup(stop)

        def printed(pattern):
            try:
                return int(poll_until(lambda: next((m.group(1) for m in map(
                    lambda l: re.search(pattern, l), list(out)) if m), None), WAIT_S))
            except AssertionError:
                raise AssertionError(f"run.sh never printed {pattern!r}:\n" + "".join(out))
        mqtt = printed(r"own MQTT broker: mosquitto on 127\.0\.0\.1:(\d+)")
        http = printed(r"metrics http://127\.0\.0\.1:(\d+)/metrics")
        tcp = printed(r"Modbus TCP 127\.0\.0\.1:(\d+)\.")
        web = printed(r"console: open http://127\.0\.0\.1:(\d+)/ in a browser")
        self.assertNotEqual(mqtt, 1883)
        self.assertEqual(len({mqtt, http, tcp, web}), 4)
        self.assertTrue(any(f"mosquitto_sub -h 127.0.0.1 -p {mqtt} " in l for l in out), out)

        ours = Subscriber(mqtt, "kv52/#")
        self.addCleanup(ours.stop)
        ours.wait("kv52/demo/boiler-1/state")
        poll_until(lambda: accepts(http) and sample(metrics(http), "kv52_up",
                                                    module="boiler-2") == 1, WAIT_S)
        # The console at the address printed shows the demo bus.
        plant = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{web}/api/plant",
                                                  timeout=10).read())
        self.assertEqual([m["name"] for m in plant["lines"][0]["modules"]], ["boiler-1", "boiler-2"])
        p = subprocess.run(["mbpoll", "-m", "tcp", "-a", "3", "-0", "-r", "30", "-c", "1",
                            "-t", "4", "-1", "-p", str(tcp), "127.0.0.1"],
                           capture_output=True, timeout=60)
        self.assertRegex(p.stdout.decode(), r"\[30\]:\s+3\n")
        # The broker on 1883 has passed on a later message: the demo's would have come first.
        subprocess.run(["mosquitto_pub", "-p", "1883", "-t", "kv52-test/sentinel", "-m", "x"],
                       check=True, timeout=30)
        theirs.wait("kv52-test/sentinel")
        leaked = [l for l in theirs.lines if l.startswith("kv52/demo/") or "kv52d-demo" in l]
        self.assertEqual(leaked, [])


def openssl(*args):
    p = subprocess.run(["openssl", *args], capture_output=True, timeout=120)
    assert p.returncode == 0, p.stderr.decode()


class MqttTls(WithBus):
    """TLS to the broker with a CA the test makes: the right CA and name connect; a wrong CA
    or a certificate for another name is refused."""

    def make_ca(self, name):
        key, crt = (os.path.join(self.dir, f"{name}.{x}") for x in ("key", "crt"))
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                "-days", "2", "-subj", f"/CN={name}")
        return key, crt

    def make_server(self, ca, name, san):
        key, csr, crt, ext = (os.path.join(self.dir, f"{name}.{x}")
                              for x in ("key", "csr", "crt", "ext"))
        with open(ext, "w") as f:
            f.write(f"subjectAltName={san}\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                "-subj", f"/CN={name}")
        openssl("x509", "-req", "-in", csr, "-CA", ca[1], "-CAkey", ca[0], "-CAcreateserial",
                "-out", crt, "-days", "2", "-extfile", ext)
        return crt, key

    def make_client(self, ca, name):
        """kv52d's own certificate and key, the key readable by its owner only."""
        crt, key = self.make_server(ca, name, "DNS:kv52d.example")
        os.chmod(key, 0o600)
        return crt, key

    def run_case(self, ca_file, server, expect_online, client=None, client_ca=None):
        """`client`: kv52d's certificate and key; `client_ca`: the broker asks every client for a
        certificate of that authority (require_certificate)."""
        broker = Broker(self.dir, free_port(), tls=server, name=f"tls-{id(server)}.conf",
                        client_ca=client_ca)
        self.addCleanup(broker.stop)
        tls = ["--cafile", self.good_ca[1], "--insecure"]
        if client_ca:
            tls += ["--cert", self.reader[0], "--key", self.reader[1]]
        sub = Subscriber(broker.port, "kv52/#", tls=tls)
        self.addCleanup(sub.stop)
        text = MQTT_CONFIG.replace("[mqtt]\n", '[mqtt]\nca_file = "{ca}"\n')
        if client:
            text = text.replace("[mqtt]\n", f'[mqtt]\ncert_file = "{client[0]}"\n'
                                f'key_file = "{client[1]}"\n')
        d = self.start(self.config(text, mqtt=broker.port, ca=ca_file, name=f"{id(server)}.toml"))
        if expect_online:
            sub.wait("kv52/test/status", lambda p: p == "online")
            sub.wait("kv52/test/boiler-1/state")
        else:
            d.wait_log("mqtt: 127.0.0.1:%d: " % broker.port)
            self.wait_metric(lambda t: sample(t, "kv52_up", module="boiler-1") == 1)
            self.assertNotIn("mqtt: connected", d.log())
            self.assertEqual(sub.messages("kv52/test/status"), [])
        d.stop()

    def setUp(self):
        super().setUp()
        self.good_ca = self.make_ca("kv52-test-ca")
        self.other_ca = self.make_ca("other-ca")

    def test_client_certificate_the_broker_requires(self):
        self.reader = self.make_client(self.good_ca, "reader")
        server = self.make_server(self.good_ca, "ok", "IP:127.0.0.1")
        self.run_case(self.good_ca[1], server, True,
                      client=self.make_client(self.good_ca, "kv52d"), client_ca=self.good_ca[1])

    def test_no_client_certificate_or_one_of_another_authority_refused(self):
        self.reader = self.make_client(self.good_ca, "reader")
        server = self.make_server(self.good_ca, "ok", "IP:127.0.0.1")
        self.run_case(self.good_ca[1], server, False, client_ca=self.good_ca[1])
        self.run_case(self.good_ca[1], server, False,
                      client=self.make_client(self.other_ca, "stranger"),
                      client_ca=self.good_ca[1])

    def test_right_ca_and_name(self):
        self.run_case(self.good_ca[1], self.make_server(self.good_ca, "ok", "IP:127.0.0.1"),
                      True)

    def test_wrong_ca_refused(self):
        self.run_case(self.other_ca[1], self.make_server(self.good_ca, "ok", "IP:127.0.0.1"),
                      False)

    def test_certificate_for_another_name_refused(self):
        self.run_case(self.good_ca[1],
                      self.make_server(self.good_ca, "elsewhere", "DNS:elsewhere.example"), False)


def assert_closed(test, s, data):
    """Sends data and expects the server to close: an end of stream, or a reset when the
    server closed with some of it unread."""
    try:
        s.sendall(data)
        test.assertEqual(s.recv(100), b"", data)
    except (ConnectionResetError, BrokenPipeError):
        pass


TCP_CONFIG = (
    'name = "test"\n'
    '[prometheus]\nlisten = "127.0.0.1:{http}"\n'
    '[modbus_tcp]\nlisten = "127.0.0.1:{tcp}"\nallow_writes = {writes}\nmax_connections = 4\n'
    'idle_timeout = {idle}\n{allow}'
    '[poll]\ntemperatures = 0.05\n'
    '[[line]]\nport = "{bus}"\ntimeout_ms = 100\nretries = 0\n'
    '[[line.module]]\nstation = 1\nname = "boiler-1"\n'
    '[[line.module]]\nstation = 2\nname = "{second}"\nunit = 12\n')


class ModbusTcp(WithBus):
    """pymodbus and mbpoll as clients of kv52d while it polls the bus flat out."""

    def serve(self, writes="false", idle=60, allow=""):
        self.tcp = free_port()
        d = self.start(self.config(TCP_CONFIG, tcp=self.tcp, writes=writes, idle=idle,
                                   allow=allow))
        self.wait_metric(lambda t: sample(t, "kv52_up", module="锅炉2") == 1)
        return d

    def client(self):
        c = ModbusTcpClient("127.0.0.1", port=self.tcp, timeout=10)
        self.assertTrue(c.connect())
        self.addCleanup(c.close)
        return c

    def test_mbpoll_reads_a_module_by_its_unit_id(self):
        self.serve()
        p = subprocess.run(["mbpoll", "-m", "tcp", "-a", "12", "-0", "-r", "30", "-c", "6",
                            "-t", "4", "-1", "-p", str(self.tcp), "127.0.0.1"],
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout.decode() + p.stderr.decode())
        self.assertRegex(p.stdout.decode(), r"\[30\]:\s+2\n")  # station 2 behind unit 12
        p = subprocess.run(["mbpoll", "-m", "tcp", "-a", "1", "-0", "-r", "40", "-c", "32",
                            "-t", "4", "-1", "-p", str(self.tcp), "127.0.0.1"],
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertEqual(p.stdout.decode().count("\n["), 32)

    def test_gateway_answers(self):
        self.serve()
        c = self.client()
        r = c.read_holding_registers(0x1E, 6, slave=1)
        self.assertFalse(r.isError(), r)
        self.assertEqual(r.registers[0], 1)
        for unit in (0, 9):  # broadcast and a unit nobody has
            r = c.read_holding_registers(0x1E, 1, slave=unit)
            self.assertTrue(r.isError())
            self.assertEqual(r.exception_code, 0x0A, unit)
        r = c.write_register(0x1F4, 5, slave=1)  # writes not allowed
        self.assertEqual(r.exception_code, 0x01)
        with open(self.control, "w") as f:
            f.write("power-off 2\n")
        r = c.read_holding_registers(0x1E, 1, slave=12)
        self.assertEqual(r.exception_code, 0x0B)
        r = c.read_holding_registers(0x1E, 1, slave=1)  # the same connection goes on
        self.assertFalse(r.isError(), r)

    def test_writes_when_allowed_but_never_to_the_station_or_line(self):
        self.serve(writes="true")
        c = self.client()
        r = c.write_register(0x1F4, 15, slave=12)  # CH1's offset
        self.assertFalse(r.isError(), r)
        self.assertEqual(c.read_holding_registers(0x1F4, 1, slave=12).registers, [15])
        for reg, value in ((0x1E, 7), (0x1F, 11), (0x25, 0x55AA), (0x109, 0xA55A)):
            self.assertEqual(c.write_register(reg, value, slave=12).exception_code, 0x01, reg)
        r = c.write_registers(0x1D, [0, 9], slave=12)
        self.assertEqual(r.exception_code, 0x01)
        self.assertEqual(c.read_holding_registers(0x1E, 1, slave=12).registers, [2])

    def test_bad_clients_are_dropped_and_nobody_else_notices(self):
        self.serve()
        good = self.client()
        self.assertFalse(good.read_holding_registers(0x28, 32, slave=1).isError())
        bad_inputs = [
            b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",             # not Modbus TCP
            b"\x00\x01\x00\x00\xff\xff\x01\x03" + b"\x00" * 64,  # a huge length
            b"\x00\x01\x00\x00\x01\x05\x01\x03",               # over 260 bytes
        ]
        for data in bad_inputs:
            with socket.create_connection(("127.0.0.1", self.tcp), timeout=10) as s:
                assert_closed(self, s, data)
        # Closing in the middle of a request, and right after sending a whole one.
        for data in (b"\x00\x07\x00\x00\x00\x06\x01\x03\x00",
                     b"\x00\x07\x00\x00\x00\x06\x01\x03\x00\x28\x00\x20"):
            s = socket.create_connection(("127.0.0.1", self.tcp), timeout=10)
            s.sendall(data)
            s.close()
        for _ in range(5):
            r = good.read_holding_registers(0x28, 32, slave=1)
            self.assertFalse(r.isError(), r)
        text = metrics(self.http)
        self.assertEqual(sample(text, "kv52_up", module="boiler-1"), 1)

    def test_clients_not_on_the_allow_list_are_closed(self):
        self.serve(allow='allow = ["10.9.9.9"]\n')
        with socket.create_connection(("127.0.0.1", self.tcp), timeout=10) as s:
            assert_closed(self, s, b"\x00\x01\x00\x00\x00\x06\x01\x03\x00\x1e\x00\x01")

    def test_connection_cap_and_idle_time_out(self):
        self.serve(idle=1)
        held = [socket.create_connection(("127.0.0.1", self.tcp), timeout=10) for _ in range(4)]
        extra = socket.create_connection(("127.0.0.1", self.tcp), timeout=10)
        self.assertEqual(extra.recv(10), b"")  # the fifth is closed
        extra.close()
        for s in held:  # idle for over a second: closed
            self.assertEqual(s.recv(10), b"")
            s.close()
        self.assertFalse(self.client().read_holding_registers(0x1E, 1, slave=1).isError())


FROM_POLL_CONFIG = (
    'name = "test"\n'
    '[prometheus]\nlisten = "127.0.0.1:{http}"\n'
    '[modbus_tcp]\nlisten = "127.0.0.1:{tcp}"\n{age}'
    '[poll]\ntemperatures = 0.2\n'
    '[[line]]\nport = "{bus}"\ntimeout_ms = 100\nretries = 0\n'
    '[[line.module]]\nstation = 1\nname = "boiler-1"\n'
    '[[line.module]]\nstation = 2\nname = "{second}"\n')


class ModbusTcpFromPoll(WithBus):
    """[modbus_tcp] max_age_ms: pymodbus and mbpoll read the temperatures again and again; the
    simulator's traffic log shows what reached the line, /metrics (checked by promtool) where
    each read was answered from."""

    TEMPS = "M1 RX 01 03 00 28 00 20"

    def serve(self, age):
        self.tcp = free_port()
        self.start(self.config(FROM_POLL_CONFIG, tcp=self.tcp, age=age))
        self.wait_metric(lambda t: sample(t, "kv52_up", module="锅炉2") == 1)
        c = ModbusTcpClient("127.0.0.1", port=self.tcp, timeout=10)
        self.assertTrue(c.connect())
        self.addCleanup(c.close)
        return c

    def polls(self, text):
        """kv52d's polls of station 1 so far: its settings (the module-wide block, the
        enables and the five frames of type, offset, K and B, once) and its temperatures."""
        return sum(float(m.group(1)) for m in re.finditer(
            r'^kv52_module_requests_total\{[^}]*module="boiler-1"[^}]*\} (\S+)$', text, re.M))

    def answers(self):
        """Every answer of station 1 to a read of its temperatures, as registers."""
        out, asked = [], ""
        for line in read_text(self.traffic).splitlines():
            if " RX " in line:  # each module logs the request it heard
                asked = line
            m = re.search(r" TX 01 03 40((?: [0-9A-F]{2}){64})", line)
            if m and self.TEMPS[3:] in asked:
                b = bytes.fromhex(m.group(1))
                out.append([b[i] << 8 | b[i + 1] for i in range(0, 64, 2)])
        return out

    def reads(self, text, source):
        m = re.search(r'^kv52_modbus_tcp_reads_total\{[^}]*source="' + source + r'"\} (\S+)$',
                      text, re.M)
        return float(m.group(1)) if m else None

    def settle(self, extra):
        """Waits until the temperature reads on the line are kv52d's polls and `extra` more;
        the metrics then."""
        def check():
            text = metrics(self.http)
            return text if read_text(self.traffic).count(self.TEMPS) == \
                self.polls(text) - 7 + extra else None
        return poll_until(check, WAIT_S)

    def test_reads_of_the_temperatures_are_answered_from_the_latest_poll(self):
        c = self.serve("max_age_ms = 500\n")
        for _ in range(40):
            r = c.read_holding_registers(0x28, 32, slave=1)
            self.assertFalse(r.isError(), r)
            # What the module answered one of the polls (once its line is in the log).
            poll_until(lambda: r.registers in self.answers(), WAIT_S)
            r = c.read_holding_registers(0x2C, 3, slave=1)  # a part of them
            self.assertFalse(r.isError(), r)
        p = subprocess.run(["mbpoll", "-m", "tcp", "-a", "1", "-0", "-r", "40", "-c", "32",
                            "-t", "4", "-1", "-p", str(self.tcp), "127.0.0.1"],
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout.decode() + p.stderr.decode())
        self.assertEqual(p.stdout.decode().count("\n["), 32)
        text = self.settle(0)  # nothing but kv52d's own polls
        self.assertEqual(self.reads(text, "poll"), 81)
        self.assertEqual(self.reads(text, "line"), 0)
        check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                               capture_output=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout.decode() + check.stderr.decode())
        # Registers no poll reads go to the line; so do reads past the temperatures' end.
        self.assertFalse(c.read_holding_registers(0x668, 1, slave=1).isError())  # resistance
        c.read_holding_registers(0x40, 9, slave=1)  # the module's own answer, whatever it is
        self.assertIn("M1 RX 01 03 06 68 00 01", read_text(self.traffic))
        self.assertIn("M1 RX 01 03 00 40 00 09", read_text(self.traffic))
        text = metrics(self.http)
        self.assertEqual(self.reads(text, "line"), 2)

    def test_without_max_age_each_read_goes_to_the_line(self):
        c = self.serve("")
        for _ in range(10):
            self.assertFalse(c.read_holding_registers(0x28, 32, slave=1).isError())
        text = self.settle(10)
        self.assertEqual(self.reads(text, "poll"), 0)
        self.assertEqual(self.reads(text, "line"), 10)


WRITES_CONFIG = (
    'name = "test"\n'
    '[prometheus]\nlisten = "127.0.0.1:{http}"\n'
    '[modbus_tcp]\nlisten = "127.0.0.1:{tcp}"\n'
    '[writes]\nallow = ["offset", "enable"]\naudit_file = "{audit}"\n'
    '[poll]\ntemperatures = 0.05\n'
    '[[line]]\nport = "{bus}"\ntimeout_ms = 100\nretries = 0\n'
    '[[line.module]]\nstation = 1\nname = "boiler-1"\n'
    '[[line.module]]\nstation = 2\nname = "{second}"\nunit = 12\nwrites = ["offset"]\n')


class ModbusTcpPolicy(WithBus):
    """Modbus TCP writes under [writes]: mbpoll and pymodbus as clients; the simulator's traffic
    log shows what reached the line, the audit file every attempt."""

    def setUp(self):
        super().setUp()
        self.tcp = free_port()
        self.audit = os.path.join(self.dir, "audit.jsonl")
        self.daemon = self.start(self.config(WRITES_CONFIG, tcp=self.tcp, audit=self.audit))
        self.daemon.wait_log("writes: offset, enable; 锅炉2: offset; audit in " + self.audit)
        self.wait_metric(lambda t: sample(t, "kv52_up", module="锅炉2") == 1)

    def client(self):
        c = ModbusTcpClient("127.0.0.1", port=self.tcp, timeout=10)
        self.assertTrue(c.connect())
        self.addCleanup(c.close)
        return c

    def frames(self, head):
        """Requests station 2 received that begin with `head` (hex bytes after the station)."""
        return read_text(self.traffic).count("M2 RX 02 " + head)

    def audit_entries(self, count):
        poll_until(lambda: os.path.exists(self.audit) and
                   read_text(self.audit).count("\n") >= count, WAIT_S)
        return [json.loads(line) for line in read_text(self.audit).splitlines()]

    def test_an_allowed_write_is_one_frame_and_its_read_back_refused_ones_send_nothing(self):
        p = subprocess.run(["mbpoll", "-m", "tcp", "-a", "12", "-0", "-r", "500", "-t", "4",
                            "-1", "-p", str(self.tcp), "127.0.0.1", "15"],
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout.decode() + p.stderr.decode())
        entries = self.audit_entries(1)
        self.assertEqual(entries[0]["door"], "modbus_tcp")
        self.assertEqual(entries[0]["who"], "127.0.0.1")
        self.assertEqual(entries[0]["module"], "锅炉2")
        self.assertEqual(entries[0]["value"], "ch1.offset")
        self.assertEqual(entries[0]["new"], "1.5")
        self.assertEqual(entries[0]["result"], "confirmed")
        self.assertEqual(self.frames("06 01 F4") + self.frames("10 01 F4"), 1)
        self.assertEqual(self.frames("03 01 F4 00 01"), 1)  # its read-back

        c = self.client()
        refused = [
            lambda: c.write_register(0x258, 0, slave=12),       # an enable: not for this module
            lambda: c.write_registers(0x212, [1, 2, 3], slave=12),  # CH31, CH32 and beyond
            lambda: c.write_register(0x1E, 7, slave=12),        # the station
            lambda: c.write_register(0x109, 0xA55A, slave=12),  # the communication reset
            lambda: c.write_register(0x604, 3, slave=1),        # K: not allowed anywhere
        ]
        for i, write in enumerate(refused):
            self.assertEqual(write().exception_code, 0x01, i)
        self.assertEqual(self.frames("06 02 58"), 0)
        self.assertEqual(self.frames("10 02 12"), 0)
        self.assertEqual(self.frames("06 00 1E"), 0)
        self.assertEqual(self.frames("06 01 09"), 0)
        self.assertNotIn("M1 RX 01 06 06 04", read_text(self.traffic))
        entries = self.audit_entries(1 + 7)  # one entry a register
        self.assertEqual([e["result"] for e in entries[1:]], ["refused"] * 7)
        self.assertEqual([e["value"] for e in entries[2:5]],
                         ["ch31.offset", "ch32.offset", "register 0x0214"])
        self.assertIn("commissioning only", entries[5]["detail"])

        # An enable allowed for boiler-1, written by pymodbus: off in the next state at once.
        self.assertFalse(c.write_register(0x258 + 2, 0, slave=1).isError())
        self.wait_metric(lambda t: sample(t, "kv52_temperature_celsius", module="boiler-1",
                                          channel="3") is None)
        entries = self.audit_entries(9)
        self.assertEqual((entries[8]["value"], entries[8]["old"], entries[8]["new"],
                          entries[8]["result"]), ("ch3.enable", "on", "off", "confirmed"))
        # The polls of both modules go on.
        asked = read_text(self.traffic)
        before = [asked.count(f"M{s} RX 0{s} 03 00 28") for s in (1, 2)]
        poll_until(lambda: all(read_text(self.traffic).count(f"M{s} RX 0{s} 03 00 28") >
                               before[s - 1] + 3 for s in (1, 2)), WAIT_S)
        self.assertEqual(oct(os.stat(self.audit).st_mode & 0o777), "0o640")


class OldAllowWrites(WithBus):
    def test_allow_writes_without_writes_is_every_channel_value_and_said_at_start(self):
        tcp = free_port()
        d = self.start(self.config(TCP_CONFIG, tcp=tcp, writes="true", idle=60, allow=""))
        d.wait_log("writes: offset, k, b, type, enable (every channel value, from [modbus_tcp] "
                   "allow_writes = true")


class KvctlThroughDaemon(WithBus):
    """Our own kv52ctl as a Modbus TCP master of kv52d (`--port modbus-tcp://...`, the unit id
    as its station) while kv52d polls the same line: reads of temperatures, of the whole module
    and of a setting, writes as the configuration allows them, the station never; the polls go
    on around every request."""

    def serve(self, writes):
        self.tcp = free_port()
        # A time-out with room for a busy machine: a client's read here is never a miss.
        text = TCP_CONFIG.replace("temperatures = 0.05", "temperatures = 0.1").replace(
            "timeout_ms = 100\nretries = 0", "timeout_ms = 1000\nretries = 1")
        self.start(self.config(text, tcp=self.tcp, writes=writes, idle=60, allow=""))
        self.wait_metric(lambda t: sample(t, "kv52_up", module="锅炉2") == 1 and
                         sample(t, "kv52_up", module="boiler-1") == 1)

    def counters(self):
        text = metrics(self.http)
        bus = os.path.join(self.dir, "bus")
        return (sample(text, "kv52_poll_duration_seconds_count", line=bus),
                sample(text, "kv52_client_requests_total", line=bus))

    def kv52ctl(self, *args, unit=12):
        p = subprocess.run([KV52CTL, "--port", f"modbus-tcp://127.0.0.1:{self.tcp}",
                            "--station", str(unit), *args], capture_output=True, timeout=60)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def assert_polls_went_on(self, cycles_before, clients_before, asked):
        """The line's poll cycles keep counting after the clients' requests, and the `asked`
        requests that reach the line (refusals of the gateway itself never do) were served by
        the line's queue."""
        bus = os.path.join(self.dir, "bus")
        text = self.wait_metric(
            lambda t: sample(t, "kv52_poll_duration_seconds_count", line=bus) >=
            cycles_before + 5)
        self.assertGreaterEqual(sample(text, "kv52_client_requests_total", line=bus),
                                clients_before + asked)
        self.assertEqual(sample(text, "kv52_up", module="boiler-1"), 1)
        self.assertEqual(sample(text, "kv52_up", module="锅炉2"), 1)

    def test_reads_through_the_unit_id_and_writes_refused(self):
        self.serve("false")
        cycles, clients = self.counters()
        rc, out, err = self.kv52ctl("get", "temp", "--all")
        self.assertEqual(rc, 0, err)
        rows = out.splitlines()
        self.assertEqual([r.split("\t")[0] for r in rows], [f"CH{n}" for n in range(1, 33)])
        values = [r.split("\t")[1] for r in rows]
        self.assertEqual(values[4], "error")  # CH5 a sensor error, said as kv52ctl says it
        for v in values[:4] + values[5:]:
            float(v)
        rc, out, err = self.kv52ctl("dump")
        self.assertEqual(rc, 0, err)
        self.assertRegex(out, r"(?m)^station\s+2$")  # station 2 behind unit 12
        self.assertRegex(out, r"(?m)^baud\s+9600$")
        rc, out, err = self.kv52ctl("get", "offset", "--ch", "1")
        self.assertEqual((rc, out), (0, "0\n"), err)
        rc, out, err = self.kv52ctl("get", "station", unit=1)
        self.assertEqual((rc, out), (0, "1\n"), err)
        # Writes are not allowed: the gateway's exception 01, nothing written.
        for args in (("set", "offset", "1.5", "--ch", "1"), ("set", "station", "9")):
            rc, out, err = self.kv52ctl(*args)
            self.assertEqual(rc, 5, out + err)
            self.assertIn("exception 01", err)
        self.assertEqual(self.kv52ctl("get", "offset", "--ch", "1")[:2], (0, "0\n"))
        # A unit nobody has: the gateway's 0x0A, its word that nothing answers there, taken at
        # once and said as kv52ctl says an exception.
        rc, out, err = self.kv52ctl("get", "station", unit=9)
        self.assertEqual(rc, 5, err)
        self.assertIn("gateway path unavailable (exception 0A)", err)
        self.assert_polls_went_on(cycles, clients, asked=5)

    def test_a_bus_scan_takes_the_daemons_0a_as_silence(self):
        # Stations 1-20 by unit id: the units nobody has get kv52d's 0x0A at once, and that is
        # their silence: each asked once, and the scan's wait (fixed at 5 s here, so that a
        # wait run out would show) never runs out.
        self.serve("false")
        p = subprocess.run([KV52CTL, "--port", f"modbus-tcp://127.0.0.1:{self.tcp}", "--verbose",
                            "bus", "scan", "--stations", "1-20", "--timeout", "5000"],
                           capture_output=True, timeout=120)
        out, err = p.stdout.decode(), p.stderr.decode()
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual([line.split("\t")[0] for line in out.splitlines()[1:]], ["1", "12"])
        # The block and the ID of each module; one request of every other unit.
        check_gateway_scan(self, err, range(1, 21), {1: 2, 12: 2}, 0x0A, 5.0)

    def test_writes_when_allowed_but_never_the_station(self):
        self.serve("true")
        cycles, clients = self.counters()
        rc, out, err = self.kv52ctl("set", "offset", "1.5", "--ch", "1")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(self.kv52ctl("get", "offset", "--ch", "1")[:2], (0, "1.5\n"))
        # The station (and the line settings) would take the module out of kv52d's own
        # configuration: refused even now, and the module keeps answering as station 2.
        for args in (("set", "station", "9"), ("set", "baud", "19200")):
            rc, out, err = self.kv52ctl(*args)
            self.assertEqual(rc, 5, args)
            self.assertIn("exception 01", err)
        self.assertEqual(self.kv52ctl("get", "station")[:2], (0, "2\n"))
        self.assert_polls_went_on(cycles, clients, asked=3)


if __name__ == "__main__":
    KV52D, SIM, KV52CTL = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)
