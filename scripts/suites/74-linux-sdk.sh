#!/usr/bin/env bash
# The .deb as a Linux programmer uses it, with nothing of the source tree on any path: the
# package made alone (scripts/package.sh deb), unpacked with dpkg-deb into a folder of its own;
# the C sample built with pkg-config, the C++ one with CMake's find_package, the Python module
# imported from there; each run against the package's own simulator, and the Python tests run
# against the package.
# Ends with "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
root=$PWD

. tests/wine/harness.sh
. packaging/check/packages.sh
harness_init "$root/build/linux-sdk-test"
debroot=$(mktemp -d /tmp/vx-linux-sdk.XXXXXX)
trap 'harness_cleanup; rm -rf "$debroot"' EXIT
link=$run/com

usr=$debroot/usr
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$usr/lib/$multiarch
out=$run/programs
# Only the package's folders: nothing of the source tree or the build on any path.
pkg_env=(env -u VX_LIBRARY -u VXSIM -u WEIGH_C -u WEIGH_CPP
         PKG_CONFIG_PATH="$libdir/pkgconfig" CMAKE_PREFIX_PATH="$usr"
         PYTHONPATH="$usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$libdir"
         PYTHONDONTWRITEBYTECODE=1)

sdk_files() {
  local f
  for f in "$libdir/libvx.so.1" "$libdir/libvx.so" "$usr/include/vx/vx.h" \
    "$usr/include/vx/vx.hpp" "$libdir/pkgconfig/vx.pc" "$libdir/cmake/vx/vxConfig.cmake" \
    "$libdir/cmake/vx/vxConfigVersion.cmake" "$usr/lib/python3/dist-packages/vx/__init__.py"; do
    [ -e "$f" ] || { echo "missing ${f#"$debroot"}"; return 1; }
  done
  [ "$(readlink "$libdir/libvx.so")" = libvx.so.1 ] || { echo "libvx.so: no link to libvx.so.1"; return 1; }
  readelf -d "$libdir/libvx.so.1" | grep 'SONAME.*\[libvx\.so\.1\]' || { echo "no SONAME"; return 1; }
  ! find "$debroot" -name '__pycache__' -o -name '*.pyc' | grep .
}

# pkg-config names the unpacked folders (found from vx.pc's own place); its include folder is
# the one that holds vx/vx.h, not a folder of generic names.
sdk_pkg_config() {
  local cflags libs
  cflags=$("${pkg_env[@]}" pkg-config --cflags vx | sed 's/ *$//') || return 1
  libs=$("${pkg_env[@]}" pkg-config --libs vx | sed 's/ *$//') || return 1
  echo "cflags: $cflags"
  echo "libs: $libs"
  [ "$(realpath "${cflags#-I}")" = "$(realpath "$usr/include")" ] &&
    [ "$(realpath "$(sed 's/^-L\([^ ]*\) .*/\1/' <<<"$libs")")" = "$(realpath "$libdir")" ]
}

c_builds() {
  "${pkg_env[@]}" bash -c "cc -std=c99 -Wall -Wextra -Werror -pedantic-errors \
    samples/linux/weigh.c \$(pkg-config --cflags --libs vx) -o '$out/weigh_c'"
}

# vx.h alone from C++, with the oldest standard it claims.
header_as_cpp() {
  printf '#include <vx/vx.h>\nint main() { return vx_strerror(VX_OK)[0] == 0; }\n' |
    "${pkg_env[@]}" bash -c "c++ -std=c++11 -Wall -Wextra -Werror -pedantic-errors -x c++ - \
      \$(pkg-config --cflags --libs vx) -o '$out/vx_h_cpp'" && "${pkg_env[@]}" "$out/vx_h_cpp"
}

cpp_builds() {
  "${pkg_env[@]}" cmake -S samples/linux -B "$out/cmake" -G Ninja &&
    "${pkg_env[@]}" cmake --build "$out/cmake" &&
    grep -F "$libdir/libvx.so.1" "$out/cmake/build.ninja" >/dev/null
}

c_runs() {
  "${pkg_env[@]}" "$out/weigh_c" "$link" | tee /dev/stderr | grep -qx 'weight: 1250 kg (stable)'
}

cpp_runs() {
  "${pkg_env[@]}" ldd "$out/cmake/weigh_cpp" | grep -F "libvx.so.1 => $libdir/libvx.so.1" &&
    "${pkg_env[@]}" "$out/cmake/weigh_cpp" "$link" | tee /dev/stderr | grep -qx 'tare: on'
}

# The one line a user would type: the module and its library from the package alone.
python_prints_value() {
  "${pkg_env[@]}" /usr/bin/python3 -c "
import vx
assert vx.__file__.startswith('$debroot/'), vx.__file__
assert vx._lib._name.startswith('$debroot/'), vx._lib._name
with vx.open('$link') as ind:
    print(ind.read_weight().value)
" | tee /dev/stderr | grep -qx '1250.0'
}

# The Python tests and the samples' tests against the package: its module and library, its
# simulator, the two programs built above.
package_pytest() {
  "${pkg_env[@]}" VXSIM="$usr/bin/vxsim" WEIGH_C="$out/weigh_c" WEIGH_CPP="$out/cmake/weigh_cpp" \
    VX_EXPECT_MODULE_UNDER="$debroot" timeout 300 /usr/bin/python3 -m pytest -q \
    -p no:cacheprovider -m "not ser2net" tests/python
}

fresh_run
mkdir -p "$out"
prepare package packages_built "$run/packages" deb
prepare deb-unpack unpacked "$deb" "$debroot"
sim=$usr/bin/vxsim
check sdk-files sdk_files
check sdk-pkg-config sdk_pkg_config
check c-pkg-config-build c_builds
check vx-h-from-cpp header_as_cpp
check cpp-cmake-build cpp_builds
given restart_sim check c-runs c_runs
given restart_sim check cpp-runs cpp_runs
given restart_sim check python-prints-value python_prints_value
check python-tests package_pytest

finish
