#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer target (clang, ASan+UBSan) and runs it against the
# reference model for a number of seconds (default 60). The corpus grows in
# build-fuzz/corpus and is reused by later runs; an input on which library
# and model differ is written to build-fuzz/artifacts/ and its calls are
# printed. Workers started with -jobs log to build-fuzz/fuzz-N.log.
# Usage: scripts/fuzz.sh [seconds] [libFuzzer flags...]
#   e.g. scripts/fuzz.sh 3600 -jobs=4 -workers=4
#   replay an artifact: build-fuzz/tests/fuzz/varnak_fuzz build-fuzz/artifacts/crash-...
# Environment: FUZZ_BUILD_DIR (default build-fuzz), JOBS (build jobs).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
[ $# -gt 0 ] && shift
dir="${FUZZ_BUILD_DIR:-build-fuzz}"
command -v clang++ >/dev/null 2>&1 || bash scripts/deps.sh clang
bash scripts/deps.sh cmake libclang-rt-dev
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVARNAK_BUILD_FUZZ=ON -DVARNAK_BUILD_TESTS=OFF -DVARNAK_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$dir" -j"${JOBS:-$(nproc)}" --target varnak_fuzz
# From the build directory, so that the per-worker logs of -jobs (fuzz-N.log)
# land there too.
cd "$dir"
mkdir -p corpus artifacts
# Long random inputs are long random call sequences: a start that reaches
# deep states at once, before coverage guides the fuzzer.
if [ -z "$(ls -A corpus)" ]; then
  for i in $(seq 1 32); do head -c 4096 /dev/urandom > "corpus/random-$i"; done
fi
ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}" \
  tests/fuzz/varnak_fuzz -max_total_time="$seconds" -max_len=4096 \
  -artifact_prefix=artifacts/ -print_final_stats=1 "$@" corpus
