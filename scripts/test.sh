#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the whole test suite three times: a Release build, an
# AddressSanitizer+UndefinedBehaviorSanitizer build and a ThreadSanitizer
# build. After the Release suite it also installs the library into a
# temporary prefix and builds and runs host programs against that installed
# copy (through CMake's find_package and through pkg-config, shared and
# static), builds a host that embeds the sources (add_subdirectory and
# FetchContent) and checks configuring without GoogleTest, runs the README's
# install commands as written, runs the Python binding's tests and checks its
# types with mypy, and installs the Python package offline into a fresh
# virtual environment and runs its README example there. Before anything is
# built it checks that every source, header and script carries the licence's
# SPDX line, and that the README's copies of code agree with the files they
# come from. Fails if any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

# The files of the tree: those git tracks (and new ones it does not ignore),
# or, outside a git checkout, every file but the build directories.
tree_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard
  else
    find . \( -name 'build*' -o -name .git \) -prune -o -type f -printf '%P\0'
  fi
}

# Every source, header and script starts with the SPDX line (below its #!
# line, if it has one).
unlicensed=()
while IFS= read -r -d '' f; do
  [ -f "$f" ] || continue
  case "$f" in
    *.c | *.cpp | *.h | *CMakeLists.txt | *.cmake | *.cmake.in | *.sh | *.py | *.pc.in) ;;
    *) [ "$(head -c2 "$f")" = '#!' ] || continue ;;
  esac
  top="$(head -n1 "$f")"
  [[ "$top" == '#!'* ]] && top="$(sed -n 2p "$f")"
  [[ "$top" == *'SPDX-License-Identifier: MIT'* ]] || unlicensed+=("$f")
done < <(tree_files)
if [ "${#unlicensed[@]}" -gt 0 ]; then
  echo "no 'SPDX-License-Identifier: MIT' line at the top of:"
  printf '  %s\n' "${unlicensed[@]}"
  exit 1
fi

bash scripts/deps.sh build-essential cmake libgtest-dev googletest pkg-config python3 \
  python3-venv python3-setuptools python3-wheel python3-mypy
jobs="$(nproc)"

run_suite() {  # dir, extra cmake args...
  local dir="$1"; shift
  echo "=== $dir ==="
  cmake -S . -B "$dir" -DVARNAK_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900)
}

# The README's usage examples and its range scan are copies of the marked
# parts of examples/phonebook.c, examples/cpp_tour.cpp and
# examples/range_scan.c, which the build compiles and the suite runs; the
# lines of its CMake examples are lines of the CMake consumers built below.
python3 - <<'EOF'
import re, sys
readme = open("README.md").read()
for path, mark in (("examples/phonebook.c", "readme"), ("examples/range_scan.c", "readme-scan")):
    m = re.search(r"/\* \[%s\] \*/\n(.*?)[ ]*/\* \[/%s\] \*/" % (mark, mark), open(path).read(), re.S)
    if not m or m.group(1) not in readme:
        sys.exit("README.md: a copy differs from the [%s] part of %s" % (mark, path))
m = re.search(r"// \[readme\]\n(.*?)// \[/readme\]", open("examples/cpp_tour.cpp").read(), re.S)
if not m or "```cpp\n" + m.group(1) + "```" not in readme:
    sys.exit("README.md: the C++ example differs from the [readme] part of examples/cpp_tour.cpp")
# Each [cmake] mark names the consumer whose lines its block holds (compared
# without their indentation).
blocks = re.findall(r"<!-- \[cmake\][^\n]*?(tests/consumers/\S+/CMakeLists\.txt)[^\n]*-->\n"
                    r"```cmake\n(.*?)```", readme, re.S)
if len(blocks) < 2 or len(set(path for path, _ in blocks)) < 2:
    sys.exit("README.md: no [cmake] example of find_package and of an embedded build")
