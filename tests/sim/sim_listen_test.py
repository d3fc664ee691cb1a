#!/usr/bin/python3
"""Whole-program tests of kv52-sim --listen: the simulated module or bus served over TCP, with
RTU frames or Modbus TCP, checked by masters we did not write (pymodbus's TCP client, mbpoll)
and by our kv52ctl through its tcp:// and modbus-tcp:// lines. Each simulator is started and
stopped by its process id; every wait is for an event (a line of output, a line of the traffic
log, a reply on a socket), bounded.

Usage: sim_listen_test.py KV52_SIM KV52CTL [unittest arguments, e.g. a class name]
"""
import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from kv52_proc import PathProcess, poll_until, read_text  # noqa: E402
from scan_trace import check_gateway_scan  # noqa: E402

try:
    import serial_asyncio  # noqa: F401  (pymodbus 3.0 imports it for its async client)
except ImportError:
    _stub = types.ModuleType("serial_asyncio")
    _stub.create_serial_connection = None
    sys.modules["serial_asyncio"] = _stub

from pymodbus.client import ModbusTcpClient  # noqa: E402
from pymodbus.pdu import ExceptionResponse  # noqa: E402
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer  # noqa: E402

SIM = None
CTL = None
REPLY_TIMEOUT_S = 5.0  # generous: the machine may be busy
RUN_TIMEOUT_S = 120.0


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes(data) + struct.pack("<H", crc)


def mbap(transaction, unit, pdu):
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, unit) + bytes(pdu)


def read_pdu(start, count):
    return struct.pack(">BHH", 3, start, count)


class ListeningSim(PathProcess):
    """kv52-sim --listen: the first line is its terminal, the second 'listening on H:P'."""

    def __init__(self, *args):
        super().__init__([SIM, "--seed", "5", *args], "kv52-sim")
        line = self._first_line()
        m = re.fullmatch(r"listening on (\S+):(\d+)", line)
        if not m:
            self.stop()
            raise AssertionError("kv52-sim did not say where it listens: " + line)
        self.host, self.port = m.group(1), int(m.group(2))


def ctl(*args):
    env = dict(os.environ)
    env.pop("KV52_PORTS", None)
    p = subprocess.run([CTL, *args], capture_output=True, timeout=RUN_TIMEOUT_S, env=env)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise AssertionError(f"connection closed after {len(data)} of {n} bytes")
        data += chunk
    return data


def mbap_exchange(sock, transaction, unit, pdu):
    """One Modbus TCP request on a raw socket: the reply's (transaction, unit, pdu)."""
    sock.sendall(mbap(transaction, unit, pdu))
    head = recv_exactly(sock, 7)
    tid, proto, length, uid = struct.unpack(">HHHB", head)
    assert proto == 0, head
    return tid, uid, recv_exactly(sock, length - 1)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=REPLY_TIMEOUT_S)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class ListenTestCase(unittest.TestCase):
    def tmp(self, name):
        d = tempfile.mkdtemp(prefix="kv52-sim-listen-")
        self.addCleanup(lambda: shutil.rmtree(d, ignore_errors=True))
        return os.path.join(d, name)

    def start(self, *args):
        sim = ListeningSim(*args)
        self.addCleanup(self.stop_cleanly, sim)
        return sim

    def stop_cleanly(self, sim):
        rc, err = sim.stop()
        self.assertEqual(rc, 0, err)
        self.assertNotIn("Sanitizer", err)
        self.assertNotIn("runtime error", err)

    def client(self, sim, framer):
        c = ModbusTcpClient("127.0.0.1", port=sim.port, framer=framer, timeout=REPLY_TIMEOUT_S,
                            retries=0)
        self.assertTrue(c.connect())
        self.addCleanup(c.close)
        return c

    def ok(self, *args):
        code, out, err = ctl(*args)
        self.assertEqual(code, 0, f"kv52ctl {' '.join(args)}: {err}")
        return out


