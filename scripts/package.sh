#!/usr/bin/env bash
# The packages a user takes away: a Windows .zip and a Linux .deb, made by CPack (packaging/)
# from the win32, win64 and native presets, which this script builds first.
#
# usage: scripts/package.sh [output folder]          default build/packages
#        scripts/package.sh deb [output folder]      the .deb alone, from the native preset; no
#                                                    Windows build needed
# VX_WIN32_BUILD, VX_WIN64_BUILD and VX_NATIVE_BUILD, when all three are set (VX_NATIVE_BUILD
# alone for deb), name finished build folders to package instead of the presets' (nothing is
# built then).
# Prints the paths of the packages last.
set -euo pipefail
cd "$(dirname "$0")/.."
gens=(ZIP DEB) presets=(win32 win64 native)
if [ "${1:-}" = deb ]; then
  gens=(DEB) presets=(native)
  shift
fi
out=$(realpath -m "${1:-build/packages}")

if [ "${gens[*]}" = DEB ] && [ -n "${VX_NATIVE_BUILD:-}" ]; then
  native=$VX_NATIVE_BUILD
elif [ -n "${VX_WIN32_BUILD:-}" ] && [ -n "${VX_WIN64_BUILD:-}" ] && [ -n "${VX_NATIVE_BUILD:-}" ]; then
  win32=$VX_WIN32_BUILD win64=$VX_WIN64_BUILD native=$VX_NATIVE_BUILD
else
  for preset in "${presets[@]}"; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
  done
  win32=build/win32 win64=build/win64 native=build/native
fi
builds=(-DVX_NATIVE_BUILD="$(realpath "$native")")
if [ "${gens[*]}" != DEB ]; then
  builds+=(-DVX_WIN32_BUILD="$(realpath "$win32")" -DVX_WIN64_BUILD="$(realpath "$win64")")
fi

mkdir -p "$out"
packages=$(IFS=';'; echo "${gens[*]}")
cmake -S packaging -B "$out" -DVX_PACKAGES="$packages" "${builds[@]}" >/dev/null
rm -rf "$out/out"
for gen in "${gens[@]}"; do
  (cd "$out" && cpack -G "$gen") >"$out/cpack-$gen.log" 2>&1 || { cat "$out/cpack-$gen.log"; exit 1; }
done
ls "$out"/out/*