for path, block in blocks:
    consumer = [l.strip() for l in open(path).read().splitlines()]
    missing = [l for l in block.splitlines() if l.strip() and l.strip() not in consumer]
    if missing:
        sys.exit("README.md: [cmake] lines not in %s: %r" % (path, missing))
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
  "$prefix-cmake/myhost"

  pcdir="$(dirname "$(find "$prefix" -name varnak.pc)")"
  local pc=(env PKG_CONFIG_PATH="$pcdir" pkg-config)
  [ "$static" = 1 ] && pc+=(--static)
  # shellcheck disable=SC2046  # the flags are meant to split
  cc -std=c99 -pedantic -Wall -Wextra -Werror tests/consumers/pkgconfig/consumer.c \
    $("${pc[@]}" --cflags --libs varnak) -DVARNAK_PC_VERSION="\"$("${pc[@]}" --modversion varnak)\"" \
    -Wl,-rpath,"$("${pc[@]}" --variable=libdir varnak)" -o "$prefix-pc-consumer"
  "$prefix-pc-consumer"

  for program in "$prefix-cmake/myhost" "$prefix-pc-consumer"; do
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
for header in varnak.h varnak.hpp; do
  [ -f "$prefix/include/$header" ] || { echo "$header not installed"; exit 1; }
done
# The library needs no C++ runtime (it is linked by the C driver, so a use of
# one fails its link; this catches a link that brings one in anyway).
if readelf -d "$lib" | grep NEEDED | grep -E 'lib(std|supc)\+\+|libc\+\+|libgcc_s'; then
  echo "installed library: depends on a C++ runtime"; exit 1
fi
run_consumers "$prefix" 0

# The static option: only the library itself is built.
cmake -S . -B "$tmp/build-static" -DCMAKE_BUILD_TYPE=Release -DVARNAK_BUILD_STATIC=ON \
  -DVARNAK_BUILD_TESTS=OFF -DVARNAK_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$tmp/build-static" -j"$jobs" >/dev/null
cmake --install "$tmp/build-static" --prefix "$tmp/static" >/dev/null
run_consumers "$tmp/static" 1

# The library embedded in a host's build, from a copy of the sources
# (add_subdirectory) and from a source archive (FetchContent): only the
# library is built, and nothing looks for GoogleTest (find_package would fail).
echo "=== embedded: add_subdirectory and FetchContent ==="
embed() {  # name, extra cmake args...
  local dir="$tmp/embed-$1"; shift
  cmake -S "$dir" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON "$@" >"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
  cmake --build "$dir/build" -j"$jobs" >"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
  "$dir/build/myhost"
}
for kind in subdirectory fetchcontent; do cp -r tests/consumers/subproject "$tmp/embed-$kind"; done
mkdir "$tmp/embed-subdirectory/libvarnak"
tree_files | tar --null --ignore-failed-read -T - -cf - | tar -xf - -C "$tmp/embed-subdirectory/libvarnak"
tree_files | tar --null --ignore-failed-read -T - --transform 's,^,libvarnak/,' -czf "$tmp/varnak-src.tar.gz"
embed subdirectory
embed fetchcontent -DVARNAK_ARCHIVE="$tmp/varnak-src.tar.gz"
# At the top level without GoogleTest: the tests are left out, with a word on
# how to build them, unless they are asked for.
cmake -S . -B "$tmp/no-gtest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$tmp/no-gtest.log" 2>&1 ||
  { cat "$tmp/no-gtest.log"; echo "configuring without GoogleTest failed"; exit 1; }
grep -q 'configure again with -DVARNAK_BUILD_TESTS=ON' "$tmp/no-gtest.log" ||
  { cat "$tmp/no-gtest.log"; echo "configuring without GoogleTest did not say how to get tests"; exit 1; }
if cmake -S . -B "$tmp/no-gtest-asked" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
     -DVARNAK_BUILD_TESTS=ON >/dev/null 2>&1; then
  echo "tests asked for without GoogleTest: the configure should have failed"; exit 1
fi

# The README's install commands, as written, in a copy of the tree as a
# fresh clone has it, with HOME (their prefix) in the temporary directory.
echo "=== the README's install commands ==="
mkdir -p "$tmp/readme-tree" "$tmp/readme-home"
tree_files | tar --null --ignore-failed-read -T - -cf - | tar -xf - -C "$tmp/readme-tree"
python3 - "$tmp/readme-blocks" <<'EOF'
import os, re, sys
blocks = re.findall(r"<!-- \[run\][^\n]*-->\n```sh\n(.*?)```", open("README.md").read(), re.S)
if not blocks:
    sys.exit("README.md: no block marked [run]")
