#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the whole test suite three times: a Release build, an
# AddressSanitizer+UndefinedBehaviorSanitizer build and a ThreadSanitizer
# build. After the Release suite it also installs the library into a
# temporary prefix and builds and runs host programs against that installed
# copy (through CMake's find_package and through pkg-config, shared and
# static), and runs the Python binding's tests. Fails if any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
bash scripts/deps.sh build-essential cmake libgtest-dev googletest pkg-config python3
jobs="$(nproc)"

run_suite() {  # dir, extra cmake args...
  local dir="$1"; shift
  echo "=== $dir ==="
  cmake -S . -B "$dir" -DVARNAK_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900)
}

# The README's usage example is a copy of the marked part of
# examples/phonebook.c, which the build compiles and the suite runs.
python3 - <<'EOF'
import re, sys
src = open("examples/phonebook.c").read()
m = re.search(r"/\* \[readme\] \*/\n(.*?)/\* \[/readme\] \*/", src, re.S)
if not m or m.group(1) not in open("README.md").read():
    sys.exit("README.md: the usage example differs from the [readme] part of examples/phonebook.c")
EOF

run_suite build-test -DCMAKE_BUILD_TYPE=Release -DVARNAK_BUILD_STATIC=OFF

# ---- the installed copy, used as hosts use it -------------------------------
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Where the loader resolves libvarnak for a program; it must be the copy under
# the given prefix (or none at all, for a static link).
varnak_resolved() {  # program
  ldd "$1" | awk '/libvarnak/ { print $3 }' | xargs -r realpath
}

# Builds and runs both consumers against the install under $1.
run_consumers() {  # prefix, static (0 or 1)
  local prefix="$1" static="$2" pcdir resolved
  cmake -S tests/consumers/cmake -B "$prefix-cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$prefix-cmake" >/dev/null
  "$prefix-cmake/cmake_consumer"

  pcdir="$(dirname "$(find "$prefix" -name varnak.pc)")"
  local pc=(env PKG_CONFIG_PATH="$pcdir" pkg-config)
  [ "$static" = 1 ] && pc+=(--static)
  # shellcheck disable=SC2046  # the flags are meant to split
  cc -std=c99 -pedantic -Wall -Wextra -Werror tests/consumers/pkgconfig/consumer.c \
    $("${pc[@]}" --cflags --libs varnak) -DVARNAK_PC_VERSION="\"$("${pc[@]}" --modversion varnak)\"" \
    -Wl,-rpath,"$("${pc[@]}" --variable=libdir varnak)" -o "$prefix-pc-consumer"
  "$prefix-pc-consumer"

  for program in "$prefix-cmake/cmake_consumer" "$prefix-pc-consumer"; do
    resolved="$(varnak_resolved "$program")"
    if [ "$static" = 1 ] && [ -n "$resolved" ]; then
      echo "$program: linked statically, yet loads $resolved"; exit 1
    elif [ "$static" = 0 ] && [[ "$resolved" != "$(realpath "$prefix")"/* ]]; then
      echo "$program: loads '$resolved', not the installed copy"; exit 1
    fi
  done
}

echo "=== install and consumers ==="
prefix="$tmp/shared"
cmake --install build-test --prefix "$prefix" >/dev/null
lib="$(find "$prefix" -name 'libvarnak.so.1.*' -type f)"
soname="$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
if [ "$soname" != libvarnak.so.1 ] ||
   [ "$(readlink "$(dirname "$lib")/libvarnak.so.1")" != "$(basename "$lib")" ] ||
   [ "$(readlink "$(dirname "$lib")/libvarnak.so")" != libvarnak.so.1 ]; then
  echo "installed library: SONAME '$soname' or its links are wrong"; exit 1
fi
[ -f "$prefix/include/varnak.h" ] || { echo "varnak.h not installed"; exit 1; }
run_consumers "$prefix" 0

# The static option: only the library itself is built.
cmake -S . -B "$tmp/build-static" -DCMAKE_BUILD_TYPE=Release -DVARNAK_BUILD_STATIC=ON \
  -DVARNAK_BUILD_TESTS=OFF -DVARNAK_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$tmp/build-static" -j"$jobs" >/dev/null
cmake --install "$tmp/build-static" --prefix "$tmp/static" >/dev/null
run_consumers "$tmp/static" 1

echo "=== python binding ==="
(cd python && VARNAK_LIBRARY="$root/build-test/libvarnak.so" python3 -m unittest discover)

# The sanitizer builds use -O1 with line tables: they compile in about half
# the time of -O2, and reports still name files and lines.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1"
           -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1")
# abort_on_error makes a sanitizer report fail the test that produced it.
ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite build-asan "${sanitized[@]}" -DVARNAK_SANITIZE=address
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan "${sanitized[@]}" -DVARNAK_SANITIZE=thread
echo "all test builds passed"
