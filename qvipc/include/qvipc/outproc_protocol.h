// The command words of the outproc channel and the rules both ends keep about them.
#pragma once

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
};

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
