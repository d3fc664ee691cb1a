#!/usr/bin/python3
"""An independent Modbus RTU slave for kv52ctl's tests: pymodbus's own server, request
decoding and register store, holding the module's register map, reached through a socat
pseudo-terminal. Prints the terminal's path as its first line; stops on SIGTERM, taking its
socat (started by process id) with it.

Usage: pymodbus_slave.py LINK_PATH [--station N ...]  (several: one slave each, on one line)
"""
import asyncio
import os
import signal
import socket
import subprocess
import sys
import time
import types

# pymodbus 3.0 imports serial_asyncio at load time; the server here listens on a socket, so a
# stand-in is enough when the package is missing.
try:
    import serial_asyncio  # noqa: F401
except ImportError:
    _stub = types.ModuleType("serial_asyncio")
    _stub.create_serial_connection = None
    sys.modules["serial_asyncio"] = _stub

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,  # noqa: E402
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusSerialServer  # noqa: E402
from pymodbus.transaction import ModbusRtuFramer  # noqa: E402


def register_map(station=1, index=0):
    """The module's holding registers with recognisable values."""
    regs = [0] * 0x0700
    regs[0x001E] = station     # station
    regs[0x001F] = 5           # baud index: 9600
    regs[0x0020] = 312         # module temperature, tenths
    regs[0x0021] = 4242 + index  # random ID
    for ch in range(32):
        regs[0x0028 + ch] = 200 + ch            # live temperature, tenths
        regs[0x01F4 + ch] = 0                   # offset
        regs[0x0604 + ch] = 10000               # K
        regs[(0x05F0 + ch) if ch < 16 else (0x061C + ch)] = 3950  # B
        regs[0x0668 + ch] = 1000 + ch           # resistance
        regs[0x00DC + ch] = 0                   # type PT100
        regs[0x0258 + ch] = 1                   # enabled
    regs[0x0028 + 6] = 0xF800                   # CH7: sensor error (-2048)
    return regs


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def main(link, stations):
    slaves = {station: ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, register_map(station, i)),
                                          zero_mode=True)
              for i, station in enumerate(stations)}
    context = ModbusServerContext(slaves=slaves, single=False)
    tcp = free_port()
    server = ModbusSerialServer(context, framer=ModbusRtuFramer, port=f"socket:127.0.0.1:{tcp}")
    serving = asyncio.ensure_future(server.serve_forever())
    while server.server is None:
        await asyncio.sleep(0.01)
    socat = subprocess.Popen(["socat", f"pty,raw,echo=0,link={link}", f"tcp:127.0.0.1:{tcp}"])
    deadline = time.monotonic() + 20
    while not os.path.exists(link):
        if time.monotonic() > deadline or socat.poll() is not None:
            socat.kill()
            sys.exit("socat did not make " + link)
        await asyncio.sleep(0.01)
    print(link, flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    os.kill(socat.pid, signal.SIGTERM)
    socat.wait()
    serving.cancel()


if __name__ == "__main__":
    args = sys.argv[1:]
    stations = []
    while "--station" in args:
        i = args.index("--station")
        stations.append(int(args[i + 1]))
        del args[i:i + 2]
    asyncio.run(main(args[0], stations or [1]))
