#!/usr/bin/env bash
# Installs every Debian package that building and testing the project needs.
# Idempotent and non-interactive; runs as root, or through sudo otherwise.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git openssl ca-certificates
  libboost-dev libboost-thread-dev libboost-system-dev libboost-date-time-dev
  liblog4cpp5-dev libjsoncpp-dev rapidjson-dev
  libcurl4-openssl-dev libssl-dev libsqlite3-dev libwebsocketpp-dev
  libgtest-dev libgmock-dev
  # clang checks the lock annotations (CTest's thread_safety)
  clang
  libbenchmark-dev
  thrift-compiler libthrift-dev python3-thrift python3-pytest
  qt6-base-dev xvfb xauth fonts-noto-cjk
  libzip-dev unzip libx11-dev libxtst-dev
  # run time: xdg-open opens the files of local editing (and the browser
  # login); systemd-analyze checks the shipped systemd unit
  xdg-utils systemd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
