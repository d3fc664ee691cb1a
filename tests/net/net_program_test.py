#!/usr/bin/python3
"""Whole-program tests of kv52ctl over network lines, against servers we did not write:
ser2net (a `tcp` accepter and a `telnet(rfc2217)` accepter in front of kv52-sim's terminal) and
pymodbus's TCP server holding the module's registers (socket framer: a Modbus TCP gateway; RTU
framer: RTU bytes over TCP). Every helper process is started and stopped by its process id, and
every wait is for an event (a port that accepts, a line of output), bounded.

Usage: net_program_test.py KV52CTL KV52_SIM [unittest arguments, e.g. a class name]
"""
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from kv52_proc import PathProcess, accepts, poll_until, read_text  # noqa: E402

CTL = None
SIM = None
HERE = os.path.dirname(os.path.abspath(__file__))
PYMODBUS_SERVER = os.path.join(HERE, "pymodbus_tcp_server.py")
DELAY_PROXY = os.path.join(HERE, "delay_proxy.py")
RUN_TIMEOUT_S = 120.0


def ctl(*args, env_extra=None):
    """Runs kv52ctl to its end: (exit code, stdout, stderr)."""
    env = dict(os.environ)
    env.pop("KV52_PORTS", None)
    env.update(env_extra or {})
    p = subprocess.run([CTL, *args], capture_output=True, timeout=RUN_TIMEOUT_S, env=env)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def ctl_settled(*args, env_extra=None):
    """kv52ctl over ser2net: ser2net frees its device a moment after a client has left and
    turns the next one away until then; such a run is started again once the device is free
    (at most 100 times), any other outcome is the run's."""
    for _ in range(100):
        code, out, err = ctl(*args, env_extra=env_extra)
        if code == 0 or ("already in use" not in err and "reset" not in err):
            break
        time.sleep(0.05)
    return code, out, err


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Ser2net:
    """ser2net in the foreground with a YAML config: a tcp accepter and a telnet(rfc2217)
    accepter in front of one device; a short character delay so replies are not held back."""

    def __init__(self, device, tmpdir):
        self.tcp = free_port()
        self.rfc2217 = free_port()
        config = os.path.join(tmpdir, "ser2net.yaml")
        with open(config, "w") as f:
            f.write(f"""%YAML 1.1
---
connection: &raw
  accepter: tcp,127.0.0.1,{self.tcp}
  connector: serialdev,{device},9600n81,local
  options:
    chardelay-min: 500
    chardelay-max: 3000
connection: &rfc2217
  accepter: telnet(rfc2217),tcp,127.0.0.1,{self.rfc2217}
  connector: serialdev,{device},9600n81,local
  options:
    chardelay-min: 500
    chardelay-max: 3000
""")
        self.proc = subprocess.Popen(["ser2net", "-n", "-d", "-c", config],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            poll_until(lambda: self.proc.poll() is not None or
                       (accepts(self.tcp) and accepts(self.rfc2217)), timeout_s=30)
        finally:
            if self.proc.poll() is not None:
                raise AssertionError("ser2net did not start: " + self.proc.stderr.read().decode())

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc.stderr.close()


class NetTestCase(unittest.TestCase):
    def tmpdir(self):
        d = tempfile.mkdtemp(prefix="kv52-net-test-")
        self.addCleanup(lambda: shutil.rmtree(d, ignore_errors=True))
        return d

    def start_sim(self, *args):
        sim = PathProcess([SIM, "--seed", "5", *args], "kv52-sim")
        self.addCleanup(sim.stop)
        return sim

    def start_ser2net(self, device):
        s = Ser2net(device, self.tmpdir())
        self.addCleanup(s.stop)
        return s

    def start_pymodbus(self, framing, *stations):
        args = ["/usr/bin/python3", PYMODBUS_SERVER, framing]
        for st in stations:
            args += ["--station", str(st)]
        server = PathProcess(args, "pymodbus server")
        self.addCleanup(server.stop)
        return int(server.path)

    def start_proxy(self, port, delay_ms=40, control=None, cut_after=None):
        """The slow network: delay_proxy.py in front of 127.0.0.1:port; its port."""
        args = ["/usr/bin/python3", DELAY_PROXY, f"127.0.0.1:{port}", "--delay-ms", str(delay_ms)]
        if control:
            args += ["--control", control]
        if cut_after is not None:
            args += ["--cut-after", str(cut_after)]
        proxy = PathProcess(args, "delay proxy")
        self.addCleanup(proxy.stop)
        return int(proxy.path)

    def ok(self, *args):
        code, out, err = ctl_settled(*args)
        self.assertEqual(code, 0, f"kv52ctl {' '.join(args)}: {err}")
        return out

    def check_module(self, port, set_value=True):
        """get, set and read back, dump, and a profile applied: what every line must carry."""
        p = ["--port", port, "--retries", "3"]
        self.assertEqual(self.ok(*p, "get", "station"), "1\n")
        temps = self.ok(*p, "get", "temp", "--all").splitlines()
        self.assertEqual(len(temps), 32)
        if set_value:
            self.assertEqual(self.ok(*p, "set", "k", "3435", "--ch", "4"), "ok\n")
            self.assertEqual(self.ok(*p, "get", "k", "--ch", "4"), "3435\n")
        dump = json.loads(self.ok(*p, "--json", "dump"))
        self.assertEqual(len(dump["channels"]), 32)
        profile = os.path.join(self.tmpdir(), "p.json")
        with open(profile, "w") as f:
            json.dump({"format": "kv52-profile", "version": 1,
                       "channels": {"all": {"offset": 0.5}, "2": {"k": 3950}}}, f)
        self.ok(*p, "apply", profile)
        self.assertEqual(ctl_settled(*p, "diff", profile)[0], 0, "the module holds the profile")
        self.assertEqual(self.ok(*p, "get", "offset", "--ch", "17"), "0.5\n")


class OverSer2net(NetTestCase):
    def test_get_set_dump_apply_over_each_accepter(self):
        sim = self.start_sim()
        s2n = self.start_ser2net(sim.path)
        for url in (f"tcp://127.0.0.1:{s2n.tcp}", f"rfc2217://127.0.0.1:{s2n.rfc2217}"):
            with self.subTest(url):
                self.check_module(url)

    def holding(self, url):
        """kv52ctl watching over `url`, once it has read a row (so it holds the connection).
        ser2net frees the device a moment after the last client left: a watch that finds it
        still busy is started again."""
        for _ in range(50):
            watch = subprocess.Popen([CTL, "--port", url, "watch", "temp", "--ch", "1",
                                      "--interval", "0.2"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if watch.stdout.readline() and watch.stdout.readline():  # header, a first row
                return watch
            _, err = watch.communicate(timeout=30)
            # Turned away while ser2net still holds the device for the client before (with
            # its text, or by a reset of the connection).
            self.assertTrue(b"already in use" in err or b"reset" in err, err)
        self.fail("the watch never got the line")

    def test_a_second_client_is_told_the_port_is_busy(self):
        sim = self.start_sim()
        s2n = self.start_ser2net(sim.path)
        for url in (f"tcp://127.0.0.1:{s2n.tcp}", f"rfc2217://127.0.0.1:{s2n.rfc2217}"):
            with self.subTest(url):
                watch = self.holding(url)
                try:
                    code, _, err = ctl("--port", url, "get", "station")
                    self.assertEqual(code, 3, err)
                    # ser2net says so in a line of text; when its reset overtakes the text
                    # (it can, right after the connection is taken), the reset is named.
                    if "already in use" in err:
                        self.assertIn("another client holds the line", err)
                    else:
                        self.assertIn("reset the connection at once", err)
                        self.assertIn("another client hold the line?", err)
                finally:
                    os.kill(watch.pid, signal.SIGTERM)
                    watch.communicate(timeout=30)

    def test_rfc2217_sets_the_far_ends_rate_for_scan_and_bus_scan(self):
        sim = self.start_sim("--module", "station=3", "--module", "station=9,baud=19200",
                             "--module", "station=12,baud=38400,stop=2")
        s2n = self.start_ser2net(sim.path)
        url = f"rfc2217://127.0.0.1:{s2n.rfc2217}"
        code, out, err = ctl_settled("--port", url, "bus", "scan", "--stations", "1-12",
                             "--bauds", "9600,19200,38400")
        self.assertEqual(code, 0, err)
        found = [tuple(line.split("\t")[:2]) for line in out.splitlines()[1:]]
        self.assertEqual(found, [("3", "9600"), ("9", "19200"), ("12", "38400")])

        code, out, err = ctl_settled("scan", "--ports", "5", "--bauds", "4800,19200", "--station", "9",
                             env_extra={"KV52_PORTS": f"5={url}"})
        self.assertEqual(code, 0, err)
        self.assertIn("19200", out)
        self.assertIn("4800: no reply", err)

    def test_tcp_bus_scan_stays_at_the_servers_rate(self):
        sim = self.start_sim("--module", "station=2", "--module", "station=4")
        s2n = self.start_ser2net(sim.path)
        url = f"tcp://127.0.0.1:{s2n.tcp}"
        code, out, err = ctl_settled("--port", url, "bus", "scan", "--stations", "1-6")
        self.assertEqual(code, 0, err)
        self.assertEqual([l.split("\t")[:2] for l in out.splitlines()[1:]],
                         [["2", "9600"], ["4", "9600"]])
        code, _, err = ctl_settled("--port", url, "bus", "scan", "--bauds", "9600,19200")
        self.assertEqual(code, 2)
        self.assertIn("only the line's own rate (9600)", err)
        code, _, err = ctl_settled("--port", url, "commission", "--station", "5")
        self.assertEqual(code, 2)
        self.assertIn("use rfc2217://", err)


class CommissionOverRfc2217(NetTestCase):
    def test_a_module_switched_on_behind_the_serial_server_is_commissioned(self):
        """A module at 19200 8N1, station 9, switched off at start, behind ser2net's RFC 2217
        accepter (which starts at 9600): commission sets it to station 12 at 38400 while the
        far end's rate follows each step, and then it answers there over the same URL."""
        d = self.tmpdir()
        control, state = os.path.join(d, "control"), os.path.join(d, "state.json")
        sim = self.start_sim("--control", control, "--state", state,
                             "--module", "station=9,baud=19200,power=off")
        s2n = self.start_ser2net(sim.path)
        url = f"rfc2217://127.0.0.1:{s2n.rfc2217}"
        for _ in range(100):  # ser2net may still hold the device for a client before
            run = subprocess.Popen([CTL, "--port", url, "commission", "--station", "12",
                                    "--baud", "38400", "--wait", "30"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
            said = b""
            while b"switch the module on now" not in said and run.poll() is None:
                if select.select([run.stderr], [], [], 60)[0]:
                    said += os.read(run.stderr.fileno(), 4096)
                else:
                    run.kill()
                    self.fail(f"commission did not prompt: {said!r}")
            if b"switch the module on now" in said:
                break
            out, err = run.communicate(timeout=30)
            said += err
            self.assertTrue(b"already in use" in said or b"reset" in said, said)
            time.sleep(0.05)
        with open(control, "w") as f:
            f.write("power-on 1\n")
        out, err = run.communicate(timeout=RUN_TIMEOUT_S)
        err = (said + err).decode()
        self.assertEqual(run.returncode, 0, err)
        self.assertEqual(out.decode().strip().split("\t")[:2], ["12", "38400"], err)
        self.assertEqual(json.loads(read_text(state))["modules"][0]["active"]["station"], 12)
        # The same URL reaches it at its new station and rate.
        self.assertEqual(self.ok("--port", url, "--baud", "38400", "--station", "12", "--retries",
                                 "3", "get", "station"), "12\n")
        code, _, _ = ctl_settled("--port", url, "--station", "9", "get", "station")
        self.assertEqual(code, 4)


class OverPymodbus(NetTestCase):
    def test_modbus_tcp_gateway(self):
        port = self.start_pymodbus("socket", 1, 3)
        url = f"modbus-tcp://127.0.0.1:{port}"
        self.check_module(url)
        # The unit id in the URL reaches station 3 whatever --station says.
        self.assertEqual(self.ok("--port", url + "?unit=3", "get", "station"), "3\n")
        code, out, err = ctl("--port", url, "bus", "scan", "--stations", "1-4")
        self.assertEqual(code, 0, err)
        self.assertEqual([l.split("\t")[0] for l in out.splitlines()[1:]], ["1", "3"])
        code, _, err = ctl("--port", url, "commission", "--station", "5")
        self.assertEqual(code, 2)
        self.assertIn("a gateway drops the address-0 requests", err)

    def test_rtu_over_tcp(self):
        port = self.start_pymodbus("rtu", 1, 2)
        url = f"tcp://127.0.0.1:{port}"
        self.check_module(url)
        code, out, err = ctl("--port", url, "bus", "scan", "--stations", "1-3", "--bauds", "9600")
        self.assertEqual(code, 0, err)
        self.assertEqual([l.split("\t")[0] for l in out.splitlines()[1:]], ["1", "2"])
        # The URL names the far end's rate: it is the line's rate, and no other is taken.
        named = url + "?baud=19200"
        self.assertEqual(self.ok("--port", named, "get", "station"), "1\n")
        code, out, err = ctl("--port", named, "--baud", "9600", "get", "station")
        self.assertEqual(code, 3, err)
        self.assertIn("the line runs at 19200 bit/s", err)
        code, out, err = ctl("--port", named, "--verbose", "bus", "scan", "--stations", "2-2")
        self.assertEqual(code, 0, err)
        self.assertEqual(out.splitlines()[1].split("\t")[:2], ["2", "19200"])


class SlowNetwork(NetTestCase):
    """Every line through a proxy that holds each chunk back 40 ms each way; no --timeout and
    no retries: the reply wait kv52ctl takes by itself must cover the round trip."""

    def reads_and_writes(self, url):
        p = ["--port", url, "--retries", "0"]
        temps = self.ok(*p, "get", "temp", "--all").splitlines()
        self.assertEqual(len(temps), 32)
        self.assertEqual(len(json.loads(self.ok(*p, "--json", "dump"))["channels"]), 32)
        self.assertEqual(self.ok(*p, "set", "k", "3380", "--ch", "7"), "ok\n")
        self.assertEqual(self.ok(*p, "get", "k", "--ch", "7"), "3380\n")

    def test_tcp_and_modbus_tcp_through_a_slow_network(self):
        sim = self.start_sim()
        s2n = self.start_ser2net(sim.path)
        gateway = self.start_pymodbus("socket", 1)
        for url in (f"tcp://127.0.0.1:{self.start_proxy(s2n.tcp)}",
                    f"modbus-tcp://127.0.0.1:{self.start_proxy(gateway)}"):
            with self.subTest(url):
                self.reads_and_writes(url)

    def test_rfc2217_sets_the_far_ends_rate_through_a_slow_network(self):
        sim = self.start_sim("--module", "station=3", "--module", "station=9,baud=19200")
        s2n = self.start_ser2net(sim.path)
        url = f"rfc2217://127.0.0.1:{self.start_proxy(s2n.rfc2217)}"
        code, out, err = ctl_settled("--port", url, "bus", "scan", "--stations", "1-10",
                                     "--bauds", "9600,19200")
        self.assertEqual(code, 0, err)
        found = [tuple(line.split("\t")[:2]) for line in out.splitlines()[1:]]
        self.assertEqual(found, [("3", "9600"), ("9", "19200")])

    def watch_reads_on(self, url, control, raised_ms):
        """A watch over `url` (a proxy reading its delay from `control`): a first row, then the
        delay raised to `raised_ms` each way, then five rows more."""
        watch = subprocess.Popen([CTL, "--port", url, "--retries", "0", "watch", "temp", "--ch",
                                  "1", "--interval", "0.2"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)

        def next_row():
            ready, _, _ = select.select([watch.stdout], [], [], 60)
            self.assertTrue(ready, "the watch stopped printing rows")
            return watch.stdout.readline()

        try:
            self.assertTrue(next_row().startswith(b"time"))
            next_row()  # a first row at 40 ms
            with open(control + ".new", "w") as f:
                f.write(str(raised_ms))
            os.rename(control + ".new", control)
            # A reading that times out says so on stderr and the watch goes on.
            for _ in range(5):
                self.assertRegex(next_row().decode(), r"^\d{4}-\d\d-\d\d [\d:.]+\t-?\d")
        finally:
            os.kill(watch.pid, signal.SIGTERM)
            watch.communicate(timeout=30)

    def test_a_watch_keeps_reading_when_the_network_slows_down(self):
        """The delay rises in the middle of a watch beyond the reply wait taken at open: the
        watch learns the new round trip from the replies (over modbus-tcp from the late answer
        to the request it gave up on, named by its transaction id) and reads on."""
        sim = self.start_sim()
        s2n = self.start_ser2net(sim.path)
        gateway = self.start_pymodbus("socket", 1)
        # tcp://: a 900 ms round trip against 733 ms taken at open; modbus-tcp://: 1800 ms
        # against the gateway's 1500 ms.
        for port, scheme, raised in ((s2n.tcp, "tcp", 450), (gateway, "modbus-tcp", 900)):
            with self.subTest(scheme):
                control = os.path.join(self.tmpdir(), "delay")
                url = f"{scheme}://127.0.0.1:{self.start_proxy(port, control=control)}"
                self.watch_reads_on(url, control, raised)


    def test_a_connection_cut_in_the_middle_of_a_reply_is_a_port_error(self):
        """The proxy hangs up after the first bytes of the first reply, at once and slowly."""
        for framing, scheme in (("rtu", "tcp"), ("socket", "modbus-tcp")):
            server = self.start_pymodbus(framing, 1)
            for delay in (0, 40):
                with self.subTest(scheme=scheme, delay=delay):
                    proxy = self.start_proxy(server, delay_ms=delay, cut_after=4)
                    start = time.monotonic()
                    code, out, err = ctl("--port", f"{scheme}://127.0.0.1:{proxy}", "get", "temp",
                                         "--all")
                    self.assertEqual((code, out), (3, ""), err)
                    self.assertIn("closed the connection", err)
                    self.assertLess(time.monotonic() - start, 10)


class Faults(NetTestCase):
    def serve_once(self, script):
        """A server that runs `script(conn)` on one connection; its port."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)

        def run():
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                script(conn)

        t = threading.Thread(target=run, daemon=True)
        t.start()
        self.addCleanup(t.join, 30)
        return listener.getsockname()[1]

    def test_a_server_that_drops_the_connection_mid_reply_is_a_port_error(self):
        def half_reply(conn):
            conn.recv(64)
            conn.sendall(bytes([0x01, 0x03, 0x02]))  # the start of a reply, then gone

        port = self.serve_once(half_reply)
        code, _, err = ctl("--port", f"tcp://127.0.0.1:{port}", "get", "station")
        self.assertEqual(code, 3, err)
        self.assertIn("closed the connection", err)

    def test_refused_unresolvable_and_bad_urls(self):
        port = free_port()  # nothing listens there
        cases = [
            (f"tcp://127.0.0.1:{port}", 3, "connection refused"),
            (f"modbus-tcp://127.0.0.1:{port}", 3, "connection refused"),
            ("rfc2217://no-such-host.invalid:2217", 3, "does not resolve"),
            ("http://127.0.0.1:80", 2, "bad scheme \"http\""),
            ("tcp://bad_host:80", 2, "bad host"),
            ("tcp://127.0.0.1:70000", 2, "bad port"),
            ("modbus-tcp://127.0.0.1:502?unit=300", 2, "bad unit"),
        ]
        for url, expected, says in cases:
            with self.subTest(url):
                start = time.monotonic()
                code, out, err = ctl("--port", url, "get", "station")
                self.assertEqual(code, expected, err)
                self.assertIn(says, err)
                self.assertEqual(out, "")
                self.assertLess(time.monotonic() - start, 10)

    def test_a_bad_url_in_the_port_table_is_refused(self):
        code, _, err = ctl("--port", "5", "get", "station",
                           env_extra={"KV52_PORTS": "5=tcp://127.0.0.1:0"})
        self.assertEqual(code, 2, err)
        self.assertIn("bad port", err)


if __name__ == "__main__":
    CTL, SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
