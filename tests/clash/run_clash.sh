#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The clash table: for every function the shared library exports beyond the
# calls declared in varnak.h (its internal operations, listed from the
# library itself, so that the table follows every rename), builds
# clash_host.c as a host that defines a function of that name, runs it, and
# fails naming each host the library did not survive.
#
# Usage: run_clash.sh <libvarnak.so> <varnak.h> <work dir> <cc> [compiler and linker flags...]
set -euo pipefail
lib="$1" header="$2" work="$3"
shift 3
here="$(cd "$(dirname "$0")" && pwd)"
libdir="$(cd "$(dirname "$lib")" && pwd)"
mkdir -p "$work"

# The public calls: every function varnak.h declares.
public="$(sed -n 's/^[a-z][a-z0-9_ ]* \**\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header")"
# Functions only (T): the one exported data object, _KEY_LEN, is constant and
# its name is reserved to the implementation.
mapfile -t names < <(nm -D --defined-only "$lib" | awk '$2 == "T" { print $3 }' |
                     grep -vxF -f <(printf '%s\n' "$public") | sort)
if [ "${#names[@]}" -lt 10 ] || [ "$(wc -l <<<"$public")" -lt 11 ]; then
  echo "run_clash.sh: found ${#names[@]} internal names and $(wc -l <<<"$public") public calls;" \
       "the library or the header is not what this script expects"
  exit 1
fi

# The binding itself: no relocation of the library names one of its own
# functions, so no call of the library goes through the PLT to them.
mapfile -t relocated < <(readelf -rW "$lib" | awk '/_JUMP_SLOT|_GLOB_DAT/ { print $5 }' |
                         grep -xF -f <(printf '%s\n' "${names[@]}") || true)
if [ "${#relocated[@]}" -gt 0 ]; then
  echo "run_clash.sh: the library's calls to these of its functions go through the PLT:"
  printf '  %s\n' "${relocated[@]}"
  exit 1
fi

build_and_run() {  # name, then the compiler and its flags
  local name="$1"; shift
  local out="$work/$name" rc=0
  "$@" -std=c99 -Wall -Wextra -Werror -I"$(dirname "$header")" -DCLASH_SYMBOL="\"$name\"" \
    "$here/clash_host.c" "$lib" -Wl,-rpath,"$libdir" -o "$out" >"$out.log" 2>&1 || return 1
  # A host taken over may as well loop for ever; each runs in milliseconds.
  timeout 30 "$out" >>"$out.log" 2>&1 || rc=$?
  [ "$rc" -eq 124 ] && echo "(did not end within 30 s)" >>"$out.log"
  [ "$rc" -eq 0 ] || { echo "(exit status $rc)" >>"$out.log"; return 1; }
}
failed=()
jobs="$(nproc)"
# Each host runs alone in its process; the table runs $jobs at a time.
for ((i = 0; i < ${#names[@]}; i += jobs)); do
  pids=()
  for name in "${names[@]:i:jobs}"; do
    build_and_run "$name" "$@" &
    pids+=("$!:$name")
  done
  for entry in "${pids[@]}"; do
    wait "${entry%%:*}" || failed+=("${entry#*:}")
  done
done

for name in "${failed[@]}"; do
  echo "=== host defining $name ==="
  cat "$work/$name.log"
done
echo "clash table: ${#names[@]} internal names, ${#failed[@]} hosts failed"
[ "${#failed[@]}" -eq 0 ]
