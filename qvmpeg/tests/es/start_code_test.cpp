#include "qvmpeg/start_code.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

size_t Plain(const uint8_t* p, size_t n) {
  for (size_t i = 0; i + 2 < n; ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
  return n;
}

// Random bytes rich in 00 and 01 (so near misses such as 00 01, 01 00 01 and 00 00 00 01 are
// common), with whole prefixes planted here and there; every start and length up to the
// buffer's end is compared with a plain byte-by-byte search.
TEST(StartCodePrefix, FindsTheFirstPrefixAsAPlainSearchDoes) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> bytes(96 + rng() % 64);
    for (auto& b : bytes) {
      const unsigned r = rng() % 8;
      b = r < 3 ? 0 : r < 5 ? 1 : static_cast<uint8_t>(rng());
    }
    // Fewer hits in some rounds, so the long runs without a prefix are tried too.
    if (round % 2)
      for (size_t i = 2; i < bytes.size(); ++i)
        if (bytes[i] == 1 && bytes[i - 1] == 0 && bytes[i - 2] == 0) bytes[i] = 2;
    if (round % 4 == 1) {
      const size_t at = rng() % (bytes.size() - 2);
      bytes[at] = 0, bytes[at + 1] = 0, bytes[at + 2] = 1;
    }
    for (size_t from = 0; from < bytes.size(); ++from)
      for (size_t n = 0; from + n <= bytes.size(); ++n)
        ASSERT_EQ(qvmpeg::FindStartCodePrefix(bytes.data() + from, n),
                  Plain(bytes.data() + from, n))
            << "from " << from << " length " << n;
  }
}

}  // namespace
