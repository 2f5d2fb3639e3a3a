#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12; quick when all is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3 python3-serial
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format valgrind
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 mingw-w64-tools
  wine wine32:i386 wine64 libwine-dev
  zip unzip dpkg-dev file
  ser2net lintian python3-pytest
  mosquitto mosquitto-clients libmosquitto-dev libtomlplusplus-dev nlohmann-json3-dev
  libsystemd-dev python3-paho-mqtt openssl systemd nftables iproute2
  libmodbus-dev libcpp-httplib-dev python3-pymodbus mbpoll prometheus
  chromium chromium-driver python3-selenium
)

sudo_() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  sudo_ dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_ apt-get update -qq
  sudo_ env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
echo "setup: all packages present"
