#!/usr/bin/python3
"""Faults through the real programs, in real time over a pty: the adapter pulled out in the
middle of a reply (the simulator killed while kv52ctl waits), the simulator killed during a
write and during an apply, kv52ctl killed while the simulator serves it, and a CSV log on a device that refuses it.
Nothing may crash (a signal as exit status); every failure says what happened; the next run
works once the device is back. Each kill waits for its moment in the simulator's traffic log
(the request heard, the n-th write heard), never for a fixed time.

Usage: faults_test.py KV52CTL KV52SIM
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from kv52_proc import PathProcess, poll_until  # noqa: E402

KV52CTL = KV52SIM = None
WRITE_SINGLE, WRITE_MULTIPLE = 0x06, 0x10


class Faults(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kv52-faults-")
        self.link = os.path.join(self.tmp.name, "com")
        self.traffic = os.path.join(self.tmp.name, "traffic.log")
        self.sims = []

    def tearDown(self):
        for sim in self.sims:
            sim.stop()
        self.tmp.cleanup()

    def start_sim(self, *extra):
        # A simulator killed by SIGKILL leaves its link behind; the device coming back gets it anew.
        if os.path.lexists(self.link):
            os.unlink(self.link)
        sim = PathProcess([KV52SIM, "--link", self.link, "--traffic", self.traffic, *extra],
                          "kv52-sim")
        self.sims.append(sim)
        return sim

    def ctl(self, *args, timeout=30):
        return subprocess.run([KV52CTL, "--port", self.link, *args], capture_output=True,
                              text=True, timeout=timeout)

    def ctl_background(self, *args):
        return subprocess.Popen([KV52CTL, "--port", self.link, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def heard(self, *functions):
        """How many requests the simulators have heard so far (of these function codes)."""
        if not os.path.exists(self.traffic):
            return 0
        with open(self.traffic) as f:
            requests = [line.split(" ", 2)[2] for line in f if line.split(" ", 2)[1:2] == ["RX"]]
        return sum(1 for r in requests if not functions or int(r.split()[1], 16) in functions)

    def wait_heard(self, count, *functions):
        poll_until(lambda: self.heard(*functions) >= count)

    def assertNoCrash(self, code):
        self.assertGreaterEqual(code, 0, "killed by a signal")
        self.assertLess(code, 128)

    def pull_out_during(self, *args):
        """Starts kv52ctl, kills the simulator once it has heard the first request and before
        its reply is due (1 s later, well inside kv52ctl's time-out); kv52ctl's result."""
        sim = self.start_sim("--reply-delay", "1000")
        ctl = self.ctl_background("--timeout", "3000", *args)
        self.wait_heard(1)
        os.kill(sim.proc.pid, signal.SIGKILL)
        out, err = ctl.communicate(timeout=30)
        return ctl.returncode, out, err

    def test_get_when_the_adapter_is_pulled_out(self):
        code, _, err = self.pull_out_during("get", "temp", "--ch", "1")
        self.assertNoCrash(code)
        self.assertEqual(code, 3, err)
        self.assertIn("input/output error (device removed?)", err)
        self.start_sim()
        again = self.ctl("get", "temp", "--ch", "1")
        self.assertEqual(again.returncode, 0, again.stderr)

    def test_watch_when_the_adapter_is_pulled_out(self):
        code, _, err = self.pull_out_during("watch", "temp", "--all", "--interval", "0.01")
        self.assertNoCrash(code)
        self.assertEqual(code, 3, err)
        self.assertIn("device removed?", err)
        self.start_sim()
        again = self.ctl("watch", "temp", "--all", "--interval", "0.01", "--count", "3")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(len(again.stdout.splitlines()), 4)  # header and three rows

    def test_simulator_killed_during_a_write(self):
        code, _, err = self.pull_out_during("set", "k", "3950", "--ch", "5")
        self.assertNoCrash(code)
        self.assertEqual(code, 3, err)
        self.assertIn("reading from the port failed", err)
        self.start_sim()
        again = self.ctl("set", "k", "3950", "--ch", "5")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(self.ctl("get", "k", "--ch", "5").stdout.strip(), "3950")

    def test_simulator_killed_during_an_apply(self):
        # Sixteen channels apart from each other: sixteen frames, each read back. The simulator
        # goes once it has heard the second; fourteen frames and 100 ms a reply are left.
        path = os.path.join(self.tmp.name, "offsets.json")
        with open(path, "w") as f:
            json.dump({"format": "kv52-profile", "version": 1,
                       "channels": {str(ch): {"offset": ch / 10} for ch in range(1, 33, 2)}}, f)
        sim = self.start_sim("--reply-delay", "100")
        ctl = self.ctl_background("apply", path)
        self.wait_heard(2, WRITE_SINGLE, WRITE_MULTIPLE)
        os.kill(sim.proc.pid, signal.SIGKILL)
        out, err = ctl.communicate(timeout=30)
        self.assertNoCrash(ctl.returncode)
        self.assertEqual(ctl.returncode, 3, err)
        self.assertIn("device removed?", err)
        self.assertIn("not written", out)
        self.start_sim()
        again = self.ctl("apply", path)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(self.ctl("diff", path).returncode, 0)

    def test_simulator_serves_on_after_kv52ctl_is_killed(self):
        sim = self.start_sim()
        for _ in range(3):
            before = self.heard()
            ctl = self.ctl_background("watch", "temp", "--all", "--interval", "0.01")
            self.wait_heard(before + 2)  # in the middle of a watch
            os.kill(ctl.pid, signal.SIGKILL)
            ctl.communicate(timeout=10)
        self.assertIsNone(sim.proc.poll(), "the simulator stopped")
        again = self.ctl("get", "temp", "--ch", "2")
        self.assertEqual(again.returncode, 0, again.stderr)

    def test_csv_log_on_a_full_device(self):
        self.start_sim()
        r = self.ctl("watch", "temp", "--ch", "1", "--interval", "0.01", "--count", "3",
                     "--csv", "/dev/full")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("writing /dev/full failed", r.stderr)


if __name__ == "__main__":
    KV52CTL, KV52SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
