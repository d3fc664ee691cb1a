#!/usr/bin/python3
"""An independent Modbus RTU slave for kv52ctl's tests: pymodbus's own server, request
decoding and register store, holding the module's register map, reached through a socat
pseudo-terminal. Prints the terminal's path as its first line; stops on SIGTERM, taking its
socat (started by process id) with it.

Usage: pymodbus_slave.py LINK_PATH [--station N ...] [--as-module]
  --station N   one slave each, on one line
  --as-module   the first slave also answers address 0 as its own and, told to restart (0x55AA
                to 0x0025), takes its station register as its address, as the module does; its
                registers 0x0000-0x0004 hold values of its own (nothing says what a module keeps
                there)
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


class RestartingSlave(ModbusSlaveContext):
    """A slave that moves to the address in its station register when told to restart."""

    def __init__(self, station, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.station = station
        self.server_context = None

    def setValues(self, fc_as_hex, address, values):  # noqa: N802 (pymodbus's name)
        super().setValues(fc_as_hex, address, values)
        if address == 0x0025 and list(values)[:1] == [0x55AA] and self.server_context:
            new = self.getValues(3, 0x001E, 1)[0]
            if new != self.station:
                del self.server_context[self.station]
                self.server_context[new] = self
                self.station = new


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def main(link, stations, as_module=False):
    slaves = {station: ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, register_map(station, i)),
                                          zero_mode=True)
              for i, station in enumerate(stations)}
    if as_module:
        regs = register_map(stations[0], 0)
        regs[0x0000:0x0005] = [0x0102, 0x0304, 0x0506, 0x0708, 0x090A]
        first = RestartingSlave(stations[0], hr=ModbusSequentialDataBlock(0, regs),
                                zero_mode=True)
        slaves[stations[0]] = first
        slaves[0] = first
    context = ModbusServerContext(slaves=slaves, single=False)
    if as_module:
        first.server_context = context
    tcp = free_port()
    # As a module on its own line: a station nobody holds stays silent (a gateway would answer
    # 0x0B for it).
    server = ModbusSerialServer(context, framer=ModbusRtuFramer, port=f"socket:127.0.0.1:{tcp}",
                                ignore_missing_slaves=as_module)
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
    as_module = "--as-module" in args
    if as_module:
        args.remove("--as-module")
    stations = []
    while "--station" in args:
        i = args.index("--station")
        stations.append(int(args[i + 1]))
        del args[i:i + 2]
    asyncio.run(main(args[0], stations or [1], as_module))
