#!/usr/bin/env bash
# The core and kv52ctl for Windows: cross-built with Debian's mingw-w64 into build-windows/,
# the core's unit tests run under wine, then kv52ctl.exe against kv52-sim through wine COM
# ports. Headless; the wine prefix is build-windows/wineprefix. Installs what is missing.
# The unit tests are whatever test programs the cross build defines (ctest over build-windows/).
# --build-only: kv52ctl.exe and nothing else (for scripts/package-windows.sh).
set -euo pipefail
build_only=0
[ "${1:-}" = "--build-only" ] && build_only=1
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-windows
t0=$SECONDS
stamp() { echo "windows: $1 ($((SECONDS - t0)) s)"; }

# pymodbus 3.0 needs python3-serial even for its TCP server; the last three build kv52d, part
# of the native build kv52-sim comes from when there is none.
bash scripts/apt.sh --as windows cmake ninja-build ccache python3 g++-mingw-w64-x86-64-posix \
  wine wine64 googletest libcli11-dev nlohmann-json3-dev ser2net python3-pymodbus \
  python3-serial libtomlplusplus-dev libboost-dev libssl-dev libmosquitto-dev

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
if [ ! -f "$out/build.ninja" ]; then
  cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DKV52_BUILD_APP=OFF -DKV52_BUILD_BENCH=OFF \
    -DKV52_GTEST_SOURCE=/usr/src/googletest >/dev/null
fi
if [ $build_only -eq 1 ]; then
  cmake --build "$out" -j2 --target kv52ctl
  exit 0
fi
# Everything the cross build defines: kv52ctl and every test program ctest runs below, so a
# new test program cannot be left out.
cmake --build "$out" -j2
stamp "cross build done"

# kv52-sim runs on Linux: the normal build's, or built here.
native=$root/build
if [ ! -x "$native/bin/kv52-sim" ] || [ ! -x "$native/bin/kv52ctl" ]; then
  native=$out/native
  [ -f "$native/build.ninja" ] || cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKV52_BUILD_APP=OFF -DKV52_BUILD_BENCH=OFF -DKV52_BUILD_TESTS=OFF >/dev/null
  cmake --build "$native" -j2 --target kv52-sim kv52ctl
  stamp "kv52-sim built"
fi

export WINEPREFIX=$out/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
  stamp "wine prefix made"
fi

# Both parts run even when the first fails, so one run shows everything that differs.
status=0
ctest --test-dir "$out" --output-on-failure --no-tests=error || status=1
stamp "unit tests under wine done"
python3 tests/windows/wine_run.py "$out/bin/kv52ctl.exe" "$native/bin/kv52-sim" "$out/links" \
  "$native/bin/kv52ctl" || status=1
# kv52d's HTTP server (Boost.Beast and Asio, header-only: Debian's Boost headers serve mingw
# too, seen through a folder that holds nothing else) cross-built, linked with Winsock and run.
mkdir -p "$out/boost-include"
ln -sfn /usr/include/boost "$out/boost-include/boost"
if x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -Wall -Wextra -Wpedantic -Werror \
    -D_WIN32_WINNT=0x0601 -DBOOST_ASIO_NO_DEPRECATED -Isrc -isystem "$out/boost-include" \
    src/daemon/web/http_server.cpp tests/windows/http_server_probe.cpp -static \
    -o "$out/bin/http_server_probe.exe" -lws2_32 -lmswsock; then
  python3 tests/windows/http_server_wine.py "$out/bin/http_server_probe.exe" || status=1
else
  status=1
fi
wineserver -k || true
stamp "kv52ctl.exe against kv52-sim, the HTTP server under wine done"
exit $status
