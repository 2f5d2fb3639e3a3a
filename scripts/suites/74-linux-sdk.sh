#!/usr/bin/env bash
# The .deb as a Linux programmer uses it, with nothing of the source tree on any path: the
# package unpacked with dpkg-deb into a folder of its own; the C sample built with pkg-config,
# the C++ one with CMake's find_package, the Python module imported from there; each run
# against the package's own simulator, and the Python tests run against the package.
# Ends with "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
run=$repo/build/linux-sdk-test
logs=$run/logs
passed=0
failed=0
rm -rf "$run"
mkdir -p "$logs"
unpacked=$(mktemp -d /tmp/vx-linux-sdk.XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  rm -rf "$unpacked"
}
trap cleanup EXIT

record() {  # NAME STATUS
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
    echo "pass: $1"
  else
    failed=$((failed + 1))
    echo "FAIL: $1 (log: $logs/$1.log)"
    sed 's/^/    /' "$logs/$1.log" | tail -20
  fi
}
check() {  # NAME COMMAND...
  local name=$1
  shift
  "$@" >"$logs/$name.log" 2>&1
  record "$name" $?
}

timeout 900 bash scripts/package.sh "$run/packages" >"$logs/package.log" 2>&1
record package $?
deb=$(ls "$run"/packages/out/*.deb 2>/dev/null | head -n 1)
if [ -z "$deb" ]; then
  echo "no .deb; nothing more to test"
  echo "$passed passed, $((failed + 1)) failed"
  exit 1
fi
check unpack dpkg-deb -x "$deb" "$unpacked"

usr=$unpacked/usr
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$usr/lib/$multiarch
# Only the package's folders; nothing of the source tree or the build.
pkg_env=(env -u VX_LIBRARY -u PYTHONPATH -u LD_LIBRARY_PATH
         PKG_CONFIG_PATH="$libdir/pkgconfig" CMAKE_PREFIX_PATH="$usr"
         PYTHONPATH="$usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$libdir"
         PYTHONDONTWRITEBYTECODE=1)

contents() {
  local f
  for f in "$libdir/libvx.so.1" "$libdir/libvx.so" "$usr/include/vx/vx.h" \
    "$usr/include/vx/vx.hpp" "$libdir/pkgconfig/vx.pc" "$libdir/cmake/vx/vxConfig.cmake" \
    "$libdir/cmake/vx/vxConfigVersion.cmake" "$usr/lib/python3/dist-packages/vx/__init__.py"; do
    [ -e "$f" ] || { echo "missing ${f#"$unpacked"}"; return 1; }
  done
  [ "$(readlink "$libdir/libvx.so")" = libvx.so.1 ] || { echo "libvx.so is no link to libvx.so.1"; return 1; }
  readelf -d "$libdir/libvx.so.1" | grep -q 'SONAME.*\[libvx\.so\.1\]' || { echo "no SONAME"; return 1; }
  ! find "$unpacked" -name '__pycache__' -o -name '*.pyc' | grep .
}
check contents contents

# pkg-config names the unpacked folders (found from vx.pc's own place), and its include
# folder is the one that holds vx/vx.h, not a folder of generic names.
pkgconfig_paths() {
  local cflags libs
  cflags=$("${pkg_env[@]}" pkg-config --cflags vx | sed 's/ *$//') || return 1
  libs=$("${pkg_env[@]}" pkg-config --libs vx | sed 's/ *$//') || return 1
  echo "cflags: $cflags"
  echo "libs: $libs"
  [ "$(realpath "${cflags#-I}")" = "$(realpath "$usr/include")" ] &&
    [ "$(realpath "$(sed 's/^-L\([^ ]*\) .*/\1/' <<<"$libs")")" = "$(realpath "$libdir")" ]
}
check pkg-config pkgconfig_paths

out=$run/programs
mkdir -p "$out"
check c-pkg-config "${pkg_env[@]}" bash -c \
  "cc -std=c99 -Wall -Wextra -Werror -pedantic-errors samples/linux/weigh.c \
     \$(pkg-config --cflags --libs vx) -o '$out/weigh_c'"
check cpp-cmake "${pkg_env[@]}" bash -c \
  "cmake -S samples/linux -B '$out/cmake' -G Ninja && cmake --build '$out/cmake' &&
   grep -q '$libdir/libvx.so' '$out/cmake/build.ninja'"
check vx-h-as-cpp "${pkg_env[@]}" bash -c \
  "echo '#include <vx/vx.h>
int main() { return vx_strerror(VX_OK)[0] == 0; }' |
   c++ -std=c++11 -Wall -Wextra -Werror -x c++ - \$(pkg-config --cflags --libs vx) -o '$out/vx_h_cpp' &&
   '$out/vx_h_cpp'"

# The simulator of the package, on a pty of its own.
sim_log=$run/vxsim.log
"$usr/bin/vxsim" --link "$run/com" --weight "+0001250 kg" --status 0x3B --log "$sim_log" \
  >"$run/vxsim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do [ -e "$run/com" ] && break; sleep 0.1; done
[ -e "$run/com" ]
record simulator $?

# The programs run with the package's library.
check c-runs "${pkg_env[@]}" bash -c \
  "'$out/weigh_c' '$run/com' | tee /dev/stderr | grep -qx 'weight: 1250 kg (stable)'"
check cpp-runs "${pkg_env[@]}" bash -c \
  "ldd '$out/cmake/weigh_cpp' | grep -F 'libvx.so.1 => $libdir/libvx.so.1' &&
   '$out/cmake/weigh_cpp' '$run/com' | tee /dev/stderr | grep -qx 'tare: on'"
# The one line a user would type: the module and its library from the package alone.
check python-import "${pkg_env[@]}" /usr/bin/python3 -c "
import vx
assert vx.__file__.startswith('$unpacked/'), vx.__file__
assert vx._lib._name.startswith('$unpacked/'), vx._lib._name
with vx.open('$run/com') as ind:
    print(ind.read_weight().value)
"
grep -qx '1250.0' "$logs/python-import.log"
record python-prints-value $?

kill "$sim_pid" 2>/dev/null
wait "$sim_pid" 2>/dev/null
sim_pid=

# The Python tests and the samples' tests against the package: its module, its library, its
# simulator, and the two programs built above.
check pytest "${pkg_env[@]}" VXSIM="$usr/bin/vxsim" WEIGH_C="$out/weigh_c" \
  WEIGH_CPP="$out/cmake/weigh_cpp" VX_EXPECT_MODULE_UNDER="$unpacked" \
  timeout 300 /usr/bin/python3 -m pytest -q -p no:cacheprovider -m "not ser2net" tests/python

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
