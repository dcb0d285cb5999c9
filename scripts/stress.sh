#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the concurrency stress program (Release, in build-stress) and runs it.
#
#   scripts/stress.sh [seconds] [threads] [seed]
#
# The same settings may come from the environment: STRESS_SECONDS (default
# 60), STRESS_THREADS (default 8), STRESS_SEED (default: chosen by the
# program and printed, so that a failing run can be repeated). Arguments win
# over the environment. STRESS_SANITIZE=thread or =address builds with that
# sanitizer instead, in build-stress-<sanitizer>.
# Exits with the program's status: 0 when no check failed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${STRESS_SECONDS:-60}}"
threads="${2:-${STRESS_THREADS:-8}}"
seed="${3:-${STRESS_SEED:-}}"
sanitize="${STRESS_SANITIZE:-}"

bash scripts/deps.sh build-essential cmake libgtest-dev googletest
dir=build-stress
type=Release
if [ -n "$sanitize" ]; then
  dir="build-stress-$sanitize"
  type=RelWithDebInfo
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DVARNAK_BUILD_TESTS=ON \
  -DVARNAK_BUILD_EXAMPLES=OFF -DVARNAK_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target varnak_stress

args=(--seconds "$seconds" --threads "$threads")
[ -n "$seed" ] && args+=(--seed "$seed")
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
exec "./$dir/tests/varnak_stress" "${args[@]}"
