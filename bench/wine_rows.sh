#!/usr/bin/env bash
# The Wine rows: a private prefix, two simulators mapped to COM5 and COM6, both DLLs
# registered, the C++ client of each bitness and VBScript. Writes JSON rows to $1.
# usage: bench/wine_rows.sh OUT QUICK(0|1); run from the repository root after the builds.
set -euo pipefail
out=$1
quick=$2
root=$(pwd)
# Build folders: the presets' unless told otherwise (development builds).
native=${VXBENCH_NATIVE:-build/native}
declare -A builds=([32]=${VXBENCH_WIN32:-build/win32} [64]=${VXBENCH_WIN64:-build/win64})
# The prefix lives in the build folder, never in the user's own.
mkdir -p "$root/build"
work=$(mktemp -d "$root/build/bench-wine.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
sims=()
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

error_row() {  # figure, note
  /usr/bin/python3 -c 'import json,sys; print(json.dumps({"group": "Wine", "figure": sys.argv[1],
    "measured": "did not run", "reference": "", "compare": "", "target": "", "status": "error",
    "note": sys.argv[2], "values": {}}))' "$1" "$2" >>"$out"
}

wineboot -i >/dev/null 2>&1 </dev/null

for n in 5 6; do
  "$root/$native/tools/sim/vxsim" --link "$work/com$n" >"$work/sim$n.log" 2>&1 &
  sims+=($!)
done
for n in 5 6; do
  for _ in $(seq 50); do [ -L "$work/com$n" ] && break; sleep 0.1; done
  wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d "$work/com$n" /f \
    >/dev/null 2>&1 </dev/null
done
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true

dll32=${builds[32]}/server/Vm4825X7_RS232.dll
dll64=${builds[64]}/server/Vm4825X7_RS232.dll
regsvr() {  # regsvr32 path, dll
  wine "$1" /s "$(winepath -w "$root/$2" 2>/dev/null)" >/dev/null 2>&1 </dev/null
}
[ -f "$dll32" ] && regsvr 'C:\windows\syswow64\regsvr32.exe' "$dll32"
[ -f "$dll64" ] && regsvr 'C:\windows\system32\regsvr32.exe' "$dll64"

q=()
[ "$quick" = 1 ] && q=(--quick)
status=0
for bits in 32 64; do
  exe=${builds[$bits]}/bench/vxbench_win.exe
  dll=${builds[$bits]}/server/Vm4825X7_RS232.dll
  if [ ! -f "$exe" ] || [ ! -f "$dll" ]; then
    error_row "$bits-bit DLL under Wine" "$exe or $dll not built"
    status=1
    continue
  fi
  if ! wine "$exe" --dll "$(winepath -w "$root/$dll" 2>/dev/null)" --port 5 --raw-port 6 \
    --label "$bits-bit" "${q[@]}" </dev/null 2>/dev/null | tr -d '\r' >>"$out"; then
    error_row "$bits-bit C++ client" "vxbench_win.exe failed"
    status=1
  fi
done

# VBScript: Wine's cscript of each bitness, against the DLL registered for it.
if [ "$quick" = 1 ]; then reads=20 calls=2000; else reads=1000 calls=200000; fi
for bits in 32 64; do
  if [ "$bits" = 32 ]; then cscript='C:\windows\syswow64\cscript.exe'; else cscript='C:\windows\system32\cscript.exe'; fi
  line=$(wine "$cscript" //nologo "$(winepath -w "$root/bench/property_read.vbs" 2>/dev/null)" \
    "$reads" "$calls" </dev/null 2>/dev/null | tr -d '\r' | grep '^vbs ' || true)
  /usr/bin/python3 - "$bits" "$line" "$out" <<'PY' || status=1
import json, sys
bits, line, out = sys.argv[1], sys.argv[2], sys.argv[3]
group = f"Property read (IsStable), the {bits}-bit DLL under Wine"
row = {"group": group, "figure": "VBScript, an STA client (through the proxy that 'Free' forces)",
       "target": "show", "note": "", "values": {}}
ti = None
with open(out) as f:
    for l in f:
        if l.startswith("{"):
            r = json.loads(l)
            if r["group"] == group and "typeinfo_invoke_ns" in r["values"]:
                ti = r["values"]["typeinfo_invoke_ns"]
w = line.split()
if len(w) != 9:
    row.update(measured="did not run", reference="", compare="", status="error",
               note="cscript printed no figures")
    print(json.dumps(row), file=open(out, "a"))
    sys.exit(1)
reads, rs, calls, cs = int(w[2]), float(w[4].replace(",", ".")), int(w[6]), float(w[8].replace(",", "."))
read_us = rs * 1e6 / reads
call_us = cs * 1e6 / calls
row["measured"] = f"{read_us:.1f} us per read (n={reads})"
row["reference"] = f"a VBScript function call {call_us:.2f} us" + (
    f"; ITypeInfo::Invoke {ti / 1000:.2f} us" if ti else "")
row["compare"] = f"x {read_us / call_us:.0f} the VBScript call" + (
    f"; x {read_us * 1000 / ti:.0f} ITypeInfo::Invoke" if ti else "")
row["status"] = "shown"
row["note"] = "the cross-apartment proxy: Wine's, the floor of any STA client of a Free object"
row["values"] = {"read_us": read_us, "vbs_call_us": call_us}
print(json.dumps(row), file=open(out, "a"))
PY
done
exit $status
