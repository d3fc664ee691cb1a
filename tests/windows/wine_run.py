#!/usr/bin/python3
"""kv52ctl.exe under wine against kv52-sim: the simulator's --link paths become COM5 and COM6 of
the wine prefix, and the get, set, dump, profile and scan runs of the Linux program tests are
made through them. With the Linux kv52ctl given too, its output over the same link must be the
same, byte for byte. 43000 and 56000 bit/s are left out: wine sets a line only to the rates of
termios' table and falls back to 38400 for those two. Network lines go through Winsock:
pymodbus's TCP server (as a Modbus TCP gateway and as RTU over TCP) and ser2net's RFC 2217
accepter in front of a simulated bus.

Usage: wine_run.py KV52CTL_EXE KV52_SIM WORK_DIR [LINUX_KV52CTL]
(WINEPREFIX and WINEDEBUG come from the environment.)
"""
import csv
import io
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from kv52_proc import PathProcess, poll_until, read_text  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))
from kv52ctl_program_test import CHANNEL_REG, MODULE_REG  # noqa: E402
from net_program_test import PYMODBUS_SERVER, Ser2net  # noqa: E402

EXE, SIM, WORK = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
LINUX = sys.argv[4] if len(sys.argv) > 4 else None
LINE = ["--timeout", "2000"]
LIVE = {"temp", "resistance", "module-temp"}
WRITABLE = {"type", "offset", "enable", "b", "k"}
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def wine(*args):
    env = {k: v for k, v in os.environ.items() if k != "KV52_PORTS"}
    p = subprocess.run(["wine", EXE, *args], capture_output=True, timeout=180, env=env)
    return p.returncode, p.stdout.decode().replace("\r\n", "\n"), p.stderr.decode()


def linux(*args):
    p = subprocess.run([LINUX, *args], capture_output=True, timeout=120)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def register_ports(links):
    for com, link in links.items():
        subprocess.run(["wine", "reg", "add", r"HKLM\Software\Wine\Ports", "/v", com, "/t",
                        "REG_SZ", "/d", link, "/f"], check=True, capture_output=True)
    subprocess.run(["wineserver", "-k"], check=False)  # the ports are read when it starts
    subprocess.run(["wineserver", "-w"], check=False)


def sim(link, *args):
    if os.path.lexists(link):
        os.remove(link)
    s = PathProcess([SIM, "--link", link, *args], "kv52-sim")
    poll_until(lambda: os.path.exists(link))
    return s


def dump_rows(port):
    code, out, err = wine(*port, "dump", "--csv")
    check(code == 0, f"dump --csv on {port[1]} ({err.strip()})")
    return list(csv.DictReader(io.StringIO(out)))


def main():
    os.makedirs(WORK, exist_ok=True)
    link_a, link_b = os.path.join(WORK, "com5"), os.path.join(WORK, "com6")
    register_ports({"COM5": link_a, "COM6": link_b})
    state = os.path.join(WORK, "a-state.json")
    if os.path.exists(state):
        os.remove(state)
    a = sim(link_a, "--seed", "3", "--state", state, "--sensor-error", "7")
    b = sim(link_b, "--seed", "4")
    try:
        pa, pb = ["--port", "COM5", *LINE], ["--port", "COM6", *LINE]
        code, out, _ = wine("ports")
        check(code == 0 and "COM5\t" in out and "COM6\t" in out, "ports lists COM5 and COM6")

        # reads, each the same as the Linux build's over the same link
        for args in (["get", "station"], ["get", "baud"], ["get", "k", "--all"],
                     ["get", "type", "--ch", "2"], ["--json", "get", "enable", "--all"]):
            got = wine(*pa, *args)
            check(got[0] == 0, "get " + " ".join(args))
            if LINUX:
                check(got[:2] == linux("--port", link_a, *LINE, *args)[:2],
                      "same as Linux: " + " ".join(args))
        # dump against the simulator's own registers (before any write: the state file
        # follows a change within a second)
        rows = dump_rows(pa)
        check(len(rows) == 6 + 7 * 32, "dump has every value")
        poll_until(lambda: os.path.exists(state))
        regs = json.loads(read_text(state))["registers"]
        code, out, _ = wine(*pa, "--json", "dump")
        module = json.loads(out)["module"]
        check(code == 0 and module["station"] == 1 and module["baud"] == 9600, "dump --json")
        check(any(r["name"] == "temp" and r["ch"] == "7" and r["raw"] == "63488" for r in rows),
              "sensor fault on channel 7")
        def reg(r):
            return CHANNEL_REG[r["name"]](int(r["ch"]) - 1) if r["ch"] else MODULE_REG[r["name"]]
        fixed = [r for r in rows if r["name"] not in LIVE]
        bad = [(r["name"], r["ch"], r["raw"], regs[f"0x{reg(r):04X}"]) for r in fixed
               if int(r["raw"]) != regs[f"0x{reg(r):04X}"]]
        check(not bad, f"dump matches the simulator's registers {bad[:3]}")
        if LINUX:
            code, out, _ = linux("--port", link_a, *LINE, "dump", "--csv")
            check([r for r in csv.DictReader(io.StringIO(out)) if r["name"] not in LIVE] == fixed,
                  "same dump as Linux")

        for name, ch, value in (("offset", "3", "-1.5"), ("k", "32", "65535"),
                                ("type", "2", "NTC"), ("enable", "4", "off")):
            check(wine(*pa, "set", name, value, "--ch", ch)[1] == "ok\n", f"set {name} {value}")
            check(wine(*pa, "get", name, "--ch", ch)[1] == value + "\n", f"get {name} back")

        # profiles: save from COM5, diff and apply to COM6, diff again
        path = os.path.join(WORK, "a.json")
        check(wine(*pa, "save", path, "--note", "bench A")[0] == 0, "save")
        check(json.loads(read_text(path))["channels"]["3"]["offset"] == -1.5, "saved offset")
        code, out, _ = wine(*pb, "diff", path)
        check(code == 8 and "channels.2.type\tPT100\tNTC" in out, "diff finds the differences")
        code, _, err = wine(*pb, "apply", path)
        check(code == 0, f"apply ({err.strip()})")
        code, out, err = wine(*pb, "diff", path)
        check(code == 0, f"diff after apply: same ({out.strip()} {err.strip()})")
        same = [{k: v for k, v in ch.items() if k in WRITABLE}
                for ch in json.loads(wine(*pb, "--json", "dump")[1])["channels"]]
        want = [{k: v for k, v in ch.items() if k in WRITABLE}
                for ch in json.loads(wine(*pa, "--json", "dump")[1])["channels"]]
        check(same == want, "COM6 holds what COM5 holds")
    finally:
        b.stop()

    # bus scan: a module at 19200 bit/s, station 7, on COM6
    b = sim(link_b, "--seed", "4", "--baud", "19200", "--station", "7")
    try:
        code, out, err = wine("--timeout", "1000", "--station", "0", "scan", "--ports", "6-7",
                              "--bauds", "9600,19200")
        check(code == 0 and out == "COM6\tCOM6\t19200\tstation 7\n",
              f"scan: COM6 at 19200, station 7 ({out.strip()}; {err.strip()})")
        check("COM6 (COM6) 9600: no reply" in err, "scan: nothing at 9600 first")
        code, _, err = wine("--timeout", "200", "--station", "1", "scan", "--ports", "6",
                            "--bauds", "9600,19200")
        check(code == 4, "scan: wrong station finds nothing")
    finally:
        b.stop()

    # bus scan: two modules on one line, at their own rates
    b = sim(link_b, "--seed", "4", "--module", "station=3", "--module", "station=7,baud=19200")
    try:
        code, out, err = wine("--port", "COM6", "--timeout", "300", "bus", "scan",
                              "--stations", "1-8", "--bauds", "9600,19200")
        found = [tuple(line.split("\t")[:2]) for line in out.splitlines()[1:]]
        check(code == 0 and found == [("3", "9600"), ("7", "19200")],
              f"bus scan: station 3 at 9600, station 7 at 19200 ({out.strip()}; {err.strip()})")
    finally:
        b.stop()
        a.stop()
    network_lines(link_b)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