class PymodbusClient(ListenTestCase):
    """pymodbus's TCP client: the socket framer against --framing modbus-tcp, the RTU framer
    against --framing rtu; values written read back, the module's exceptions come through."""

    def test_each_framing(self):
        for framing, framer in (("rtu", ModbusRtuFramer), ("modbus-tcp", ModbusSocketFramer)):
            with self.subTest(framing):
                sim = self.start("--listen", "127.0.0.1:0", "--framing", framing,
                                 "--sensor-error", "3")
                self.assertEqual(sim.host, "127.0.0.1")
                m = self.client(sim, framer)
                self.assertEqual(list(m.read_holding_registers(0x1E, 2, slave=1).registers),
                                 [1, 5])
                self.assertFalse(m.write_register(0x01F4, 0xFFF1, slave=1).isError())
                self.assertFalse(m.write_registers(0x0604, [3950] * 32, slave=1).isError())
                self.assertEqual(list(m.read_holding_registers(0x01F4, 1, slave=1).registers),
                                 [0xFFF1])
                self.assertEqual(list(m.read_holding_registers(0x0604, 32, slave=1).registers),
                                 [3950] * 32)
                temps = m.read_holding_registers(0x28, 32, slave=1).registers
                self.assertEqual(temps[2], 0xF800)
                for code, call in ((2, lambda: m.read_holding_registers(0x24, 1, slave=1)),
                                   (3, lambda: m.read_holding_registers(0, 126, slave=1)),
                                   (1, lambda: m.read_input_registers(0, 1, slave=1))):
                    resp = call()
                    self.assertIsInstance(resp, ExceptionResponse)
                    self.assertEqual(resp.exception_code, code)

    def test_a_unit_nobody_answers(self):
        # Modbus TCP: the gateway's exception 0x0B at once; RTU: silence, as on the line.
        traffic = self.tmp("t.log")
        sim = self.start("--listen", ":0", "--framing", "modbus-tcp", "--traffic", traffic)
        resp = self.client(sim, ModbusSocketFramer).read_holding_registers(0x1E, 1, slave=9)
        self.assertIsInstance(resp, ExceptionResponse)
        self.assertEqual(resp.exception_code, 0x0B)
        self.assertIn("tcp#1 unit 9: no module answered, exception 0x0B sent", read_text(traffic))
        sim = self.start("--listen", "0")
        with connect(sim.port) as s:
            s.sendall(crc16([9, 3, 0, 0x1E, 0, 1]))
            s.sendall(crc16([1, 3, 0, 0x1E, 0, 1]))
            # Only station 1's reply comes, nothing for station 9 before it.
            self.assertEqual(recv_exactly(s, 7), crc16([1, 3, 2, 0, 1]))

    def test_unit_zero_is_a_broadcast_for_writes_only(self):
        traffic = self.tmp("t.log")
        sim = self.start("--listen", ":0", "--framing", "modbus-tcp", "--traffic", traffic)
        with connect(sim.port) as s:
            s.sendall(mbap(1, 0, struct.pack(">BHH", 6, 0x01F4, 7)))
            # The read after it is answered; the broadcast before it got no reply of its own.
            self.assertEqual(mbap_exchange(s, 2, 0, read_pdu(0x01F4, 1)),
                             (2, 0, bytes([3, 2, 0, 7])))
        self.assertIn("RX tcp#1 00 06 01 F4 00 07", read_text(traffic))


class ScanThroughTheGateway(ListenTestCase):
    """kv52ctl's bus scan through the simulator's Modbus TCP gateway: a station nobody answers
    gets the gateway's 0x0B as soon as the modules have had the request, and that is the
    station's silence: asked once, and the scan's wait (fixed at 5 s here, so that a wait run
    out would show) never runs out."""

    def test_each_silent_station_is_asked_once_and_its_0b_ends_the_wait(self):
        traffic = self.tmp("t.log")
        sim = self.start("--listen", ":0", "--framing", "modbus-tcp", "--traffic", traffic,
                         "--module", "station=3", "--module", "station=7")
        code, out, err = ctl("--port", f"modbus-tcp://127.0.0.1:{sim.port}", "--verbose",
                             "bus", "scan", "--stations", "1-20", "--timeout", "5000")
        self.assertEqual(code, 0, err)
        self.assertEqual([line.split("\t")[0] for line in out.splitlines()[1:]], ["3", "7"])
        # The block and the ID of each module; one request of every other station.
        check_gateway_scan(self, err, range(1, 21), {3: 2, 7: 2}, 0x0B, 5.0)
        log = read_text(traffic)
        for station in range(1, 21):
            sent = len(re.findall(rf" unit {station}: no module answered, exception 0x0B sent",
                                  log))
            self.assertEqual(sent, 0 if station in (3, 7) else 1, station)