os.makedirs(sys.argv[1])
for i, block in enumerate(blocks):
    open(os.path.join(sys.argv[1], "%d.sh" % i), "w").write(block)
EOF
for block in "$tmp"/readme-blocks/*.sh; do
  (cd "$tmp/readme-tree" && env -u PKG_CONFIG_PATH HOME="$tmp/readme-home" \
     bash -euo pipefail "$block" >"$block.log" 2>&1) ||
    { cat "$block.log"; echo "README.md: this block failed:"; cat "$block"; exit 1; }
done

echo "=== python binding ==="
(cd python && VARNAK_LIBRARY="$root/build-test/libvarnak.so" python3 -m unittest discover)
# The types: mypy --strict on the package and on plain str code, and the
# mistakes it must catch (Debian's mypy, for Debian's interpreter).
(cd python && /usr/bin/python3 tests/typecheck.py)

# Runs the Python example of python/README.md (and of README.md, which must
# then be the same) with the given interpreter, outside the source tree and
# with the given VAR=value settings only, and compares what it prints with the
# comments of its print lines.
check_python_example() {  # interpreter, VAR=value...
  python3 - "$@" <<'EOF'
import os, re, subprocess, sys, tempfile
def example(path):
    m = re.search(r"<!-- python example -->\n```python\n(.*?)```", open(path).read(), re.S)
    return m and m.group(1)
code = example("python/README.md")
if not code:
    sys.exit("python/README.md: no marked Python example")
if example("README.md") not in (None, code):
    sys.exit("README.md: its Python example differs from the one of python/README.md")
want = [l.split("#", 1)[1].strip() for l in code.splitlines() if l.strip().startswith("print(")]
env = {k: v for k, v in os.environ.items()
       if k not in ("VARNAK_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
env.update(s.split("=", 1) for s in sys.argv[2:])
with tempfile.TemporaryDirectory() as d:
    done = subprocess.run([sys.argv[1], "-c", code], cwd=d, env=env, capture_output=True,
                          text=True, timeout=60)
if done.returncode != 0 or done.stdout.splitlines() != want:
    sys.exit("the README's Python example printed:\n%s%s\nnot:\n%s"
             % (done.stdout, done.stderr, "\n".join(want)))
EOF
}

echo "=== python package, installed offline into a fresh venv ==="
# Debian's interpreter, with the setuptools and wheel of the Debian packages
# above (seen through --system-site-packages): what a fresh Debian 12 has.
# Another python3 earlier on PATH (pyenv, say) may lack wheel.
venv="$tmp/venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
export PIP_DISABLE_PIP_VERSION_CHECK=1
"$venv/bin/pip" install -q --no-build-isolation ./python
check_python_example "$venv/bin/python" VARNAK_LIBRARY="$root/build-test/libvarnak.so.1"
# The library carried inside the package, installed with `pip install .` from
# a copy of python/: found next to the package, with nothing set.
cp -r python "$tmp/python"
rm -rf "$tmp/python/build" "$tmp/python"/*.egg-info
cp build-test/libvarnak.so.1 "$tmp/python/varnak/"
(cd "$tmp/python" && "$venv/bin/pip" install -q --no-build-isolation .)
check_python_example "$venv/bin/python"
(cd "$tmp" && env -u VARNAK_LIBRARY -u LD_LIBRARY_PATH -u PYTHONPATH "$venv/bin/python" -c '
import importlib.metadata, os, sys, varnak
where = os.path.dirname(varnak.__file__)
if not where.startswith(sys.prefix) or varnak.library_path != os.path.join(where, "libvarnak.so.1"):
    sys.exit("installed package at %s loaded %s" % (where, varnak.library_path))
if importlib.metadata.version("varnak") != varnak.__version__:
    sys.exit("package metadata says %s, varnak.__version__ %s"
             % (importlib.metadata.version("varnak"), varnak.__version__))')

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
