#!/usr/bin/env bash
# The packages as a user gets them, checked without Wine: scripts/package.sh builds the .zip and
# the .deb; the .zip holds exactly its files, with their checksums, CR LF where cmd and cscript
# want it, side-by-side manifests that match the IDL, a C++ sample that builds from the package
# alone for both bitnesses, and DLLs without the C++ runtime's exception support; the .deb holds
# exactly its files, and is unpacked with dpkg-deb and its vxsim and vxctl used from there.
# Suite 74 builds against its library, suite 75 installs the .zip under Wine.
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

# The .deb holds the programs, libvx.so.1 in the multiarch folder with its two public headers
# and what Debian asks for; nothing of the core's inside (no static library, no header of
# connection/, serial/, protocol/ or platform/). The Python module's files are the SDK suite's.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expected_deb=(
  etc/vxd/vxd.toml lib/systemd/system/vxd.service
  usr/bin/vxctl usr/bin/vxd usr/bin/vxsim usr/include/vx/vx.h usr/include/vx/vx.hpp
  "usr/lib/$multiarch/libvx.so" "usr/lib/$multiarch/libvx.so.1" "usr/lib/$multiarch/libvx.so.1.0.0"
  "usr/lib/$multiarch/pkgconfig/vx.pc" "usr/lib/$multiarch/cmake/vx/vxConfig.cmake"
  "usr/lib/$multiarch/cmake/vx/vxConfigVersion.cmake"
  usr/share/doc/vm4825x7-rs232/changelog.gz usr/share/doc/vm4825x7-rs232/copyright
  usr/share/doc/vxd/vxd.md usr/share/doc/vxd/vxd-page.png
  usr/share/doc/vxd/examples/device-server.toml usr/share/doc/vxd/examples/modbus.toml
  usr/share/doc/vxd/examples/one-line.toml usr/share/doc/vxd/examples/page.toml
  usr/share/lintian/overrides/vm4825x7-rs232
  usr/share/man/man1/vxctl.1.gz usr/share/man/man1/vxd.1.gz usr/share/man/man1/vxsim.1.gz
)

deb_files() {
  diff <(printf '%s\n' "${expected_deb[@]}" | LC_ALL=C sort) \
    <(cd "$debroot" && find . -type f -o -type l | sed 's|^\./||' |
      grep -v '^usr/lib/python3/dist-packages/vx/' | LC_ALL=C sort)
}

deb_vxctl() { "$debroot/usr/bin/vxctl" --device "$link" weight | grep -q '+0001250 kg'; }

deb_vxctl_json() {
  "$debroot/usr/bin/vxctl" --device "$link" --json weight | python3 -c '
import json, sys
d = json.load(sys.stdin)
print(d)
assert "+0001250 kg" in str(d)'
}

# The DLLs are built without exceptions, and none of the runtime's exception support may come
# back through what they link (scripts/check_exception_free.sh says what it found and why).
zip_dll_exception_free() { bash scripts/check_exception_free.sh "$pkg/$1/Vm4825X7_RS232.dll"; }

# The check itself, on a probe DLL built with the server's flags by each toolchain: the
# constructs that brought the runtime back are seen and named, a DLL without them passes.
probe_rows=(
  # construct        the sign it must be named by, or "none" for a DLL that passes
  "NONE              none"
  "GUARDED_STATIC    __concurrence_lock_error"
  "STRING            basic_string::"
)
exception_probe() {
  local cc=$1 row construct sign dll out
  for row in "${probe_rows[@]}"; do
    read -r construct sign <<<"$row"
    dll=$run/probe-${cc%%-*}-$construct.dll
    "$cc" -std=c++17 -Wall -Wextra -Werror -Os -fno-exceptions -shared -static -static-libgcc \
      -static-libstdc++ -s -Wl,--gc-sections "-DVX_PROBE_$construct" \
      packaging/check/exception_probe.cpp -o "$dll" || return 1
    out=$(bash scripts/check_exception_free.sh "$dll")
    local status=$?
    printf '%s: exit %d\n%s\n' "$construct" "$status" "$out"
    if [ "$sign" = none ]; then
      [ $status -eq 0 ] || { echo "$construct: refused, though it has no exception support"; return 1; }
    else
      [ $status -ne 0 ] && grep -qF "\"$sign" <<<"$out" ||
        { echo "$construct: not refused with \"$sign\""; return 1; }
    fi
  done
}

