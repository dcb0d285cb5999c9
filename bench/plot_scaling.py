#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Draws the scaling runs of a benchmark run as one PNG.

Usage: plot_scaling.py RESULTS.csv OUT.png

Reads the CSV that varnak_bench writes (bench/results/results.csv) and plots,
for each key type, nanoseconds per get and per scanned pair against the
number of records, one line per system, on log-log axes. The get panels also
show the physical floor (one dependent random memory access) and four times
it, and the floor with 2 MiB pages. Needs matplotlib (Debian: python3-matplotlib).
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    rows = list(csv.DictReader(open(sys.argv[1], newline="")))
    floors = {r["workload"]: float(r["value"]) for r in rows if r["system"] == "floor"}
    floor = floors.get("pointer_chase_4k")
    floor2m = floors.get("pointer_chase_2m")
    kinds = [k for k in ("int64", "string")
             if any(r["key_type"] == k and r["workload"].startswith("scale_") for r in rows)]
    if not kinds:
        print("no scaling runs in %s: no chart drawn" % sys.argv[1])
        return
    systems = []
    for r in rows:
        # Key type "-": the floors and the pages the run had, not a system.
        if r["system"] not in systems and r["key_type"] != "-":
            systems.append(r["system"])
    fig, axes = plt.subplots(len(kinds), 2, figsize=(13, 5.2 * len(kinds)), squeeze=False)
    cmap = plt.get_cmap("tab10")
    for row, kind in enumerate(kinds):
        for col, (workload, title) in enumerate((("scale_get", "get"),
                                                 ("scale_scan", "full scan, per pair"))):
            ax = axes[row][col]
            for i, system in enumerate(systems):
                pts = sorted((int(r["n"]), float(r["ns_per_op"])) for r in rows
                             if r["key_type"] == kind and r["system"] == system
                             and r["workload"] == workload)
                if not pts:
                    continue
                mine = system == "libvarnak"
                ax.plot([p[0] for p in pts], [p[1] for p in pts], marker="o",
                        color="black" if mine else cmap(i % 10),
                        linewidth=2.8 if mine else 1.4, label=system, zorder=3 if mine else 2)
            if workload == "scale_get" and floor:
                ax.axhline(floor, color="grey", linestyle="--", linewidth=1,
                           label="floor: 1 random access, 4 KiB pages (%.0f ns)" % floor)
                ax.axhline(4 * floor, color="grey", linestyle=":", linewidth=1,
                           label="4 random accesses")
            if workload == "scale_get" and floor2m:
                ax.axhline(floor2m, color="grey", linestyle="-.", linewidth=1,
                           label="floor with 2 MiB pages (%.0f ns)" % floor2m)
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_xlabel("records in the index")
            ax.set_ylabel("ns per operation")
            ax.set_title("%s keys: %s" % ("KEY_INT64" if kind == "int64" else "KEY_STRING", title))
            ax.grid(True, which="both", alpha=0.3)
    # One legend for all panels, below them (the get panels hold every line).
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=6, fontsize=9, frameon=False)
    fig.suptitle("libvarnak and its peers as the index grows (lower is better)")
    fig.tight_layout(rect=(0, 0.06, 1, 1))
    fig.savefig(sys.argv[2], dpi=110)
    print("wrote", sys.argv[2])


if __name__ == "__main__":
    main()
