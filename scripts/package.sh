#!/usr/bin/env bash
# The packages a user takes away: a Windows .zip and a Linux .deb, made by CPack (packaging/)
# from the win32, win64 and native presets, which this script builds first.
#
# usage: scripts/package.sh [output folder]          default build/packages
# VX_WIN32_BUILD, VX_WIN64_BUILD and VX_NATIVE_BUILD, when all three are set, name finished
# build folders to package instead of the presets' (nothing is built then).
# Prints the paths of the two packages last.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/packages}")

if [ -n "${VX_WIN32_BUILD:-}" ] && [ -n "${VX_WIN64_BUILD:-}" ] && [ -n "${VX_NATIVE_BUILD:-}" ]; then
  win32=$VX_WIN32_BUILD win64=$VX_WIN64_BUILD native=$VX_NATIVE_BUILD
else
  for preset in win32 win64 native; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
  done
  win32=build/win32 win64=build/win64 native=build/native
fi

mkdir -p "$out"
cmake -S packaging -B "$out" -DVX_WIN32_BUILD="$(realpath "$win32")" \
  -DVX_WIN64_BUILD="$(realpath "$win64")" -DVX_NATIVE_BUILD="$(realpath "$native")" >/dev/null
rm -rf "$out/out"
for gen in ZIP DEB; do
  (cd "$out" && cpack -G "$gen") >"$out/cpack-$gen.log" 2>&1 || { cat "$out/cpack-$gen.log"; exit 1; }
done
ls "$out"/out/*.zip "$out"/out/*.deb