class Kv52ctlThroughListen(ListenTestCase):
    """Our kv52ctl through its network lines, as a new user tries it first."""

    def check_module(self, url):
        p = ["--port", url]
        self.assertEqual(self.ok(*p, "get", "station"), "1\n")
        self.assertEqual(len(self.ok(*p, "get", "temp", "--all").splitlines()), 32)
        self.assertEqual(self.ok(*p, "set", "k", "3435", "--ch", "4"), "ok\n")
        self.assertEqual(self.ok(*p, "get", "k", "--ch", "4"), "3435\n")
        dump = json.loads(self.ok(*p, "--json", "dump"))
        self.assertEqual(len(dump["channels"]), 32)

    def test_get_set_dump_over_each_framing(self):
        for framing, scheme in (("rtu", "tcp"), ("modbus-tcp", "modbus-tcp")):
            with self.subTest(framing):
                sim = self.start("--listen", "127.0.0.1:0", "--framing", framing)
                self.check_module(f"{scheme}://127.0.0.1:{sim.port}")

    def test_bus_scan_of_a_simulated_bus(self):
        bus = ("--module", "station=3", "--module", "station=12",
               "--module", "station=47,baud=19200")
        for framing, scheme in (("rtu", "tcp"), ("modbus-tcp", "modbus-tcp")):
            with self.subTest(framing):
                sim = self.start("--listen", ":0", "--framing", framing, *bus)
                url = f"{scheme}://127.0.0.1:{sim.port}"
                code, out, err = ctl("--port", url, "bus", "scan", "--stations", "1-50")
                self.assertEqual(code, 0, err)
                # The server port runs at the first module's rate: the module at 19200 is not
                # heard, as behind a serial server set to 9600.
                self.assertEqual([l.split("\t")[:2] for l in out.splitlines()[1:]],
                                 [["3", "9600"], ["12", "9600"]])
                self.assertEqual(self.ok("--port", url, "--station", "12", "get", "station"),
                                 "12\n")

    def test_the_terminal_serves_on_beside_the_network(self):
        sim = self.start("--listen", ":0")
        self.assertEqual(self.ok("--port", f"tcp://127.0.0.1:{sim.port}", "set", "offset",
                                 "1.5", "--ch", "2"), "ok\n")
        # KV52_PORTS names the terminal; the write over TCP is seen there.
        env = dict(os.environ, KV52_PORTS=f"4={sim.path}")
        p = subprocess.run([CTL, "--port", "4", "get", "offset", "--ch", "2"],
                           capture_output=True, timeout=RUN_TIMEOUT_S, env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.decode(), "1.5\n")


@unittest.skipUnless(shutil.which("mbpoll"), "mbpoll is not installed")
class MbpollTcp(ListenTestCase):
    def test_mbpoll_reads_holding_registers(self):
        sim = self.start("--listen", ":0", "--framing", "modbus-tcp")
        p = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(sim.port), "-a", "1", "-r", "31",
                            "-c", "2", "-1", "127.0.0.1"],
                           capture_output=True, timeout=RUN_TIMEOUT_S)
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 0, out + p.stderr.decode())
        # References count from 1: 31 is register 0x1E, the station; 32 the baud index.
        self.assertRegex(out, r"\[31\]:\s+1\b")
        self.assertRegex(out, r"\[32\]:\s+5\b")


