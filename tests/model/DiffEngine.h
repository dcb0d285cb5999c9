// SPDX-License-Identifier: MIT
// DiffEngine.h - runs one sequence of calls against libvarnak and against
// the reference model (VarnakModel.h) side by side, and stops at the first
// difference.
//
// A sequence is decoded from bytes: the libFuzzer target hands its input,
// the seeded runner of the test suite a pseudo-random stream. The first byte
// chooses where the number sequence starts (at 1, or a few draws before it
// wraps); every further operation takes a selector byte and a few argument
// bytes. Small alphabets of keys (colliding nibbles, shared prefixes, the
// extremes of each integer type, 127-character strings) and payloads (one a
// prefix of another) make duplicates, prefix matches and trie splits
// frequent. The engine works on seven indexes (two of each key type and one
// of a key type that is none of the three), six handles and four
// transactions, and mixes in create, drop, openIndex, closeIndex and refused
// calls (NULL arguments, names, keys and payloads over their limits).
//
// After every operation the engine compares result codes, returned payloads
// and keys, records that must stay untouched, and transaction numbers. With
// Options::audit it also compares the state behind the calls: every key's
// list with its creators and read stamps, which insertion each listed cell
// names, the registered transactions of the touched index, the handle's
// current key and scan state, and one draw of the number sequence.
//
// Single-threaded only: it sets the process-wide number sequence, reads
// library internals without locks held by anyone else, and uses index names
// of its own (prefix "h5d").
#ifndef VARNAK_TESTS_DIFF_ENGINE_H
#define VARNAK_TESTS_DIFF_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "model/VarnakModel.h"

namespace varnak_diff {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual bool exhausted() const = 0;
  // The next byte; 0 once the source is exhausted.
  virtual uint8_t take() = 0;
};

// The bytes of a fuzz input.
class BufferSource : public ByteSource {
 public:
  BufferSource(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool exhausted() const override { return pos_ >= size_; }
  uint8_t take() override { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// An endless pseudo-random stream; the same seed gives the same stream.
class RandomSource : public ByteSource {
 public:
  explicit RandomSource(uint64_t seed) : rng_(seed) {}
  bool exhausted() const override { return false; }
  uint8_t take() override { return static_cast<uint8_t>(rng_() >> 56); }

 private:
  std::mt19937_64 rng_;
};

struct Options {
  uint64_t maxOps = UINT64_MAX;  // stop after this many operations
  bool audit = true;             // also compare the state behind the calls
  bool trace = false;            // keep a readable line per operation
  bool resetSequence = true;     // set the number sequence from the first byte
  varnak_model::Faults faults;   // planted in the model
};

struct Result {
  bool mismatch = false;
  uint64_t ops = 0;       // operations run (the differing one included)
  uint64_t failedOp = 0;  // 0-based index of the differing operation
  std::string what;       // what differed
  std::vector<std::string> trace;
  varnak_model::Stats stats;  // the subtle cases the run reached
};

// Runs operations until the source is exhausted, maxOps is reached or the
// two sides differ. Every index, handle and transaction the run made is
// released again before it returns (after a difference, as far as that is
// safe).
Result runDifferential(ByteSource &source, const Options &options);

// The result as text: counts, the difference and, with a trace, the
// operations that led to it.
std::string describeResult(const Result &result);

}  // namespace varnak_diff

#endif  // VARNAK_TESTS_DIFF_ENGINE_H
