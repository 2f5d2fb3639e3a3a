"""weigh.py DEVICE: one weight reading, then five more a tenth of a second apart."""
import sys

import vx

try:
    with vx.open(sys.argv[1] if len(sys.argv) > 1 else "/dev/ttyUSB0", rate=9600) as ind:
        r = ind.read_weight()
        print(f"weight: {r.value:g} {r.unit}" + (" (stable)" if r.stable else ""))
        for r in ind.watch(interval=0.1, count=5):
            print(r.value, r.unit, "stable" if r.flags["stable"] else "moving")
except vx.Error as e:
    sys.exit(f"{e} (code {e.code})")
