#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Plants each fault of the table below in turn in a copy of the tree, builds
# the test that must catch it, runs that test, and prints whether it did.
# Passes only when every fault is caught in every run.
#
# A fault is the loss of one safety check. Each check's line in src/ carries
# a marker comment, `// safety: NAME` (doc/design.md lists them); the fault
# disables the tagged line in the copy with sed, so the table survives
# refactoring as long as the marker stays on the check:
#   - a line that opens a block, `if (...) {` or `while (...) {`, gets the
#     condition `false`;
#   - any other tagged line, a whole statement, becomes `;`.
# Every marker in src/ must have a fault here and every fault its one
# marker. The copy is built without -Werror (a disabled check can leave a
# variable unused).
#
#   scripts/planted.sh [--runs N] [--only NAME] [--keep]
#     --runs N     runs of the test under each fault, all of which must fail
#                  (default 3)
#     --only NAME  plant only this fault
#     --keep       keep the copy, with each fault's last test log (its path is
#                  printed)
# Each caught fault shows how each run failed: N-failed (N tests failed
# their assertions), signal-S (the test crashed), timeout.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
runs=3
only=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: scripts/planted.sh [--runs N] [--only NAME] [--keep]"; exit 2 ;;
  esac
done

# fault (the marker's NAME)        test program          GoogleTest filter
faults=(
  "get-odd-seq-check               hooks_LockFreeGet_test Writes/HalfDoneWrite.ReadBegunDuringAWriteIsNotTrusted/*"
  "get-final-seq-check             hooks_LockFreeGet_test Writes/HalfDoneWrite.ReadOverlappingAWriteIsNotTrusted/*:Reusing.ARecordReusedUnderAGetMakesItReadAgain:WriterFindingItsKey.*"
  "writes-start-insert             hooks_LockFreeGet_test Writes/HalfDoneWrite.*:WriterFindingItsKey.*"
  "peek-root-bounds                hooks_LockFreeGet_test TornValue.MakesAGetGiveUpAndNeverLeaveTheArena"
  "peek-node-bounds                hooks_LockFreeGet_test TornValue.MakesAGetGiveUpAndNeverLeaveTheArena"
  "peek-small-map                  hooks_LockFreeGet_test TornValue.MakesAGetGiveUpAndNeverLeaveTheArena"
  "peek-leaf-bounds                hooks_LockFreeGet_test TornValue.MakesAGetGiveUpAndNeverLeaveTheArena"
  "peek-key-bounds                 hooks_LockFreeGet_test TornValue.MakesAGetGiveUpAndNeverLeaveTheArena"
  "peek-cell-bounds                hooks_LockFreeGet_test TornValue.MakesAGetGiveUpAndNeverLeaveTheArena"
  "peek-payload-bounds             hooks_LockFreeGet_test TornValue.MakesAGetGiveUpAndNeverLeaveTheArena"
  "peek-entry-bounds               hooks_LockFreeGet_test TornValue.MakesAGetGiveUpAndNeverLeaveTheArena"
  "scan-ring-gen-check             Scan_test              Scan.KeysHookedOrUnhookedJustAheadOfTheScanAreSeenByTheNextCall"
  "scan-packed-gen-check           Scan_test              Scan.ACompactedIndexScansInKeyOrderThroughLaterChanges"
  "scan-packed-end                 Compaction_test        CompactionTest.AScanOnTheLastPackedLeafEnds"
  "scan-leaf-bounds                hooks_LockFreeGet_test TornValue.MakesAGetNextGiveUpAndNeverLeaveTheArena"
  "scan-key-bounds                 hooks_LockFreeGet_test TornValue.MakesAGetNextGiveUpAndNeverLeaveTheArena"
  "limbo-defer-bound               hooks_LockFreeGet_test Reusing.ALimboPastItsBoundWaitsForAGetAboutToSetItsHandle"
  "sweep-defers-for-peeking        hooks_LockFreeGet_test Reusing.ASweepThatNeedNotRunGivesNothingBackUnderAGetAboutToSetItsHandle"
  "waits-for-peeking               hooks_LockFreeGet_test Compacting.WaitsForAGetAboutToSetItsHandle:Growing.WaitsForAGetAboutToSetItsHandle"
  "handle-holds-block              hooks_Handles_test     DroppedIndexHandle.CallsOverlappingTheDropFinishSafely"
  "dropped-check-lock-free-get     hooks_Handles_test     DroppedIndexHandle.AnswersNoIndexToEveryCallAndCloses"
  "dropped-check-get               hooks_Handles_test     DroppedIndexHandle.AnswersNoIndexToEveryCallAndCloses"
  "dropped-check-get-next          hooks_Handles_test     DroppedIndexHandle.AnswersNoIndexToEveryCallAndCloses"
  "dropped-check-insert            hooks_Handles_test     DroppedIndexHandle.AnswersNoIndexToEveryCallAndCloses"
  "dropped-check-delete            hooks_Handles_test     DroppedIndexHandle.AnswersNoIndexToEveryCallAndCloses"
  "txn-in-use-insert               hooks_Handles_test     SharedTransaction.*"
  "txn-in-use-get                  hooks_Handles_test     SharedTransaction.*"
  "txn-in-use-delete               hooks_Handles_test     SharedTransaction.*"
  "txn-in-use-get-next             hooks_Handles_test     SharedTransaction.*"
  "txn-in-use-commit               hooks_Handles_test     SharedTransaction.*"
  "txn-in-use-abort                hooks_Handles_test     SharedTransaction.*"
)

