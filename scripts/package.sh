#!/usr/bin/env bash
# Builds the Debian package kv52_<version>_<arch>.deb: bash scripts/package.sh [BUILD_DIR]
# (default build-package/, a Release build of its own without tests). Install it with
# `sudo apt install ./build-package/kv52_*.deb`.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}
bash scripts/setup.sh
export CCACHE_BASEDIR="$PWD"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKV52_BUILD_TESTS=OFF -DKV52_BUILD_BENCH=OFF
fi
cmake --build "$build" -j"$(nproc)"
(cd "$build" && cpack -G DEB)
ls -1 "$build"/kv52_*.deb
