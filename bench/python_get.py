#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Lookups and scans through the Python binding, side by side with the same
work through Python's own sqlite3 module in the same process.

    VARNAK_LIBRARY=build/libvarnak.so.1 python3 bench/python_get.py \\
        [--n 100000] [--seeks 10000] [--repeats 9] [--keys int64,string]

For each key kind, both hold N rows with a short text payload: a KEY_INT64
index beside a table with an INTEGER PRIMARY KEY, or a KEY_STRING index
beside a table with a TEXT PRIMARY KEY (WITHOUT ROWID). The workloads:

  get        every key once, in one shuffled order: Index.get beside
             SELECT v FROM t WHERE k = ?
  full scan  every pair in key order: iterating Index.scan() beside
             iterating SELECT k, v FROM t ORDER BY k
  seek + 10  from --seeks shuffled keys, the first 10 pairs from there:
             islice(Index.scan(start), 10) beside
             SELECT k, v FROM t WHERE k >= ? ORDER BY k LIMIT 10

Each repeat runs each workload through one, then the other, alternating
which goes first. Prints the cost of each (per call, per pair or per seek:
median, min and max over the repeats) and the ratio binding / sqlite3 of
each repeat (median and spread), since timings on a shared machine swing
from minute to minute and only ratios measured side by side compare. Setup
(loading both) is outside the timing. Each workload's checksum (the sum of
the payload lengths it read) must agree between the two, and is printed.
"""

import argparse
import itertools
import os
import random
import sqlite3
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))
if "VARNAK_LIBRARY" not in os.environ:
    built = os.path.join(os.path.dirname(HERE), "build", "libvarnak.so.1")
    if os.path.exists(built):
        os.environ["VARNAK_LIBRARY"] = built

import varnak  # noqa: E402  (after the path is set)

islice = itertools.islice


def key_of(kind, i):
    return i if kind == "int64" else "key-%09d" % i


def workloads(index, con, keys, starts):
    """{name: (units, varnak function, sqlite3 function)}; each function
    returns the checksum of what it read."""
    get = index.get
    execute = con.execute

    def varnak_get():
        return sum(len(get(k)) for k in keys)

    def sqlite_get():
        return sum(len(execute("SELECT v FROM t WHERE k = ?", (k,)).fetchone()[0]) for k in keys)

    def varnak_full():
        return sum(len(v) for _, v in index.scan())

    def sqlite_full():
        return sum(len(v) for _, v in execute("SELECT k, v FROM t ORDER BY k"))

    def varnak_seek():
        total = 0
        for s in starts:
            for _, v in islice(index.scan(s), 10):
                total += len(v)
        return total

    def sqlite_seek():
        total = 0
        for s in starts:
            for _, v in execute("SELECT k, v FROM t WHERE k >= ? ORDER BY k LIMIT 10", (s,)):
                total += len(v)
        return total

    return {
        "get": (len(keys), varnak_get, sqlite_get),
        "full scan": (len(keys), varnak_full, sqlite_full),
        "seek + 10": (len(starts), varnak_seek, sqlite_seek),
    }


def run_kind(kind, n, seeks, repeats):
    keys = [key_of(kind, i) for i in range(n)]
    payloads = ["value-%07d" % i for i in range(n)]

    con = sqlite3.connect(":memory:")
    if kind == "int64":
        con.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)")
    else:
        con.execute("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID")
    con.executemany("INSERT INTO t VALUES (?, ?)", zip(keys, payloads))
    con.commit()

    name = "bench-py-" + kind
    varnak.create(name, varnak.KEY_INT64 if kind == "int64" else varnak.KEY_STRING)
    index = varnak.Index(name)
    for k, p in zip(keys, payloads):
        index.insert(k, p)

    order = keys[:]
    random.Random(1).shuffle(order)
    starts = order[:seeks]
    found = {}
    costs = {}
    for label, (units, ours, theirs) in workloads(index, con, order, starts).items():
        a, b = ours(), theirs()  # warms both once
        if a != b:
            sys.exit("%s %s: varnak read %d bytes, sqlite3 %d" % (kind, label, a, b))
        found[label] = a
        costs[label] = {"varnak": [], "sqlite3": [], "ratio": []}
        for r in range(repeats):
            pair = [("varnak", ours), ("sqlite3", theirs)]
            if r % 2:
                pair.reverse()
            got = {}
            for who, fn in pair:
                t0 = time.perf_counter()
                fn()
                got[who] = (time.perf_counter() - t0) / units
            for who, cost in got.items():
                costs[label][who].append(cost)
            costs[label]["ratio"].append(got["varnak"] / got["sqlite3"])

    index.close()
    varnak.drop(name)
    con.close()
    return costs, found


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--seeks", type=int, default=10_000)
    ap.add_argument("--repeats", type=int, default=9)
    ap.add_argument("--keys", default="int64,string", help="int64, string or both")
    args = ap.parse_args()

    print("N = %d, %d seeks, %d repeats, Python %s, sqlite %s, libvarnak %s (%s)"
          % (args.n, args.seeks, args.repeats, sys.version.split()[0], sqlite3.sqlite_version,
             varnak.library_version, varnak.library_path))
    unit = {"get": "per call", "full scan": "per pair", "seek + 10": "per seek"}
    for kind in args.keys.split(","):
        costs, found = run_kind(kind, args.n, args.seeks, args.repeats)
        print()
        print("%s keys %s" % (kind, "-" * 60))
        for label, c in costs.items():
            for who in ("varnak", "sqlite3"):
                v = c[who]
                print("%-10s %-8s %-9s median %8.3f us  (min %.3f, max %.3f)"
                      % (label, who, unit[label], statistics.median(v) * 1e6, min(v) * 1e6,
                         max(v) * 1e6))
            r = c["ratio"]
            print("%-10s ratio varnak / sqlite3    median %8.2f     (min %.2f, max %.2f)"
                  "   checksum %d"
                  % (label, statistics.median(r), min(r), max(r), found[label]))


if __name__ == "__main__":
    main()
