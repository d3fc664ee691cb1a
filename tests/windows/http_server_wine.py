#!/usr/bin/python3
"""kv52d's HTTP server cross-built for Windows, under wine: a Linux client's request is served,
a second server on the same port is refused with the address and the reason, and stop returns
with a client still connected.

Usage: http_server_wine.py HTTP_SERVER_PROBE_EXE   (WINEPREFIX, WINEDEBUG from the environment)
"""
import re
import socket
import subprocess
import sys
import urllib.request

exe = sys.argv[1]
p = subprocess.Popen(["wine", exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
try:
    first = p.stdout.readline()
    m = re.match(r"port (\d+)$", first.strip())
    assert m, f"the probe did not start: {first!r}"
    port = int(m.group(1))
    second = p.stdout.readline().strip()
    want = f"second: prometheus.listen: cannot listen on 127.0.0.1:{port}: address already in use"
    assert second == want, f"{second!r} != {want!r}"
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=30) as r:
        body = r.read().decode()
        assert r.status == 200 and body == "GET /metrics from 127.0.0.1\n", (r.status, body)
    idle = socket.create_connection(("127.0.0.1", port), timeout=30)
    p.stdin.write("\n")
    p.stdin.flush()
    assert p.stdout.readline().strip() == "stopped"
    assert p.wait(timeout=60) == 0
    assert idle.recv(10) == b"", "the idle connection was not closed"
    print("http server under wine: served, second bind refused, stopped with a client connected")
finally:
    if p.poll() is None:
        p.kill()
        p.wait()
