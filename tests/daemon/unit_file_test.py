#!/usr/bin/python3
"""kv52d's systemd unit: `systemd-analyze verify` finds nothing to say about it (with the
built kv52d as its program), and it keeps the service's rules: its own user in dialout,
restart on failure, no new privileges, a read-only system, only serial devices, no start
without a configuration.

Usage: unit_file_test.py UNIT_FILE CONFIG_FILE
"""
import shutil
import subprocess
import sys
import unittest

UNIT = None
CONFIG = None


class Unit(unittest.TestCase):
    def test_systemd_analyze_verify_is_silent(self):
        tool = shutil.which("systemd-analyze")
        if not tool:
            self.skipTest("systemd-analyze is not installed")
        p = subprocess.run([tool, "verify", "--man=no", UNIT], capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertEqual(p.stderr.decode().strip(), "")

    def test_service_rules(self):
        with open(UNIT, encoding="utf-8") as f:
            lines = {line.strip() for line in f if line.strip() and not line.startswith("#")}
        for want in ("User=kv52d", "SupplementaryGroups=dialout", "Restart=on-failure",
                     "NoNewPrivileges=yes", "ProtectSystem=strict", "DevicePolicy=closed",
                     "DeviceAllow=char-ttyUSB rw", f"ConditionPathExists={CONFIG}",
                     "ExecReload=/bin/kill -HUP $MAINPID", "Type=notify", "NotifyAccess=main",
                     "WatchdogSec=30s", "StateDirectory=kv52d"):
            self.assertIn(want, lines)
        self.assertTrue(any(l.startswith("ExecStart=") and l.endswith(f" --config {CONFIG}")
                            for l in lines), lines)
        self.assertNotRegex("\n".join(lines), r"@[A-Z_]+@")  # every placeholder filled


if __name__ == "__main__":
    UNIT, CONFIG = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
