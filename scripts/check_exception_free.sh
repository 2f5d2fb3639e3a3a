#!/usr/bin/env bash
# Fails when a DLL built without exceptions carries the C++ runtime's exception support after
# all. Code compiled with -fno-exceptions still links it when it calls into the static runtime
# where that can throw (a std::string or std::vector, operator new, the guarded initialisation
# of a function-local static), and the size grows by 80 to 120 KB with nothing else to show.
# A stripped DLL has no symbols left, so what gives the runtime away is its text and imports.
#
# usage: scripts/check_exception_free.sh DLL...
# Names every sign it finds and what brings it; exits 1 if there is any.
set -uo pipefail

# kind|what to look for|what brings it
signs=(
  "text|terminate called after throwing an instance of|libstdc++'s verbose terminate handler: some code the DLL links can throw"
  "text|std::basic_string<|the demangler, with which the terminate handler names an exception"
  "text|basic_string::|std::string's throwing helpers: a std::string in code the DLL links"
  "text|vector::|std::vector's throwing helpers: a std::vector in code the DLL links"
  "text|__concurrence_lock_error|the guarded initialisation of a function-local static with a dynamic initialiser"
  "text|winpthreads|the static winpthread library, which the guards and the exception globals bring"
  "import|RtlUnwindEx|GCC's SEH unwinder (64-bit), which every throw goes through"
)

status=0
for dll in "$@"; do
  if [ ! -f "$dll" ]; then
    echo "$dll: no such file"
    status=1
    continue
  fi
  text=$(strings -a "$dll")
  imports=$(objdump -p "$dll" | awk '/DLL Name:/ {dll = 1; next} dll && NF == 3 {print $3}')
  found=()
  for sign in "${signs[@]}"; do
    IFS='|' read -r kind what why <<<"$sign"
    case $kind in
      text) grep -qF -- "$what" <<<"$text" && found+=("text \"$what\": $why") ;;
      import) grep -qxF -- "$what" <<<"$imports" && found+=("import $what: $why") ;;
    esac
  done
  if [ ${#found[@]} -gt 0 ]; then
    echo "$dll ($(stat -c %s "$dll") bytes) carries the C++ runtime's exception support:"
    printf '  %s\n' "${found[@]}"
    echo "  To see what asks for it, link the DLL again with -Wl,-Map=dll.map and read"
    echo "  \"Archive member included\": the object that first names a libstdc++.a member"
    echo "  (guard.o, functexcept.o, new_op.o, eh_*.o) is the one to change."
    status=1
  fi
done
exit $status
