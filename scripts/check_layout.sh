#!/usr/bin/env bash
# The layout's include rules (docs/architecture.md): fails, naming each offending line, when an
# include crosses from one room into another that it may not use, or when a room below server/
# includes a COM header.
set -euo pipefail
cd "$(dirname "$0")/.."

# The rooms of ours that each room may include; a room not listed here is not checked.
declare -A allowed=(
  [platform]="platform"
  [serial]="serial platform"
  [protocol]="protocol"
  [connection]="connection protocol serial platform"
  [registrar]="registrar"
  [server]="server connection registrar protocol serial platform"
  [tools/sim]="tools/sim"
  [indicator]="indicator connection protocol serial platform"
  [tools/vxctl]="tools/vxctl tools/sim indicator connection serial protocol platform"
  [capi]="capi indicator connection serial protocol platform"
  [gateway]="gateway tools/sim indicator connection serial protocol platform"
)
ours="platform serial protocol connection indicator registrar server tools capi gateway tests bench samples"
com_headers="ole2.h objbase.h oleauto.h oaidl.h ocidl.h objidl.h unknwn.h olectl.h comdef.h"
# On Windows an automation string is the platform's BSTR: its allocator is the one COM piece
# the platform seam needs. vxctl's doctor is a COM client by its job: it creates the object as
# a caller would, to tell whether the registration works.
com_allowed="platform/platform_win32.cpp:oleauto.h tools/vxctl/doctor_win32.cpp:objbase.h
tools/vxctl/doctor_win32.cpp:oleauto.h"

room_of() {  # the room of a path inside the tree: tools/<x> or its first folder
  case $1 in
    tools/*/*) echo "${1%%/*}/$(echo "$1" | cut -d/ -f2)" ;;
    */*) echo "${1%%/*}" ;;
  esac
}

bad=0
for room in platform serial protocol connection indicator registrar server tools/sim tools/vxctl capi gateway; do
  [ -d "$room" ] || continue
  while IFS= read -r file; do
    while IFS=: read -r line text; do
      target=$(echo "$text" | sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">].*/\1/')
      if [[ $text =~ \< ]]; then
        [ "$room" = server ] && continue  # COM is the server's job
        name=${target##*/}
        if [[ " $com_headers " == *" ${name,,} "* && $com_allowed != *"$file:${name,,}"* ]]; then
          echo "$file:$line: $room includes the COM header <$target>"
          bad=1
        fi
        continue
      fi
      case $target in
        */*) to=$(room_of "$target") ;;
        *) to=$room ;;  # beside the including file
      esac
      [[ " $ours " == *" ${to%%/*} "* ]] || continue
      if [[ " ${allowed[$room]} " != *" $to "* ]]; then
        echo "$file:$line: $room includes \"$target\" ($room may include only ${allowed[$room]})"
        bad=1
      fi
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include' "$file" || true)
  done < <(find "$room" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | sort)
done

# A face turns a name into a port through serial/open.h alone: it reads no VX_COM<n> and
# takes nothing of the network backend, so that every face opens a name alike.
faces="tools/vxctl capi gateway"
face_rule='getenv[^;]*VX_COM|"VX_COM"|serial/network_[a-z_]*\.h|\b(device_for_port|is_network_device|parse_endpoint|NetworkPort)\b'
for room in $faces; do
  [ -d "$room" ] || continue
  while IFS= read -r hit; do
    echo "$hit: $room makes a port by itself; name it through serial/open.h"
    bad=1
  done < <(find "$room" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.c' \) -print0 |
             sort -z | xargs -0 -r grep -nHE "$face_rule" || true)
done

[ "$bad" -eq 0 ] && echo "layout: every include keeps to its room, and every face opens through serial/open.h"
exit "$bad"