def wine_settled(*args):
    """kv52ctl.exe over ser2net, started again while ser2net still frees its device from the
    run before (it turns a client away until then)."""
    for _ in range(100):
        code, out, err = wine(*args)
        if code == 0 or ("already in use" not in err and "reset" not in err):
            break
    return code, out, err


def network_lines(link):
    """The same kv52ctl.exe over Winsock: pymodbus's TCP server as a Modbus TCP gateway and as
    a module behind a transparent serial server, and ser2net's RFC 2217 accepter in front of a
    simulated bus whose rates it sets at the far end."""
    servers = []
    try:
        for framing in ("socket", "rtu"):
            servers.append(PathProcess(["/usr/bin/python3", PYMODBUS_SERVER, framing,
                                        "--station", "1"], "pymodbus server"))
        urls = (f"modbus-tcp://127.0.0.1:{servers[0].path}", f"tcp://127.0.0.1:{servers[1].path}")
        for url in urls:
            p = ["--port", url, *LINE]
            for args in (["get", "temp", "--all"], ["get", "station"], ["dump", "--csv"]):
                got = wine(*p, *args)
                check(got[0] == 0, f"{url}: {' '.join(args)} ({got[2].strip()})")
                if LINUX:
                    check(got[:2] == linux(*p, *args)[:2], f"{url}: same as Linux: {args[0]}")
            check(wine(*p, "set", "k", "3435", "--ch", "4")[1] == "ok\n", f"{url}: set k")
            check(wine(*p, "get", "k", "--ch", "4")[1] == "3435\n", f"{url}: get k back")
        code, _, err = wine("--port", "tcp://127.0.0.1:1", "get", "station")
        check(code == 3 and "connection refused" in err, f"refused connection: exit 3 ({err})")
        code, _, err = wine("--port", "tcp://127.0.0.1:99999", "get", "station")
        check(code == 2 and "bad port" in err, f"bad URL: exit 2 ({err})")
    finally:
        for s in servers:
            s.stop()

    b = sim(link, "--seed", "4", "--module", "station=3", "--module", "station=7,baud=19200")
    s2n = Ser2net(link, WORK)
    try:
        code, out, err = wine_settled("--port", f"rfc2217://127.0.0.1:{s2n.rfc2217}",
                                      "--timeout", "300", "bus", "scan", "--stations", "1-8",
                                      "--bauds", "9600,19200")
        found = [tuple(line.split("\t")[:2]) for line in out.splitlines()[1:]]
        check(code == 0 and found == [("3", "9600"), ("7", "19200")],
              f"rfc2217 bus scan sets the far end's rates ({out.strip()}; {err.strip()})")
    finally:
        s2n.stop()
        b.stop()


if __name__ == "__main__":
    sys.exit(main())