# Every marker has a fault, every fault one marker.
markers="$(grep -rhoE '// safety: [a-z0-9-]+' src | sed 's|// safety: ||' | sort)"
listed="$(for f in "${faults[@]}"; do read -r n _ <<<"$f"; echo "$n"; done | sort)"
if [ "$(echo "$markers" | uniq -d)" != "" ]; then
  echo "markers used more than once:"; echo "$markers" | uniq -d; exit 1
fi
if [ "$markers" != "$listed" ]; then
  echo "markers in src/ and faults in scripts/planted.sh differ:"
  diff <(echo "$markers") <(echo "$listed") || true
  exit 1
fi

tmp="$(mktemp -d)"
if [ "$keep" = 1 ]; then echo "copy: $tmp/tree"; else trap 'rm -rf "$tmp"' EXIT; fi
mkdir "$tmp/tree"
# The tree as git has it, with the work not yet committed.
git ls-files -z --cached --others --exclude-standard |
  tar --null --ignore-failed-read -T - -cf - | tar -xf - -C "$tmp/tree"
cd "$tmp/tree"
sed -i 's/ -Werror)/)/' CMakeLists.txt
jobs="$(nproc)"; [ "$jobs" -gt 4 ] && jobs=4
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVARNAK_BUILD_TESTS=ON >/dev/null
programs="$(for f in "${faults[@]}"; do read -r _ p _ <<<"$f"; echo "$p"; done | sort -u)"

build() {  # program...
  local p
  for p in "$@"; do cmake --build build -j"$jobs" --target "$p" >build.log 2>&1 || return 1; done
}

# The tests pass on the tree as it is: else no failure below means anything.
build $programs || { cat build.log; echo "the unchanged tree does not build"; exit 1; }
for p in $programs; do
  timeout 300 "build/tests/$p" >run.log 2>&1 || { cat run.log; echo "$p fails without a fault"; exit 1; }
done

printf '%-28s %-80s %s\n' "fault" "test" "result"
missed=0
for f in "${faults[@]}"; do
  read -r name program filter <<<"$f"
  [ -n "$only" ] && [ "$only" != "$name" ] && continue
  file="$(grep -rlE "// safety: $name( |\$)" src)"
  cp "$file" "$tmp/original"
  sed -i -E \
    -e "s#^([[:space:]]*)(if|while) \\(.*\\) \\{([[:space:]]*// safety: $name( .*)?)\$#\\1\\2 (false) {\\3#" \
    -e "/\\{[[:space:]]*\\/\\/ safety: $name( .*)?\$/!s#^([[:space:]]*)[^[:space:]].*;([[:space:]]*// safety: $name( .*)?)\$#\\1;\\2#" \
    "$file"
  if cmp -s "$file" "$tmp/original"; then
    result="NOT PLANTED (the sed matched nothing)"
  elif ! build "$program"; then
    result="NOT PLANTED (does not build; build.log)"
    cp build.log "$tmp/build-$name.log"
  else
    failed=0 how=""
    for ((i = 0; i < runs; ++i)); do
      # In a subshell of its own, so that a crash is told in the log.
      rc=0
      (timeout 120 "build/tests/$program" --gtest_filter="$filter"; exit $?) >run.log 2>&1 || rc=$?
      cp run.log "$tmp/run-$name.log"
      [ "$rc" = 0 ] && continue
      failed=$((failed + 1))
      if [ "$rc" = 124 ]; then how+=" timeout"
      elif [ "$rc" -gt 128 ]; then how+=" signal-$((rc - 128))"
      else how+=" $(grep -cE '^\[  FAILED  \] .* \([0-9]+ ms\)$' run.log || true)-failed"; fi
    done
    if [ "$failed" = "$runs" ]; then
      result="caught $failed/$runs:$how"
    else
      result="MISSED, $failed/$runs runs failed:$how"
    fi
  fi
  case "$result" in caught*) ;; *) missed=$((missed + 1)) ;; esac
  printf '%-28s %-80s %s\n' "$name" "$program $filter" "$result"
  cp "$tmp/original" "$file"
done
# Leave the copy's build as the tree is.
build $programs || true

if [ "$missed" -gt 0 ]; then
  echo "$missed planted fault(s) not caught"
  exit 1
fi
echo "every planted fault caught"
