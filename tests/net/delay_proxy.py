#!/usr/bin/python3
"""A slow network for the network line tests: a TCP proxy on 127.0.0.1 that passes each
client's bytes to a server and back, every chunk held back a fixed delay each way, bytes in
their order. Listens at a free port and prints it as its first line; each client gets a
connection of its own to the server; stops on SIGTERM.

  --delay-ms N    the delay each way (default 40)
  --control FILE  when FILE holds a number, that is the delay from then on (read for every
                  chunk: a test raises the delay mid-run by rewriting the file)
  --cut-after N   a connection is cut after N bytes have gone back to the client

Usage: delay_proxy.py HOST:PORT [--delay-ms N] [--control FILE] [--cut-after N]
"""
import argparse
import collections
import os
import signal
import socket
import sys
import threading
import time


class Delay:
    def __init__(self, ms, control):
        self.ms = ms
        self.control = control

    def now_ms(self):
        if self.control:
            try:
                with open(self.control) as f:
                    self.ms = float(f.read().strip())
            except (OSError, ValueError):
                pass
        return self.ms


def close(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


def pipe(src, dst, delay, budget, done):
    """Reads `src` and writes each chunk to `dst` once its delay has passed; with a `budget`
    (bytes), the connection is cut once that many have gone."""
    queue = collections.deque()
    ready = threading.Condition()
    ended = [False]

    def sender():
        sent = 0
        while True:
            with ready:
                while not queue and not ended[0]:
                    ready.wait()
                if not queue:
                    break
                due, chunk = queue.popleft()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if budget is not None:
                chunk = chunk[:budget - sent]
            try:
                dst.sendall(chunk)
            except OSError:
                break
            sent += len(chunk)
            if budget is not None and sent >= budget:
                break
        done()

    t = threading.Thread(target=sender, daemon=True)
    t.start()
    while True:
        try:
            chunk = src.recv(4096)
        except OSError:
            chunk = b""
        with ready:
            if not chunk:
                ended[0] = True
                ready.notify()
                break
            queue.append((time.monotonic() + delay.now_ms() / 1000.0, chunk))
            ready.notify()
    t.join()


def serve(client, target, delay, cut_after):
    try:
        upstream = socket.create_connection(target, timeout=5)
    except OSError:
        close(client)
        return
    upstream.settimeout(None)
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    lock = threading.Lock()
    closed = [False]

    def done():
        with lock:
            if closed[0]:
                return
            closed[0] = True
        close(client)
        close(upstream)

    threading.Thread(target=pipe, args=(client, upstream, delay, None, done),
                     daemon=True).start()
    pipe(upstream, client, delay, cut_after, done)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("target")
    ap.add_argument("--delay-ms", type=float, default=40)
    ap.add_argument("--control")
    ap.add_argument("--cut-after", type=int)
    a = ap.parse_args()
    host, port = a.target.rsplit(":", 1)
    delay = Delay(a.delay_ms, a.control)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, (host, int(port)), delay, a.cut_after),
                         daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
