#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmark harness (Release) with every peer library it compares
# libvarnak against, runs it and writes results.md (the tables), results.csv
# (every figure) and scaling.png (the scaling runs) to bench/results/; then
# runs the churn program (bench/churn.cpp: indexes updated for a long time
# beside a reader, memory and pauses) and the list program (bench/lists.cpp:
# one key with a long payload list) and writes their output to churn.txt and
# lists.txt beside them. The harness runs a warm-up pass and three
# repetitions, the systems interleaved in each, and gives medians with their
# spread; --quick runs one repetition (add --reps 3 for medians and spread at
# small sizes).
# Arguments go to the harness, e.g. --quick, --n 1e6, --reps 5,
# --systems libvarnak,lmdb (see the opening comment of bench/runner.cpp),
# except these:
#   --churn-only         run the churn program alone
#   --lists-only         run the list program alone
#   --no-churn, --no-lists   leave that program out
#   --readme             put the run's readme-table.md (the medians) into
#                        README.md, between its bench-table markers
#   --churn-FLAG VALUE   --FLAG VALUE for the churn program, e.g.
#                        --churn-size int64:1e6 --churn-updates 1e7
#                        --churn-loop plain,forgotten --churn-report-every 1e6
#                        (--churn-no-reader and --churn-no-verify take no value);
#                        the churn program gets --baseline
#                        bench/results/churn-baseline.txt (the rates of today's
#                        library, its rate targets) unless given another
#   --lists-FLAG VALUE   --FLAG VALUE for the list program, e.g.
#                        --lists-n 1e3,1e4 --lists-budget 0
#   --many-only          run the many-indexes program (bench/many.cpp: 10^5
#                        small indexes, what each costs the process) alone,
#                        to many.txt; it is not part of the other runs.
#                        --many-FLAG VALUE gives it --FLAG VALUE, e.g.
#                        --many-indexes 2e4 --many-type string
# --quick goes to all three. A --quick run writes to bench/results/tmp/quick/
# instead, so that it never replaces the results of a full run; --out DIR
# chooses another place. The log of every run goes to bench/results/tmp/,
# which git ignores.
set -euo pipefail
cd "$(dirname "$0")/.."

harness=1
churn=1
readme=0
lists=1
many=0
hargs=()
cargs=()
largs=()
margs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --churn-only) harness=0; lists=0 ;;
    --lists-only) harness=0; churn=0 ;;
    --many-only) harness=0; churn=0; lists=0; many=1 ;;
    --no-churn) churn=0 ;;
    --readme) readme=1 ;;
    --no-lists) lists=0 ;;
    --churn-no-reader | --churn-no-verify) cargs+=("--${1#--churn-}") ;;
    --churn-* | --lists-* | --many-*)
      if [ $# -lt 2 ]; then echo "bench.sh: $1 needs a value" >&2; exit 2; fi
      case "$1" in
        --churn-*) cargs+=("--${1#--churn-}" "$2") ;;
        --many-*) margs+=("--${1#--many-}" "$2") ;;
        *) largs+=("--${1#--lists-}" "$2") ;;
      esac
      shift ;;
    --quick) hargs+=("$1"); cargs+=("$1"); largs+=("$1") ;;
    *) hargs+=("$1") ;;
  esac
  shift
done
for a in "${hargs[@]}"; do
  if [ "$a" = "--quick" ] && [ "$readme" = 1 ]; then
    echo "bench.sh: --readme takes the table of a full run, not of --quick" >&2
    exit 2
  fi
done

# The peers and the plot are the harness's alone.
targets=()
if [ "$harness" = 1 ]; then
  bash scripts/deps.sh build-essential cmake \
    liblmdb-dev libdb5.3-dev libwiredtiger-dev libsqlite3-dev libjudy-dev libabsl-dev \
    python3-matplotlib
  targets+=(varnak_bench)
else
  bash scripts/deps.sh build-essential cmake
fi
[ "$churn" = 1 ] && targets+=(varnak_churn)
[ "$lists" = 1 ] && targets+=(varnak_lists)
[ "$many" = 1 ] && targets+=(varnak_many)
if [ ${#targets[@]} -eq 0 ]; then echo "bench.sh: nothing to run" >&2; exit 2; fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVARNAK_BUILD_BENCH=ON \
  -DVARNAK_BUILD_TESTS=OFF -DVARNAK_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target "${targets[@]}"

out=bench/results
prev=""
for a in "${hargs[@]}"; do
  [ "$a" = "--quick" ] && out=bench/results/tmp/quick
  [ "$prev" = "--out" ] && out="$a"
  prev="$a"
done
mkdir -p bench/results/tmp "$out"
log="bench/results/tmp/run-$(date +%Y%m%d-%H%M%S).log"
status=0
if [ "$harness" = 1 ]; then
  ./build-bench/bench/varnak_bench --out "$out" "${hargs[@]}" 2>&1 | tee "$log" || status=$?
  # Debian's matplotlib belongs to Debian's python3, whatever python3 is first
  # on the PATH.
  /usr/bin/python3 bench/plot_scaling.py "$out/results.csv" "$out/scaling.png"
fi
if [ "$churn" = 1 ]; then
  baseline=bench/results/churn-baseline.txt
  if [ -f "$baseline" ] && [[ " ${cargs[*]} " != *" --baseline "* ]]; then
    cargs+=(--baseline "$baseline")
  fi
  : >"$out/churn.txt"
  ./build-bench/bench/varnak_churn "${cargs[@]}" 2>&1 | tee -a "$log" "$out/churn.txt" ||
    status=$((status ? status : $?))
fi
if [ "$lists" = 1 ]; then
  : >"$out/lists.txt"
  ./build-bench/bench/varnak_lists "${largs[@]}" 2>&1 | tee -a "$log" "$out/lists.txt" ||
    status=$((status ? status : $?))
fi
if [ "$many" = 1 ]; then
  : >"$out/many.txt"
  ./build-bench/bench/varnak_many "${margs[@]}" 2>&1 | tee -a "$log" "$out/many.txt" ||
    status=$((status ? status : $?))
fi
if [ "$readme" = 1 ] && [ "$harness" = 1 ] && [ "$status" = 0 ]; then
  grep -q '<!-- bench-table:end -->' README.md || { echo "bench.sh: README.md has no bench-table markers" >&2; exit 1; }
  # The lines between the markers are replaced by the run's table.
  awk -v table="$out/readme-table.md" '
    /<!-- bench-table:end -->/ { while ((getline l < table) > 0) print l; skip = 0 }
    !skip { print }
    /<!-- bench-table:begin -->/ { skip = 1 }' README.md > README.md.tmp
  mv README.md.tmp README.md
  echo "README.md: the benchmark table of $out"
fi
[ "$harness" = 1 ] && echo "results: $out/results.md"
[ "$churn" = 1 ] && echo "churn: $out/churn.txt"
[ "$lists" = 1 ] && echo "lists: $out/lists.txt"
[ "$many" = 1 ] && echo "many: $out/many.txt"
echo "log: $log"
exit "$status"
