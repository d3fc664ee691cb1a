#!/usr/bin/python3
"""pymodbus's own TCP server holding the module's registers, for the network line tests: with
the socket framer it is a Modbus TCP gateway (MBAP, no CRC), with the RTU framer a module
behind a transparent serial server (RTU bytes over TCP). Listens on 127.0.0.1 at a free port
and prints the port as its first line; stops on SIGTERM.

Usage: pymodbus_tcp_server.py socket|rtu [--station N ...]
"""
import asyncio
import os
import signal
import sys
import types

try:
    import serial_asyncio  # noqa: F401
except ImportError:  # pymodbus 3.0 imports it at load time; no serial port is used here
    _stub = types.ModuleType("serial_asyncio")
    _stub.create_serial_connection = None
    sys.modules["serial_asyncio"] = _stub

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,  # noqa: E402
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusTcpServer  # noqa: E402
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer  # noqa: E402
from pymodbus_slave import register_map  # noqa: E402


async def main(framing, stations):
    slaves = {station: ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, register_map(station, i)),
                                          zero_mode=True)
              for i, station in enumerate(stations)}
    context = ModbusServerContext(slaves=slaves, single=False)
    framer = ModbusSocketFramer if framing == "socket" else ModbusRtuFramer
    server = ModbusTcpServer(context, framer=framer, address=("127.0.0.1", 0))
    serving = asyncio.ensure_future(server.serve_forever())
    while server.server is None:
        await asyncio.sleep(0.01)
    print(server.server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    serving.cancel()


if __name__ == "__main__":
    args = sys.argv[1:]
    stations = []
    while "--station" in args:
        i = args.index("--station")
        stations.append(int(args[i + 1]))
        del args[i:i + 2]
    asyncio.run(main(args[0], stations or [1]))
