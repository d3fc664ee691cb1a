#!/usr/bin/env bash
# The console's pages and their tests: installs their npm packages from the lock files (web/ the
# chart library, tests/web/ playwright-core) and copies the chart library where the pages load
# it (web/vendor/). Quick when nothing changed; nothing is fetched at run time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
for d in web tests/web; do
  # node_modules/.kv52-lock: the lock file it was installed from.
  if ! cmp -s "$root/$d/package-lock.json" "$root/$d/node_modules/.kv52-lock"; then
    (cd "$root/$d" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$root/$d/package-lock.json" "$root/$d/node_modules/.kv52-lock"
  fi
done
mkdir -p "$root/web/vendor"
copy() { cmp -s "$1" "$2" || cp "$1" "$2"; }
copy "$root/web/node_modules/uplot/dist/uPlot.iife.min.js" "$root/web/vendor/uPlot.iife.min.js"
rm -f "$root/web/vendor/uPlot.esm.js"
copy "$root/web/node_modules/uplot/dist/uPlot.min.css" "$root/web/vendor/uPlot.min.css"
copy "$root/web/node_modules/uplot/LICENSE" "$root/web/vendor/uPlot.LICENSE"
