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
#   --daemon the same bus owned by kv52d (packaging/daemon/kv52d-demo.toml: the simulator's
#            terminal linked at /tmp/kv52-demo-bus), with a mosquitto broker of its own on a free
#            loopback port (it never publishes into a broker it did not start: without mosquitto
#            the demo runs without MQTT), its metrics and Modbus TCP on free loopback ports too,
#            all printed; the window, when there is a display, reads the modules through kv52d's
#            Modbus TCP port (its station field: the unit id, here the station), never the
#            terminal kv52d owns. Without a display kv52d runs until Ctrl-C.
# KV52_BUILD_DIR: programs already built there (bin/), no set-up and no build (for the tests).
set -euo pipefail
cd "$(dirname "$0")/.."

real=0
daemon=0
case "${1:-}" in
  "") ;;
  --real) real=1 ;;
  --daemon) daemon=1 ;;
  *) echo "usage: bash scripts/run.sh [--real | --daemon]" >&2; exit 2 ;;
esac
demo_config=packaging/daemon/kv52d-demo.toml
demo_link=/tmp/kv52-demo-bus
if [ "$daemon" -eq 1 ] && [ -e "$demo_link" ]; then
  echo "run: $demo_link exists: another demo is running, or left it; stop it or remove the link" >&2
  exit 1
fi

if [ -n "${KV52_BUILD_DIR:-}" ]; then
  build=$KV52_BUILD_DIR
else
  bash scripts/setup.sh
  # The programs only, in a folder of their own: scripts/test.sh builds the tests and
  # benchmarks in build/ with its own options, and neither reconfigures the other's folder.
  # The compiler cache serves the objects both builds share.
  build=build-run
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV52_BUILD_APP=ON \
    -DKV52_BUILD_TESTS=OFF -DKV52_BUILD_BENCH=OFF
  cmake --build "$build" -j 2
fi

# The first of the places a program may be built to.
first_of() {
  for f in "$@"; do
    if [ -x "$f" ]; then echo "$f"; return; fi
  done
  echo "$1"
}
app=$(first_of "$build/bin/kv52" "$build/src/app/kv52")
sim=$(first_of "$build/bin/kv52-sim" "$build/src/sim/kv52-sim")
kv52d=$(first_of "$build/bin/kv52d" "$build/src/daemon/kv52d")
display=1
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then display=0; fi
if [ "$daemon" -eq 0 ] && [ ! -x "$app" ]; then
  echo "run: the window program is not part of this build yet ($app is missing)." >&2
  echo "run: the libraries are built; 'bash scripts/test.sh' builds and runs the tests." >&2
  exit 1
fi
if [ "$daemon" -eq 0 ] && [ "$display" -eq 0 ]; then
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
kv52d_pid=
broker_pid=
cleanup() {
  # kv52d first (it says offline to the broker), then the broker, then the bus.
  for pid in "$kv52d_pid" "$broker_pid" "$sim_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

power="$work/power"
link=()
[ "$daemon" -eq 1 ] && link=(--link "$demo_link")
"$sim" --module station=3 --module station=12 --module station=47,baud=19200 \
  --module station=1,power=off --control "$power" "${link[@]}" >"$work/sim.out" 2>"$work/sim.err" &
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

# Whether something accepts connections at 127.0.0.1:$1.
accepts() {
  python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$1" 2>/dev/null
}

if [ "$daemon" -eq 1 ]; then
  # Free loopback ports for the demo's broker, metrics, Modbus TCP and console: a broker,
  # exporter or gateway of this machine keeps its own (a Home Assistant broker on 1883 never
  # sees the demo).
  read -r mqtt_port http_port tcp_port web_port < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(4)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))')
  config="$work/kv52d-demo.toml"
  mqtt_section="[mqtt]\nport = $mqtt_port"
  if command -v mosquitto >/dev/null; then
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$mqtt_port" \
      >"$work/mosquitto.conf"
    mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
    broker_pid=$!
    for _ in $(seq 1 200); do
      accepts "$mqtt_port" && break
      if ! kill -0 "$broker_pid" 2>/dev/null; then break; fi
      sleep 0.05
    done
    if ! kill -0 "$broker_pid" 2>/dev/null || ! accepts "$mqtt_port"; then
      echo "run: the demo's mosquitto did not start on 127.0.0.1:$mqtt_port:" >&2
      cat "$work/mosquitto.log" >&2
      exit 1
    fi
    echo "run: the demo's own MQTT broker: mosquitto on 127.0.0.1:$mqtt_port"
  else
    # Never another broker: without one of its own the demo has no MQTT.
    echo "run: no mosquitto here (apt install mosquitto mosquitto-clients): the demo runs without MQTT"
    mqtt_section=
  fi
  # The example as it is, with the demo's own ports.
  sed -e "s|^\[mqtt\].*|$mqtt_section|" \
    -e "s|^\[prometheus\].*|[prometheus]\nlisten = \"127.0.0.1:$http_port\"|" \
    -e "s|^\[modbus_tcp\].*|[modbus_tcp]\nlisten = \"127.0.0.1:$tcp_port\"|" \
    -e "s|^\[web\].*|[web]\nlisten = \"127.0.0.1:$web_port\"|" \
    "$demo_config" >"$config"
  "$kv52d" --config "$config" &
  kv52d_pid=$!
  for _ in $(seq 1 200); do
    accepts "$tcp_port" && break
    if ! kill -0 "$kv52d_pid" 2>/dev/null; then
      echo "run: kv52d stopped at start (see above)" >&2
      exit 1
    fi
    sleep 0.05
  done
  echo "run: kv52d owns the simulated bus ($demo_link: stations 3 and 12 at 9600 8N1)."
  echo "run: its console: open http://127.0.0.1:$web_port/ in a browser; watch boiler-1 go offline"
  echo "run: and back: echo power-off 1 > $power (then: echo power-on 1 > $power)"
  echo "run: metrics http://127.0.0.1:$http_port/metrics, Modbus TCP 127.0.0.1:$tcp_port. Try:"
  [ -n "$mqtt_section" ] && echo "run:   mosquitto_sub -h 127.0.0.1 -p $mqtt_port -t 'kv52/#' -v"
  echo "run:   curl -s http://127.0.0.1:$http_port/metrics | grep kv52_temperature_celsius"
  echo "run:   curl -s http://127.0.0.1:$http_port/healthz"
  echo "run:   mbpoll -m tcp -p $tcp_port -a 3 -0 -r 40 -c 32 -1 127.0.0.1"
  echo "run:   $build/bin/kv52ctl --port modbus-tcp://127.0.0.1:$tcp_port --station 12 get temp --all"
  if [ "$display" -eq 0 ] || [ ! -x "$app" ]; then
    echo "run: no window (no display, or not built); kv52d runs until Ctrl-C"
    wait "$kv52d_pid"
    exit
  fi
  # The window through kv52d, never on the terminal kv52d owns: a settings folder of its own
  # whose stored selection is the port table's one entry, COM5, and 9600.
  mkdir -p "$work/config/kv52"
  printf '[Config]\nComPort=0\nBaudrate=5\n' >"$work/config/kv52/kv52.conf"
  echo "run: the window reads the modules through kv52d: open COM5 (modbus-tcp://127.0.0.1:$tcp_port)"
  echo "run: with station 3 or 12."
  XDG_CONFIG_HOME="$work/config" KV52_PORTS="5=modbus-tcp://127.0.0.1:$tcp_port" "$app"
  exit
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
