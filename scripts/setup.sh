#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs to build, run and test.
# Quick when everything is installed already: apt is only used for what is missing.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-serialport-dev qt6-charts-dev libqt6opengl6-dev libgl-dev
  libcli11-dev nlohmann-json3-dev
  socat xvfb xauth mbpoll python3-pymodbus python3-serial ser2net
  fonts-wqy-zenhei
  libtomlplusplus-dev libboost-dev libssl-dev libargon2-dev libmosquitto-dev mosquitto mosquitto-clients prometheus
  qt6-tools-dev qt6-l10n-tools desktop-file-utils appstream man-db dpkg-dev
  chromium chromium-driver
)
# The console's pages need npm (a machine with Node.js from elsewhere keeps its own).
command -v npm >/dev/null || PACKAGES+=(nodejs npm)

bash "$(dirname "$0")/apt.sh" --as setup "${PACKAGES[@]}"
bash "$(dirname "$0")/web.sh"
