#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmark harness (Release) with every peer library it compares
# libvarnak against, runs it and writes results.md (the tables), results.csv
# (every figure) and scaling.png (the scaling runs) to bench/results/.
# Arguments go to the harness, e.g. --quick, --n 1e6, --systems libvarnak,lmdb
# (see the opening comment of bench/bench.cpp). A --quick run writes to
# bench/results/tmp/quick/ instead, so that it never replaces the results of
# a full run; --out DIR chooses another place. The log of every run goes to
# bench/results/tmp/, which git ignores.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build-essential cmake \
  liblmdb-dev libdb5.3-dev libwiredtiger-dev libsqlite3-dev libjudy-dev libabsl-dev \
  python3-matplotlib
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVARNAK_BUILD_BENCH=ON \
  -DVARNAK_BUILD_TESTS=OFF -DVARNAK_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target varnak_bench

out=bench/results
prev=""
for a in "$@"; do
  [ "$a" = "--quick" ] && out=bench/results/tmp/quick
  [ "$prev" = "--out" ] && out="$a"
  prev="$a"
done
mkdir -p bench/results/tmp "$out"
log="bench/results/tmp/run-$(date +%Y%m%d-%H%M%S).log"
status=0
./build-bench/bench/varnak_bench --out "$out" "$@" 2>&1 | tee "$log" || status=$?
# Debian's matplotlib belongs to Debian's python3, whatever python3 is first
# on the PATH.
/usr/bin/python3 bench/plot_scaling.py "$out/results.csv" "$out/scaling.png"
echo "results: $out/results.md, log: $log"
exit "$status"
