"""Rows for the server DLLs: size on disk, the DLLs each one imports (objdump -p), and whether
the C++ runtime's exception support came back into it (scripts/check_exception_free.sh).
Arguments: label=path pairs; a missing file gives an error row."""
import json
import os
import re
import subprocess
import sys

SYSTEM = re.compile(r"^(kernel32|user32|advapi32|ole32|oleaut32|msvcrt|ws2_32|shell32|rpcrt4|"
                    r"ucrtbase|api-ms-win-.*)\.dll$")
LIMIT = 200 * 1024
CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                     "check_exception_free.sh")


def row(label, path):
    r = {"group": "Server DLL size and imports", "figure": label, "reference": "none",
         "target": "under 200 KB, system DLLs only, no exception support", "note": "", "values": {}}
    if not os.path.exists(path):
        r.update(measured="not built", compare="", status="error", note=path + " missing")
        return r
    size = os.path.getsize(path)
    dump = subprocess.run(["objdump", "-p", path], capture_output=True, text=True).stdout
    dlls = [m.group(1) for m in re.finditer(r"DLL Name:\s*(\S+)", dump)]
    foreign = [d for d in dlls if not SYSTEM.match(d.lower())]
    check = subprocess.run(["bash", CHECK, path], capture_output=True, text=True)
    # Each sign the check found, as it names it: text "..." or import NAME.
    signs = re.findall(r'^  (text "[^"]*"|import \S+):', check.stdout, re.M)
    r["measured"] = f"{size / 1024:.1f} KB; imports {', '.join(dlls)}"
    r["compare"] = f"{size / LIMIT * 100:.0f} % of 200 KB; " + (
        "foreign: " + ", ".join(foreign) if foreign else "all system DLLs") + (
        "; exception support: " + ", ".join(signs) if check.returncode else
        "; no exception support")
    r["status"] = "met" if size < LIMIT and not foreign and check.returncode == 0 else "missed"
    r["values"] = {"bytes": size, "imports": len(dlls), "foreign_imports": len(foreign),
                   "exception_signs": len(signs)}
    return r


for arg in sys.argv[1:]:
    label, _, path = arg.partition("=")
    print(json.dumps(row(label, path)))
