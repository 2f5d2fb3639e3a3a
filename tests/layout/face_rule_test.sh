#!/usr/bin/env bash
# check_layout.sh on a scratch tree of one file each: a face that reads a port's mapping or
# takes the network backend itself fails, naming the line; one that only names them in words
# passes.
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# file | its one line | 1 when the check must fail
cases=$(cat <<'ROWS'
tools/vxctl/a.cpp|const char* v = std::getenv("VX_COM3");|1
tools/vxctl/b.cpp|const char* v = getenv(("VX_COM" + std::to_string(n)).c_str());|1
capi/c.cpp|std::string var = "VX_COM" + std::to_string(n);|1
capi/d.cpp|#include "serial/network_port.h"|1
gateway/e.cpp|#include "serial/network_socket.h"|1
tools/vxctl/f.cpp|if (vx::serial::is_network_device(name.c_str())) return 1;|1
capi/g.cpp|vx::serial::NetworkPort port;|1
tools/vxctl/h.cpp|vx::serial::device_for_port(n, path, sizeof path);|1
capi/include/vx/i.hpp|auto port = std::make_unique<vx::serial::NetworkPort>();|1
tools/vxctl/j.cpp|const char* help = "VX_COM<n> maps a port number to a device";|0
tools/vxctl/k.cpp|const vx::serial::Target t = vx::serial::resolve_port(n);|0
serial/l.cpp|const char* mapped = std::getenv(var);|0
ROWS
)

failures=0
while IFS='|' read -r file line must_fail; do
  tree="$work/$(echo "$file" | tr / _)"
  mkdir -p "$tree/scripts" "$tree/$(dirname "$file")"
  cp "$script" "$tree/scripts/check_layout.sh"
  echo "$line" >"$tree/$file"
  out=$(bash "$tree/scripts/check_layout.sh" 2>&1)
  rc=$?
  if [ "$must_fail" = 1 ]; then
    if [ "$rc" = 0 ] || [[ $out != *"$file:1:"* ]]; then
      echo "not refused: $file: $line (rc $rc): $out"
      failures=$((failures + 1))
    fi
  elif [ "$rc" != 0 ]; then
    echo "refused: $file: $line: $out"
    failures=$((failures + 1))
  fi
done <<<"$cases"
[ "$failures" = 0 ] && echo "face rule: every row as expected"
exit "$failures"
