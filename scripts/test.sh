#!/usr/bin/env bash
# Builds and runs the whole test suite three times: a Release build, an
# AddressSanitizer+UndefinedBehaviorSanitizer build and a ThreadSanitizer
# build. Fails if any build or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build-essential cmake clang libgtest-dev googletest
jobs="$(nproc)"

run_suite() {  # dir, extra cmake args...
  local dir="$1"; shift
  echo "=== $dir ==="
  cmake -S . -B "$dir" -DVARNAK_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900)
}

run_suite build-test -DCMAKE_BUILD_TYPE=Release
# abort_on_error makes a sanitizer report fail the test that produced it.
ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNAK_SANITIZE=address
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNAK_SANITIZE=thread
echo "all test builds passed"
