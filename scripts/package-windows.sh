#!/usr/bin/env bash
# build-windows/kv52ctl-windows-x64.zip: kv52ctl.exe (cross-built, no DLLs needed) and a short
# text on its use.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/windows.sh --build-only
out=build-windows
version=$(sed -n 's/^project(kv52 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
cat > "$out/kv52ctl.txt" <<TEXT
kv52ctl $version for Windows: the KV52 32-channel temperature module from a command prompt.

  kv52ctl ports                         COM numbers, devices, whether each opens
  kv52ctl --port COM3 get temp --all    read all 32 temperatures
  kv52ctl --port 3 set type NTC --ch 2  write a value
  kv52ctl --port 3 dump --csv           every value of the module
  kv52ctl --port 3 save bench.json      the module into a profile; diff and apply it elsewhere
  kv52ctl scan --ports 1-16             find the port, rate and station a module answers at
  kv52ctl --help                        every option, command and value

COM numbers are Windows' own (Device Manager, Ports). KV52_PORTS renumbers them, e.g.
  set KV52_PORTS=1=COM7
Ctrl-C ends a running command between two frames. Exit code 0 is success; see --help.
TEXT
sed -i 's/$/\r/' "$out/kv52ctl.txt"
python3 - "$out" <<'PY'
import sys, zipfile
out = sys.argv[1]
with zipfile.ZipFile(f"{out}/kv52ctl-windows-x64.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.write(f"{out}/bin/kv52ctl.exe", "kv52ctl/kv52ctl.exe")
    z.write(f"{out}/kv52ctl.txt", "kv52ctl/README.txt")
print(f"{out}/kv52ctl-windows-x64.zip")
PY
