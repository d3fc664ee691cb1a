#!/usr/bin/env bash
# Installs what is missing, builds the programs in Release (build-run/) and starts the window kv52.
# By default the module simulator kv52-sim runs a bus of four modules on a pseudo-terminal that
# appears in the port list as a COM number of its own, next to the machine's real ports; it
# stops with the window. Three modules answer (stations 3 and 12 at 9600 bit/s, station 47 at
# 19200); the fourth, a new module at station 1, 9600 8N1, starts switched off and is switched
# on through the simulator's power pipe (the line to type is printed at start). The window runs
# with a settings folder of its own that opens at the simulator's COM number and 9600; your
# own settings are neither read nor written.
#   --real   the machine's real serial ports only, no simulator, your own settings
set -euo pipefail
cd "$(dirname "$0")/.."

real=0
case "${1:-}" in
  "") ;;
  --real) real=1 ;;
  *) echo "usage: bash scripts/run.sh [--real]" >&2; exit 2 ;;
esac

bash scripts/setup.sh
# The programs only, in a folder of their own: scripts/test.sh builds the tests and benchmarks
# in build/ with its own options, and neither reconfigures the other's folder. The compiler
# cache serves the objects both builds share.
build=build-run
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV52_BUILD_APP=ON \
  -DKV52_BUILD_TESTS=OFF -DKV52_BUILD_BENCH=OFF
cmake --build "$build" -j 2

# The first of the places a program may be built to.
first_of() {
  for f in "$@"; do
    if [ -x "$f" ]; then echo "$f"; return; fi
  done
  echo "$1"
}
app=$(first_of "$build/bin/kv52" "$build/src/app/kv52")
sim=$(first_of "$build/bin/kv52-sim" "$build/src/sim/kv52-sim")
if [ ! -x "$app" ]; then
  echo "run: the window program is not part of this build yet ($app is missing)." >&2
  echo "run: the libraries are built; 'bash scripts/test.sh' builds and runs the tests." >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display (DISPLAY and WAYLAND_DISPLAY are unset), so the window cannot be shown." >&2
  echo "run: start it from a desktop session, or try it headless: xvfb-run -a bash scripts/run.sh" >&2
  exit 1
fi

if [ "$real" -eq 1 ]; then
  exec "$app"
fi
if [ ! -x "$sim" ]; then
  echo "run: the simulator is not part of this build yet ($sim is missing); real ports only." >&2
  exec "$app"
fi

work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

power="$work/power"
"$sim" --module station=3 --module station=12 --module station=47,baud=19200 \
  --module station=1,power=off --control "$power" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
pty=
for _ in $(seq 1 200); do
  pty=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
  [ -n "$pty" ] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "run: the simulator stopped at start:" >&2
    cat "$work/sim.err" >&2
    exit 1
  fi
  sleep 0.05
done
if [ -z "$pty" ]; then
  echo "run: the simulator did not report its terminal within 10 s" >&2
  exit 1
fi

if [ -n "${KV52_PORTS+set}" ]; then
  echo "run: KV52_PORTS is set, so the port table is yours: kv52-sim is on $pty (add it there)"
  mkdir -p "$work/config"
  XDG_CONFIG_HOME="$work/config" "$app"
  exit
fi

# The first COM number after the machine's own serial devices (the same families the port table
# numbers), at most 16, the last number the automatic search tries; the real ports keep their
# usual numbers.
devices=$(ls -1 /dev 2>/dev/null | grep -cE '^(ttyUSB|ttyACM|ttyS|ttyAMA|ttyXRUSB|ttymxc|ttySAC|ttyO|ttyTHS|ttyMSM|ttyHS|ttyLP|rfcomm)[0-9]+$' || true)
com=$((devices + 1))
[ "$com" -gt 16 ] && com=16

# The demo's own settings folder: the port list holds the machine's ports that open, then the
# simulator; the stored selection is the simulator's entry and 9600 (the sixth rate).
before=0
for d in $(ls -1 /dev 2>/dev/null | grep -E '^(ttyUSB|ttyACM|ttyS|ttyAMA|ttyXRUSB|ttymxc|ttySAC|ttyO|ttyTHS|ttyMSM|ttyHS|ttyLP|rfcomm)[0-9]+$' || true); do
  if python3 -c 'import os,sys; os.close(os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))' "/dev/$d" 2>/dev/null; then
    before=$((before + 1))
  fi
done
mkdir -p "$work/config/kv52"
printf '[Config]\nComPort=%s\nBaudrate=5\n' "$before" >"$work/config/kv52/kv52.conf"

echo "run: kv52-sim is on COM$com ($pty): a bus of stations 3 and 12 at 9600 8N1, 47 at 19200 8N1,"
echo "run: and a new module (station 1, 9600 8N1) switched off. Open the port, press 总线 (Bus),"
echo "run: then 开始扫描 (Start scan). To switch the new module on, in another terminal:"
echo "run:   echo power-on 4 > $power"
XDG_CONFIG_HOME="$work/config" KV52_PORTS="+$com=$pty" "$app"
