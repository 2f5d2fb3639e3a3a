#!/bin/sh
# libvx.so.1: its SONAME, and its dynamic symbols are exactly the functions vx.h declares
# (beside the version node VX_1): nothing of the core or the C++ runtime leaks out.
# usage: exports_check.sh LIBRARY VX_H
set -eu
lib=$1
header=$2
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libvx.so.1 ] || { echo "SONAME is '$soname', not libvx.so.1"; exit 1; }
exported=$(nm -D --defined-only "$lib" | awk '$3 != "VX_1" { sub(/@.*/, "", $3); print $3 }' | sort)
declared=$(grep '^VX_API ' "$header" | sed 's/(.*//; s/.*[ *]//' | sort)
if [ "$exported" != "$declared" ]; then
  echo "exported and declared differ (< exported, > declared):"
  printf '%s\n' "$exported" >/tmp/vx-exported.$$
  printf '%s\n' "$declared" | diff /tmp/vx-exported.$$ - || true
  rm -f /tmp/vx-exported.$$
  exit 1
fi
echo "libvx.so.1 exports the $(printf '%s\n' "$exported" | wc -l) functions of vx.h and nothing else"
