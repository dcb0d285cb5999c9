// SPDX-License-Identifier: MIT
// varnak_fuzz.cpp - libFuzzer target: every input is a sequence of calls,
// decoded by the differential engine (tests/model/DiffEngine.h) and run
// against the library and the reference model side by side. The first
// difference in a result code, payload, key or in the state behind them
// prints the calls that led to it and aborts, so libFuzzer keeps the input.
//
// VARNAK_DIFF_FAULT=<n> (1..5) plants fault n in the model, to see the
// fuzzer find a wrong rule: 1 duplicate by equality, 2 first cell stamped,
// 3 place kept after IX_END, 4 undo keeps the creator, 5 deleteRecord
// registers only when it removes.
#include <stdio.h>
#include <stdlib.h>

#include "model/DiffEngine.h"

namespace {
varnak_diff::Options options;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  options.audit = true;
  if (const char *f = getenv("VARNAK_DIFF_FAULT")) {
    switch (atoi(f)) {
      case 1: options.faults.exactDuplicate = true; break;
      case 2: options.faults.stampFirstCell = true; break;
      case 3: options.faults.keepPlaceAfterEnd = true; break;
      case 4: options.faults.relinkAtTail = true; break;
      case 5: options.faults.deleteRegistersOnlyOnRemoval = true; break;
      default: break;
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  varnak_diff::BufferSource source(data, size);
  varnak_diff::Result result = varnak_diff::runDifferential(source, options);
  if (!result.mismatch) return 0;
  // Run the input once more with a trace of the calls for the report.
  varnak_diff::Options traced = options;
  traced.trace = true;
  varnak_diff::BufferSource again(data, size);
  varnak_diff::Result replay = varnak_diff::runDifferential(again, traced);
  fprintf(stderr, "\n==== library and model differ ====\n%s",
          varnak_diff::describeResult(replay.mismatch ? replay : result).c_str());
  abort();
}
