#!/usr/bin/env bash
# The packages as a user gets them, checked without Wine: scripts/package.sh builds the .zip and
# the .deb; the .zip holds exactly its files, with their checksums, CR LF where cmd and cscript
# want it, side-by-side manifests that match the IDL, and a C++ sample that builds from the
# package alone for both bitnesses; the .deb is unpacked with dpkg-deb and its vxsim, vxctl,
# headers and library are used from there. Suite 75 installs the .zip under Wine.
# Ends with "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
root=$PWD

. tests/wine/harness.sh
. packaging/check/packages.sh
harness_init "$root/build/packages-test"
link=$run/com12

expected_zip=(
  SHA256SUMS include/Vm4825X7_RS232.h include/Vm4825X7_RS232_i.c install.cmd installing.md
  regfree/client.exe.manifest
  samples/cpp/vx_sample.cpp samples/cpp/x64/vx_sample.exe samples/cpp/x86/vx_sample.exe
  samples/vx_sample.js samples/vx_sample.vbs uninstall.cmd vxctl.exe
  x64/Vm4825X7_RS232.dll x64/Vm4825X7_RS232.sxs.manifest
  x86/Vm4825X7_RS232.dll x86/Vm4825X7_RS232.sxs.manifest
)

zip_files() {
  diff <(printf '%s\n' "${expected_zip[@]}" | sort) \
    <(cd "$pkg" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
}

zip_sums() {
  (cd "$pkg" && sha256sum --strict -c SHA256SUMS) &&
    [ "$(wc -l <"$pkg/SHA256SUMS")" -eq $((${#expected_zip[@]} - 1)) ]
}

# What cmd and cscript read ends its lines with CR LF.
zip_crlf() {
  local f
  for f in install.cmd uninstall.cmd samples/vx_sample.vbs; do
    file "$pkg/$f" | grep -q CRLF || { echo "$f: not CR LF"; return 1; }
  done
}

# The C++ sample builds from the package alone, as installing.md says.
zip_sample_builds() {
  "$1" -std=c++17 -Wall -Wextra -Werror -I "$pkg/include" "$pkg/samples/cpp/vx_sample.cpp" \
    "$pkg/include/Vm4825X7_RS232_i.c" -static -lole32 -loleaut32 -luuid \
    -o "$run/vx_sample-${1%%-*}.exe"
}

deb_files() {
  (cd "$debroot" && ls usr/bin/vxctl usr/bin/vxsim usr/lib/libvxcore.a \
    usr/include/vx/connection/cvx.h usr/include/vx/serial/port.h \
    usr/include/vx/protocol/commands.h usr/include/vx/platform/platform.h)
}

deb_vxctl() { "$debroot/usr/bin/vxctl" --device "$link" weight | grep -q '+0001250 kg'; }

deb_vxctl_json() {
  "$debroot/usr/bin/vxctl" --device "$link" --json weight | python3 -c '
import json, sys
d = json.load(sys.stdin)
print(d)
assert "+0001250 kg" in str(d)'
}

deb_core_builds() {
  g++ -std=c++17 -Wall -Wextra -Werror -I "$debroot/usr/include/vx" packaging/check/use_core.cpp \
    "$debroot/usr/lib/libvxcore.a" -pthread -o "$run/use_core"
}

deb_core_runs() {
  VX_COM3=$link "$run/use_core" 3 | tee /dev/stderr |
    grep -qx 'open=0 update=0 stable=1 read=0 close=0'
}

# vxd as the .deb installs it: its program and page, its configuration as a conffile, its
# postinst, and the unit as systemd-analyze verify judges it, run on the unpacked program.
deb_vxd_files() {
  (cd "$debroot" && ls usr/bin/vxd usr/share/man/man1/vxd.1.gz lib/systemd/system/vxd.service \
    etc/vxd/vxd.toml) &&
    dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/vxd/vxd.toml &&
    dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst | grep -q 'adduser --system' &&
    "$debroot/usr/bin/vxd" --check-config "$debroot/etc/vxd/vxd.toml"
}

deb_vxd_unit() {
  local unit=$run/verify/vxd.service
  mkdir -p "$run/verify"
  sed "s|^ExecStart=/usr/bin/vxd|ExecStart=$debroot/usr/bin/vxd|" \
    "$debroot/lib/systemd/system/vxd.service" >"$unit"
  grep -qx 'Type=notify' "$unit" && grep -q '^WatchdogSec=' "$unit" &&
    grep -qx 'User=vxd' "$unit" && grep -qx 'SupplementaryGroups=dialout' "$unit" &&
    grep -qx 'NoNewPrivileges=yes' "$unit" && grep -qx 'ProtectSystem=strict' "$unit" &&
    systemd-analyze verify --man=no "$unit"
}

fresh_run
prepare package packages_built "$root/build/packages"

prepare zip-unpack unpacked "$zip" "$run/zip"
check zip-contents zip_files
check zip-sha256sums zip_sums
check zip-crlf zip_crlf
for cc in i686-w64-mingw32-g++ x86_64-w64-mingw32-g++; do
  check "zip-cpp-build-${cc%%-*}" zip_sample_builds "$cc"
done
check zip-manifests python3 packaging/check/manifest_check.py server/Vm4825X7_RS232.idl \
  server/Vm4825X7_RS232.rc "$pkg"

debroot=$run/deb
prepare deb-unpack unpacked "$deb" "$debroot"
check deb-contents deb_files
sim=$debroot/usr/bin/vxsim
given restart_sim check deb-vxctl deb_vxctl
check deb-vxctl-json deb_vxctl_json
check deb-core-build deb_core_builds
check deb-core-run deb_core_runs
check deb-vxd-files deb_vxd_files
check deb-vxd-unit deb_vxd_unit

finish