class SeveralClients(ListenTestCase):
    """Clients at once: each gets the replies to its own requests; one that misbehaves is
    dropped and nobody else notices."""

    def test_two_clients_each_get_their_own_replies(self):
        sim = self.start("--listen", ":0", "--framing", "modbus-tcp")
        errors = []

        def reader(start, count, transactions):
            try:
                with connect(sim.port) as s:
                    for t in transactions:
                        tid, uid, pdu = mbap_exchange(s, t, 1, read_pdu(start, count))
                        if (tid, uid, pdu[0], pdu[1]) != (t, 1, 3, 2 * count):
                            errors.append((start, t, tid, pdu))
            except Exception as e:  # noqa: BLE001 - reported by the test
                errors.append(repr(e))

        threads = [threading.Thread(target=reader, args=(0x1E, 1, range(100, 130))),
                   threading.Thread(target=reader, args=(0x28, 32, range(500, 530)))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=RUN_TIMEOUT_S)
        self.assertEqual(errors, [])

    def test_rtu_clients_at_once(self):
        sim = self.start("--listen", ":0")
        with connect(sim.port) as a, connect(sim.port) as b:
            ra, rb = crc16([1, 3, 0, 0x1E, 0, 1]), crc16([1, 3, 0, 0x1F, 0, 1])
            # Interleaved halves: each client's frame is its own.
            a.sendall(ra[:3])
            b.sendall(rb[:5])
            a.sendall(ra[3:])
            b.sendall(rb[5:])
            self.assertEqual(recv_exactly(a, 7), crc16([1, 3, 2, 0, 1]))
            self.assertEqual(recv_exactly(b, 7), crc16([1, 3, 2, 0, 5]))

    def test_a_misbehaving_client_is_dropped_while_another_reads_on(self):
        traffic = self.tmp("t.log")
        sim = self.start("--listen", ":0", "--framing", "modbus-tcp", "--traffic", traffic)
        good = connect(sim.port)
        self.addCleanup(good.close)
        tid = 0

        def still_served():
            nonlocal tid
            tid += 1
            self.assertEqual(mbap_exchange(good, tid, 1, read_pdu(0x1E, 1)),
                             (tid, 1, bytes([3, 2, 0, 1])))

        still_served()
        bad = [
            ("a huge MBAP length", struct.pack(">HHHB", 1, 0, 0xFFFF, 1) + b"\x03" * 20),
            ("a length over 260", struct.pack(">HHHB", 1, 0, 261, 1) + b"\x03"),
            ("a protocol id other than 0", struct.pack(">HHHB", 1, 7, 6, 1) + read_pdu(0, 1)),
            ("text", b"GET / HTTP/1.0\r\n\r\n"),
            ("half a request, then gone", mbap(9, 1, read_pdu(0x1E, 1))[:9]),
            ("a request, then gone at once", mbap(9, 1, read_pdu(0x28, 32))),
        ]
        for n, (name, data) in enumerate(bad, start=2):
            with self.subTest(name):
                s = connect(sim.port)
                s.sendall(data)
                if "gone" in name:
                    s.close()
                else:
                    # The simulator closes the connection: end of stream.
                    s.settimeout(REPLY_TIMEOUT_S)
                    self.assertEqual(s.recv(100), b"")
                    s.close()
                poll_until(lambda: re.search(rf"tcp#{n} (closed|dropped)", read_text(traffic)))
                still_served()
        self.assertIn("dropped: not Modbus TCP", read_text(traffic))

    def test_any_bytes_from_rtu_clients(self):
        sim = self.start("--listen", ":0")
        noise = bytes(range(256)) * 8
        with connect(sim.port) as junk:
            junk.sendall(noise)
            with connect(sim.port) as good:
                good.sendall(crc16([1, 3, 0, 0x1E, 0, 1]))
                self.assertEqual(recv_exactly(good, 7), crc16([1, 3, 2, 0, 1]))
            # The junk client is served again once its burst has passed.
            deadline = time.monotonic() + RUN_TIMEOUT_S
            while time.monotonic() < deadline:
                junk.sendall(crc16([1, 3, 0, 0x1E, 0, 1]))
                ready, _, _ = select.select([junk], [], [], 0.5)
                if ready:
                    break
            self.assertEqual(recv_exactly(junk, 7), crc16([1, 3, 2, 0, 1]))


    def test_a_client_that_floods_and_never_reads_holds_up_nobody_for_long(self):
        traffic = self.tmp("t.log")
        sim = self.start("--listen", ":0", "--baud", "115200", "--traffic", traffic)
        flood = connect(sim.port)
        self.addCleanup(flood.close)
        flood.setblocking(False)
        request = crc16([1, 3, 0, 0x28, 0, 32]) * 1000
        sent = 0
        try:
            while sent < len(request):
                sent += flood.send(request[sent:])
        except BlockingIOError:
            pass  # the simulator stopped taking its bytes: held back by TCP
        with connect(sim.port) as good:
            for _ in range(3):
                good.sendall(crc16([1, 3, 0, 0x1E, 0, 1]))
                self.assertEqual(recv_exactly(good, 7), crc16([1, 3, 2, 0, 1]))
        flood.close()
        poll_until(lambda: re.search(r"tcp#1 (closed|dropped)", read_text(traffic)))

class ListenOptions(ListenTestCase):
    def run_sim(self, *args):
        p = subprocess.run([SIM, *args], capture_output=True, timeout=RUN_TIMEOUT_S)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def test_bad_values_are_refused_with_exit_2(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        cases = [
            (["--listen", "127.0.0.1:65536"], "--listen"),
            (["--listen", "no such host!:5020"], "--listen"),
            (["--listen", "nosuchhost.invalid:5020"], "cannot listen on nosuchhost.invalid"),
            (["--listen", f"127.0.0.1:{taken.getsockname()[1]}"], "the port is taken"),
            (["--framing", "modbus-tcp"], "--framing"),
            (["--listen", ":0", "--framing", "ascii"], "rtu or modbus-tcp"),
        ]
        for args, said in cases:
            with self.subTest(" ".join(args)):
                code, out, err = self.run_sim(*args)
                self.assertEqual(code, 2, err)
                self.assertEqual(out, "")
                self.assertIn(said, err)

    def test_a_warning_when_it_listens_beyond_loopback(self):
        sim = self.start("--listen", "0.0.0.0:0")
        self.assertEqual(sim.host, "0.0.0.0")
        _, err = sim.stop()
        self.assertIn(f"listening on 0.0.0.0:{sim.port}, RTU frames over TCP, reachable from "
                      "other hosts", err)
        sim = self.start("--listen", "127.0.0.1:0")
        _, err = sim.stop()
        self.assertNotIn("reachable from other hosts", err)


if __name__ == "__main__":
    SIM = sys.argv.pop(1)
    CTL = sys.argv.pop(1)
    unittest.main(verbosity=2)
