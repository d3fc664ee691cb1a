#!/usr/bin/python3
"""Whole-program tests of kv52d's line jobs: the real daemon polling a kv52-sim bus of three
modules in service and one that is not configured, a scan started through the console's API
(the session's CSRF token sent back), followed to its result; the simulator's traffic log shows
the polls of the line before and after the scan. Every helper process is started and stopped
by its process id; the tests wait on what the programs say, with a deadline.

Usage: kv52d_jobs_test.py KV52D KV52_SIM [unittest arguments]
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from kv52_proc import PathProcess, poll_until, read_text  # noqa: E402

KV52D = None
SIM = None
WAIT_S = 60.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(port, method, path, body=None, token=None):
    """The answer's status and JSON."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method)
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("X-CSRF-Token", token)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, json.loads(r.read().decode())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read().decode())


class Jobs(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kv52d-jobs-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.traffic = os.path.join(self.dir, "traffic.log")
        self.bus = os.path.join(self.dir, "bus")
        self.sim = PathProcess([SIM, "--link", self.bus, "--control",
                                os.path.join(self.dir, "power"),
                                "--module", "station=1", "--module", "station=2",
                                "--module", "station=3", "--module", "station=9",
                                "--traffic", self.traffic], "kv52-sim")
        self.addCleanup(self.sim.stop)
        self.web = free_port()

    def start(self, commissioning):
        path = os.path.join(self.dir, "kv52d.toml")
        with open(path, "w") as f:
            f.write('name = "test"\n'
                    f'[web]\nlisten = "127.0.0.1:{self.web}"\n'
                    f'[writes]\ncommissioning = {"true" if commissioning else "false"}\n'
                    '[poll]\ntemperatures = 0.2\n'
                    f'[[line]]\nport = "{self.bus}"\ntimeout_ms = 100\nretries = 0\n'
                    '[[line.module]]\nstation = 1\nname = "m1"\n'
                    '[[line.module]]\nstation = 2\nname = "m2"\n'
                    '[[line.module]]\nstation = 3\nname = "m3"\n'
                    '[[line.module]]\nstation = 4\nname = "m4"\n')
        proc = subprocess.Popen([KV52D, "--config", path], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

        def stop():
            proc.terminate()
            proc.wait(timeout=30)
        self.addCleanup(stop)

        def ready():
            try:
                return call(self.web, "GET", "/api/session")[1]["csrf"]
            except OSError:
                return None
        return poll_until(ready, WAIT_S)

    def polls(self, station):
        return read_text(self.traffic).count(f"M{station} RX 0{station} 03 00 28")

    def test_a_scan_lists_the_line_against_the_configuration_and_polls_go_on(self):
        token = self.start(True)
        poll_until(lambda: all(self.polls(s) >= 3 for s in (1, 2, 3)), WAIT_S)
        self.assertEqual(call(self.web, "POST", "/api/lines/0/scan", {})[0], 403)  # no token
        status, answer = call(self.web, "POST", "/api/lines/0/scan", {}, token)
        self.assertEqual(status, 202, answer)
        job = answer["job"]

        def finished():
            s, j = call(self.web, "GET", f"/api/jobs/{job}")
            return j if j["state"] != "running" else None
        j = poll_until(finished, WAIT_S)
        self.assertEqual(j["state"], "done", j)
        res = j["result"]
        at_9600 = [e["station"] for e in res["as_configured"]]
        self.assertEqual(at_9600, [1, 2, 3], res)
        self.assertEqual([e["station"] for e in res["missing"]], [4], res)
        self.assertIn(9, [e["station"] for e in res["not_configured"]], res)
        self.assertEqual(res["collisions"], [], res)
        self.assertTrue(any(s.startswith("scanning at 9600") for s in j["steps"]), j["steps"])
        # The roll call at address 0 went out, and the polls came back after the scan.
        self.assertIn("RX 00 03 00 1E", read_text(self.traffic))
        after = {s: self.polls(s) for s in (1, 2, 3)}
        poll_until(lambda: all(self.polls(s) >= after[s] + 3 for s in (1, 2, 3)), WAIT_S)

    def test_without_commissioning_a_scan_is_refused_and_nothing_is_sent(self):
        token = self.start(False)
        poll_until(lambda: self.polls(1) >= 2, WAIT_S)
        status, answer = call(self.web, "POST", "/api/lines/0/scan", {}, token)
        self.assertEqual(status, 403)
        self.assertIn("commissioning is off", answer["error"])
        poll_until(lambda: self.polls(1) >= 5, WAIT_S)
        self.assertNotIn("RX 00 03", read_text(self.traffic))


if __name__ == "__main__":
    KV52D, SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