# vxd as the .deb installs it: its program and page, its configuration as a conffile, /etc/vxd
# 0750 for the secrets in it, a postinst that makes the user and gives /etc/vxd its group, and
# the unit as systemd-analyze verify and security judge it, run on the unpacked program.
deb_vxd_files() {
  (cd "$debroot" && ls usr/bin/vxd usr/share/man/man1/vxd.1.gz lib/systemd/system/vxd.service \
    etc/vxd/vxd.toml) &&
    dpkg-deb -c "$deb" | grep -E '^drwxr-x--- root/root .* \./etc/vxd/$' &&
    dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/vxd/vxd.toml &&
    dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst | grep -q 'adduser --system' &&
    dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst |
    grep -qF 'dpkg-statoverride --update --add root vxd 0750 /etc/vxd' &&
    dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postrm | grep -qF 'dpkg-statoverride --remove' &&
    "$debroot/usr/bin/vxd" --check-config "$debroot/etc/vxd/vxd.toml"
}

# Each example configuration beside the document is one vxd accepts, and serves what it is an
# example of: its indicators, and its listener where it has one.
example_rows=(
  # file               what --check-config must print
  "one-line.toml       indicator silo2: /dev/ttyUSB0 at 9600 baud, address 2"
  "device-server.toml  indicator scale1: rfc2217://ds-3.plant:4001"
  "modbus.toml         modbus on 0.0.0.0:502"
  "page.toml           http on 0.0.0.0:8080"
)
deb_vxd_examples() {
  local row file want out dir=$debroot/usr/share/doc/vxd/examples
  [ "$(ls "$dir" | wc -l)" -eq ${#example_rows[@]} ] || { ls "$dir"; return 1; }
  for row in "${example_rows[@]}"; do
    read -r file want <<<"$row"
    out=$("$debroot/usr/bin/vxd" --check-config "$dir/$file" 2>&1) ||
      { echo "$file refused: $out"; return 1; }
    grep -qF "$want" <<<"$out" || { echo "$file: no \"$want\" in:"; echo "$out"; return 1; }
  done
}

# The manual page carries the keys, the topics, the journal and the register map of the
# document it ships with: a heading and a row of each, and no troff warning.
deb_vxd_manual() {
  local page=$run/vxd.1 want
  zcat "$debroot/usr/share/man/man1/vxd.1.gz" >"$page" || return 1
  for want in '^\.SH THE CONFIGURATION$' '^\.SS \[modbus\]' '^\\fBheartbeat_s\\fR$' \
    '^\.SH TOPICS$' '^\\fBvx/<gw>/<id>/availability\\fR$' '^\.SH MODBUS TCP$' \
    '^\\fB11\\-12\\fR$' '^\.SH THE JOURNAL$' '^\\fBvxd journal verify\\fR$'; do
    grep -q "$want" "$page" || { echo "vxd.1: nothing matches $want"; return 1; }
  done
  [ -z "$(groff -man -ww -z "$page" 2>&1)" ] || { groff -man -ww -z "$page"; return 1; }
}

# The postinst run as dpkg runs it, in a scratch root of its own (unshare: its own mount
# namespace, with the scratch root's /etc bound over the host's, and dpkg's database there):
# the user vxd exists afterwards and /etc/vxd is 0750 root:vxd; run again, it changes nothing.
deb_vxd_postinst() {
  local scratch=$run/postinst
  rm -rf "$scratch" && mkdir -p "$scratch/dpkg" && cp -a /etc "$scratch/etc" &&
    : >"$scratch/dpkg/statoverride" &&
    dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst >"$scratch/postinst" &&
    chmod 755 "$scratch/postinst" || return 1
  unshare --mount --propagation private sh -euc '
    mount --bind "$1/etc" /etc
    mount --bind "$1/dpkg" /var/lib/dpkg
    rm -rf /etc/vxd
    mkdir -m 0750 /etc/vxd
    for run in first again; do
      "$1/postinst" configure
      getent passwd vxd
      [ "$(stat -c "%a %U:%G" /etc/vxd)" = "750 root:vxd" ] || { stat /etc/vxd; exit 1; }
    done
    [ "$(dpkg-statoverride --list /etc/vxd)" = "root vxd 750 /etc/vxd" ]' sh "$scratch"
}

deb_vxd_unit() {
  local unit=$run/verify/vxd.service
  mkdir -p "$run/verify"
  sed "s|^ExecStart=/usr/bin/vxd|ExecStart=$debroot/usr/bin/vxd|" \
    "$debroot/lib/systemd/system/vxd.service" >"$unit"
  grep -qx 'Type=notify' "$unit" && grep -q '^WatchdogSec=' "$unit" &&
    grep -qx 'User=vxd' "$unit" && grep -qx 'SupplementaryGroups=dialout' "$unit" &&
    grep -qx 'NoNewPrivileges=yes' "$unit" && grep -qx 'ProtectSystem=strict' "$unit" &&
    systemd-analyze verify --man=no "$unit" || return 1
  # At most 2.5, where systemd's own rating of a service's exposure begins to call it MEDIUM.
  local score
  systemd-analyze security --offline=true --no-pager "$unit" | tee "$run/verify/security.txt" |
    tail -n 1
  score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' \
    "$run/verify/security.txt")
  [ -n "$score" ] || { echo "no exposure level in systemd-analyze security's report"; return 1; }
  awk -v s="$score" 'BEGIN { exit !(s <= 2.5) }' ||
    { echo "exposure $score is above 2.5"; return 1; }
}

# The .deb made alone, with Windows build folders that do not exist, holds what the one made
# beside the .zip holds, with the same modes.
deb_alone() {
  local dir=$run/deb-alone alone
  cmake -S packaging -B "$dir" -DVX_PACKAGES=DEB -DVX_NATIVE_BUILD="$root/build/native" \
    -DVX_WIN32_BUILD="$run/no-win32" -DVX_WIN64_BUILD="$run/no-win64" >/dev/null &&
    (cd "$dir" && cpack -G DEB) >"$dir/cpack.log" 2>&1 || { cat "$dir/cpack.log"; return 1; }
  alone=$(ls "$dir"/out/*.deb) || return 1
  ! ls "$dir"/out/*.zip 2>/dev/null || { echo "a .zip was made"; return 1; }
  diff <(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }') \
    <(dpkg-deb -c "$alone" | awk '{ print $1, $2, $6 }')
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
for arch in x86 x64; do
  check "zip-dll-exception-free-$arch" zip_dll_exception_free "$arch"
done
for cc in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix; do
  check "exception-check-probe-${cc%%-*}" exception_probe "$cc"
done

debroot=$run/deb
prepare deb-unpack unpacked "$deb" "$debroot"
check deb-contents deb_files
check deb-alone deb_alone
sim=$debroot/usr/bin/vxsim
given restart_sim check deb-vxctl deb_vxctl
check deb-vxctl-json deb_vxctl_json
check deb-vxd-files deb_vxd_files
check deb-vxd-examples deb_vxd_examples
check deb-vxd-manual deb_vxd_manual
check deb-vxd-postinst deb_vxd_postinst
check deb-vxd-unit deb_vxd_unit

finish
