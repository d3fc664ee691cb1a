#!/usr/bin/env bash
# The console's pages and their tests: installs their npm packages from the lock files (web/ the
# chart library, tests/web/ playwright-core) and copies the chart library where the pages load
# it (web/vendor/). Quick when nothing changed; nothing is fetched at run time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
for d in web tests/web; do
  if [ ! -f "$root/$d/node_modules/.package-lock.json" ] ||
     [ "$root/$d/package-lock.json" -nt "$root/$d/node_modules/.package-lock.json" ]; then
    (cd "$root/$d" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
mkdir -p "$root/web/vendor"
for f in uPlot.esm.js uPlot.min.css; do
  cmp -s "$root/web/node_modules/uplot/dist/$f" "$root/web/vendor/$f" ||
    cp "$root/web/node_modules/uplot/dist/$f" "$root/web/vendor/$f"
done
