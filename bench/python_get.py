#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The cost of one lookup through the Python binding, side by side with a
primary-key lookup through Python's own sqlite3 module in the same process.

    VARNAK_LIBRARY=build/libvarnak.so python3 bench/python_get.py [--n 100000] [--repeats 9]

Both hold N rows (an INTEGER PRIMARY KEY, or a KEY_INT64 index, and a short
text payload); each repeat looks up every key once in one shuffled order,
first through one, then through the other, alternating which goes first.
Prints the per-call cost of each (median, min and max over the repeats) and
the ratio binding / sqlite3 of each repeat (median and spread), since
timings here swing from hour to hour and only ratios measured side by side
compare.
"""

import argparse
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


def time_per_call(lookup, keys):
    t0 = time.perf_counter()
    for k in keys:
        lookup(k)
    return (time.perf_counter() - t0) / len(keys)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--repeats", type=int, default=9)
    args = ap.parse_args()
    n = args.n

    keys = list(range(n))
    payloads = ["value-%07d" % k for k in keys]

    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)")
    con.executemany("INSERT INTO t VALUES (?, ?)", zip(keys, payloads))
    con.commit()
    execute = con.execute

    def sqlite_get(k):
        return execute("SELECT v FROM t WHERE k=?", (k,)).fetchone()

    name = "bench-py-get"
    varnak.create(name, varnak.KEY_INT64)
    index = varnak.Index(name)
    for k, p in zip(keys, payloads):
        index.insert(k, p)
    varnak_get = index.get

    order = keys[:]
    random.Random(1).shuffle(order)
    # Both answer the same: a check that the two measure the same work.
    for k in order[:1000]:
        assert sqlite_get(k)[0] == varnak_get(k) == payloads[k]

    costs = {"varnak": [], "sqlite3": []}
    ratios = []
    time_per_call(varnak_get, order)  # warm both once
    time_per_call(sqlite_get, order)
    for r in range(args.repeats):
        pair = [("varnak", varnak_get), ("sqlite3", sqlite_get)]
        if r % 2:
            pair.reverse()
        got = {label: time_per_call(fn, order) for label, fn in pair}
        for label, cost in got.items():
            costs[label].append(cost)
        ratios.append(got["varnak"] / got["sqlite3"])

    index.close()
    varnak.drop(name)

    print("N = %d, %d repeats of %d lookups each, Python %s, libvarnak %s (%s)"
          % (n, args.repeats, n, sys.version.split()[0], varnak.library_version,
             varnak.library_path))
    for label, label_text in (("varnak", "varnak Index.get"),
                              ("sqlite3", "sqlite3 SELECT by INTEGER PRIMARY KEY")):
        c = costs[label]
        print("%-40s median %.3f us  (min %.3f, max %.3f)"
              % (label_text, statistics.median(c) * 1e6, min(c) * 1e6, max(c) * 1e6))
    print("%-40s median %.2f      (min %.2f, max %.2f)"
          % ("ratio varnak / sqlite3", statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
