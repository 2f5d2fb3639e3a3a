#!/usr/bin/env bash
# Installs what a job needs on Debian 12; quick when all is there.
#   scripts/setup.sh        everything the test command needs: the Windows cross builds, Wine
#                           (with its i386 part), the sanitizers and fuzzers, the packaging and
#                           lintian, ser2net
#   scripts/setup.sh main   only what the main command needs: the native build of vxctl, vxsim
#                           and libvx (vxctl writes its JSON with nlohmann's library), python3
#                           for the Python module, vxd's libraries (MQTT, Modbus, HTTP, TOML,
#                           systemd, SQLite and OpenSSL for the journal, found with pkg-config),
#                           and for its demonstration a local broker and mosquitto_sub
set -euo pipefail

main=(
  build-essential cmake ninja-build python3 nlohmann-json3-dev
  pkg-config libmosquitto-dev libmodbus-dev libcpp-httplib-dev libtomlplusplus-dev libsystemd-dev
  libsqlite3-dev libssl-dev
  mosquitto mosquitto-clients
)
tests=(
  git python3-serial
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format valgrind
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 mingw-w64-tools
  wine wine32:i386 wine64 libwine-dev
  zip unzip dpkg-dev file
  ser2net lintian python3-pytest
  python3-paho-mqtt openssl systemd nftables iproute2 sqlite3
  python3-pymodbus mbpoll prometheus
  chromium chromium-driver python3-selenium
)

case ${1:-all} in
  main) packages=("${main[@]}") ;;
  all) packages=("${main[@]}" "${tests[@]}") ;;
  *) echo "usage: scripts/setup.sh [main]" >&2; exit 2 ;;
esac

sudo_() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Wine's 32-bit half comes from the i386 architecture, which only the full set needs.
if printf '%s\n' "${packages[@]}" | grep -q ':i386$' &&
  ! dpkg --print-foreign-architectures | grep -qx i386; then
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
