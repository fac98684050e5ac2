// The command words of the outproc channel and the rules both ends keep about them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvgridenc::detail {

enum OutprocCommand : int64_t {
  START_SEGMENT = 1,
  END_SEGMENT = 2,
  ENCODE_PARAM = 3,
  SOURCE_INFO = 4,
  EXTRA_DATA = 5,
  SOURCE_TYPE = 6,
  SOURCE_UNIT = 7,
  END_UNIT = 8,
  RESULT_UNIT = 9,
  ACK_RESULT_UNIT = 10,
  DLL_LOCATION = 11,
  QUIT = 12,
  // A unit in ring slot n, generation g of that slot: the word is SourceSlotWord(n, g). The
  // answer is the mask of slots the worker has let go of since its last answer.
  SOURCE_SLOT = 13,
  // Waits until the worker lets go of a slot; answered with that mask, or kRingStarved.
  WAIT_SLOT = 14,
  // The next encoded units, written into the worker's result section: answered with
  // ResultCopyWord(generation, size), 0 when no further result follows, negative on failure.
  // The section's first `size` bytes hold one or more results in order, each as its length
  // (kResultLengthBytes, this machine's order) and its bytes: the first result, and every one
  // after it that was coded already and fits. The controller copies them out before its next
  // command.
  RESULT_COPY = 15,
};

constexpr size_t kResultLengthBytes = 4;

// The result section's generation (made afresh, larger, for a result that does not fit; never
// 0) and the result's size in bytes.
constexpr int64_t ResultCopyWord(uint32_t generation, uint32_t size) {
  return int64_t(uint64_t(generation & 0x7FFFFFFF) << 32 | size);
}
constexpr uint32_t GenerationOfResult(int64_t word) {
  return uint32_t(uint64_t(word) >> 32);
}
constexpr uint32_t SizeOfResult(int64_t word) {
  return uint32_t(uint64_t(word));
}

// A worker's ring of picture sections: mapped once by each side, reused for every unit. The
// answers of SOURCE_SLOT and WAIT_SLOT carry one bit per slot, so a ring never grows past 62.
constexpr int kMostRingSlots = 62;
// The answer to WAIT_SLOT when no slot came back and the encode waits for a unit: everything
// handed over is held (by filters that keep pictures), so only a further slot lets it go on.
constexpr int64_t kRingStarved = int64_t(1) << 62;

constexpr int64_t SourceSlotWord(uint32_t slot, uint64_t generation) {
  return int64_t(SOURCE_SLOT | uint64_t(slot & 0xFF) << 8 | (generation & 0xFFFFFFFFFFull) << 16);
}
constexpr bool IsSourceSlotWord(int64_t word) {
  return word > 0 && (word & 0xFF) == SOURCE_SLOT;
}
constexpr uint32_t SlotOfWord(int64_t word) {
  return uint32_t(uint64_t(word) >> 8 & 0xFF);
}
constexpr uint64_t GenerationOfWord(int64_t word) {
  return uint64_t(word) >> 16;
}

// The reply to RESULT_UNIT that says no further result follows.
constexpr int64_t kNoMoreResults = END_UNIT;

// Whether a RESULT_UNIT reply names a result unit rather than the end of the results.
constexpr bool IsResultId(int64_t reply) {
  return reply != kNoMoreResults;
}

// The worker's result ids: never the end-of-results reply, never zero or negative.
class ResultIdCounter {
 public:
  int64_t Next() {
    int64_t id = next_ == kNoMoreResults ? kNoMoreResults + 1 : next_;
    next_ = id == INT64_MAX ? 1 : id + 1;
    return id;
  }

 private:
  int64_t next_ = 1;
};

}  // namespace qvgridenc::detail
