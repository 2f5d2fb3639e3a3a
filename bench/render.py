"""Renders the benchmark rows (one JSON object per line, from every benchmark program) as one
table, or as one JSON document with --json. Exits 1 when a row reports that its benchmark
could not run; a missed target is printed, never an exit status."""
import json
import sys


def main():
    as_json = "--json" in sys.argv[1:]
    files = [a for a in sys.argv[1:] if a != "--json"]
    rows = []
    for name in files:
        with open(name, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line.startswith("{"):
                    rows.append(json.loads(line))
    # Rows of one group together, groups in the order they first appear.
    order = {}
    for r in rows:
        order.setdefault(r["group"], len(order))
    rows.sort(key=lambda r: order[r["group"]])
    broken = [r for r in rows if r.get("status") == "error"]
    if as_json:
        json.dump({"rows": rows}, sys.stdout, indent=1)
        sys.stdout.write("\n")
    else:
        print("| figure | measured | reference, same run | against the reference | target | status |")
        print("|---|---|---|---|---|---|")
        group = None
        for r in rows:
            if r["group"] != group:
                group = r["group"]
                print(f"| **{group}** | | | | | |")
            status = r["status"]
            if r.get("note"):
                status += f" ({r['note']})"
            cells = [r["figure"], r["measured"], r["reference"], r["compare"], r["target"], status]
            print("| " + " | ".join(c.replace("|", "/") for c in cells) + " |")
        counts = {}
        for r in rows:
            counts[r["status"]] = counts.get(r["status"], 0) + 1
        print()
        print("status: " + ", ".join(f"{v} {k}" for k, v in sorted(counts.items())) +
              " ('floor': over the target, and the raw exchange measured alongside shows the"
              " platform's share: ours within a third of the margin of it, or for a p99 the raw"
              " exchange over the margin itself)")
    return 1 if broken else 0


sys.exit(main())
