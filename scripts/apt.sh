#!/usr/bin/env bash
# Installs the Debian packages named that are not installed yet; quick when all are there.
#   bash scripts/apt.sh [--as NAME] PACKAGE...
# NAME (default "setup") starts its messages. Runs apt-get as root, or through sudo.
set -euo pipefail
who=setup
if [ "${1:-}" = "--as" ]; then
  who=${2:?--as needs a name}
  shift 2
fi

missing=()
for p in "$@"; do
  if ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "$who: these packages are missing and sudo is not available: ${missing[*]}" >&2
    echo "$who: run this script as root once, or install them with apt-get." >&2
    exit 1
  fi
  sudo=(sudo)
fi

echo "$who: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
