"""Helpers shared by the whole-program Python tests: a helper process that prints the path of
its terminal as its first line (kv52-sim, socat wrappers), started and stopped by its pid, and
small waiting and file helpers."""
import os
import select
import signal
import socket
import subprocess
import time

START_TIMEOUT_S = 30.0


class PathProcess:
    """A process whose first line of output is the path of its terminal."""

    def __init__(self, argv, what="helper"):
        self.what = what
        self._stopped = None
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.path = self._first_line()

    def _first_line(self):
        deadline = time.monotonic() + START_TIMEOUT_S
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                self.stop()
                raise AssertionError(f"{self.what} did not print its terminal path")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 1)
                if chunk:
                    line += chunk
        return line.decode().strip()

    def stop(self):
        """SIGTERM by pid; returns the exit code and what the program said on stderr. A second
        call returns the same again."""
        if self._stopped is not None:
            return self._stopped
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        err = self.proc.stderr.read().decode(errors="replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        self._stopped = (self.proc.returncode, err)
        return self._stopped


def accepts(port, host="127.0.0.1"):
    """Whether something accepts connections at host:port now."""
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def poll_until(condition, timeout_s=30.0, step_s=0.05):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step_s)
    raise AssertionError("condition not met in time")
