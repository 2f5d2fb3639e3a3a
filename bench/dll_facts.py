"""Rows for the server DLLs: size on disk and the DLLs each one imports (objdump -p).
Arguments: label=path pairs; a missing file gives an error row."""
import json
import os
import re
import subprocess
import sys

SYSTEM = re.compile(r"^(kernel32|user32|advapi32|ole32|oleaut32|msvcrt|ws2_32|shell32|rpcrt4|"
                    r"ucrtbase|api-ms-win-.*)\.dll$")
LIMIT = 200 * 1024


def row(label, path):
    r = {"group": "Server DLL size and imports", "figure": label, "reference": "none",
         "target": "under 200 KB, system DLLs only", "note": "", "values": {}}
    if not os.path.exists(path):
        r.update(measured="not built", compare="", status="error", note=path + " missing")
        return r
    size = os.path.getsize(path)
    dump = subprocess.run(["objdump", "-p", path], capture_output=True, text=True).stdout
    dlls = [m.group(1) for m in re.finditer(r"DLL Name:\s*(\S+)", dump)]
    foreign = [d for d in dlls if not SYSTEM.match(d.lower())]
    r["measured"] = f"{size / 1024:.1f} KB; imports {', '.join(dlls)}"
    r["compare"] = f"{size / LIMIT * 100:.0f} % of 200 KB; " + (
        "foreign: " + ", ".join(foreign) if foreign else "all system DLLs")
    r["status"] = "met" if size < LIMIT and not foreign else "missed"
    r["values"] = {"bytes": size, "imports": len(dlls), "foreign_imports": len(foreign)}
    return r


for arg in sys.argv[1:]:
    label, _, path = arg.partition("=")
    print(json.dumps(row(label, path)))
