// A stand-in authoring module for the builder's tests: it keeps what the builder hands it
// (records, header, repeat mode, folder, the bytes supplied) where the test can read it, and
// ends its build with the result the test asks for.
#pragma once

#include <cstdint>

#include "qvmpeg/orvex_abi.h"

struct OrvexProbeState {
  qvmpeg::OrvexVideoRecord video;
  qvmpeg::OrvexAudioRecord audio;
  uint32_t header_size = 0, header_kind = 0;
  int64_t trailer = 0;
  uint32_t repeat_mode = 0xFFFFFFFF;
  uint64_t video_bytes = 0, audio_bytes = 0;
  char calls[16] = {};  // one letter per export called: I S R B T
  int call_count = 0;
  char folder[1024] = {};
  uint32_t build_result = 0;    // set by the test
  uint8_t progress_answer = 0;  // what the builder's progress callback answered
};

extern "C" OrvexProbeState* OrvexProbe_State();
