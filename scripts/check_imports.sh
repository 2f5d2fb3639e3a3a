#!/usr/bin/env bash
# Fails when a Windows product in the build folder imports a DLL that is not Windows' own.
set -euo pipefail
allowed='^(kernel32|user32|advapi32|ole32|oleaut32|msvcrt|ws2_32|shell32|rpcrt4|ucrtbase|api-ms-win-.*)\.dll$'
status=0
while IFS= read -r f; do
  for dll in $(objdump -p "$f" | awk '/DLL Name:/ {print tolower($3)}'); do
    if ! [[ $dll =~ $allowed ]]; then
      echo "$f imports $dll"
      status=1
    fi
  done
done < <(find "$1" -maxdepth 3 \( -name '*.exe' -o -name '*.dll' \) -not -path '*/CMakeFiles/*')
exit $status
