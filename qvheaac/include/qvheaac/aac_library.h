// What the element and the AAC decoder library exchange. The records stay inside one
// process, so words that carry addresses are pointer wide.
#pragma once

#include <cstdint>

namespace qvheaac {

struct AacDecoderStream;

using AacResourceFn = void* (*)(const char* name);
using AacOpenFn = AacDecoderStream* (*)(AacResourceFn resources, uintptr_t, uintptr_t);
using AacFeedFn = intptr_t (*)(AacDecoderStream* stream, const uint8_t* data, uintptr_t size);
using AacCommandFn = uintptr_t (*)(AacDecoderStream* stream, uintptr_t, uint32_t command,
                                   void* data, uintptr_t size);
using AacFinishFn = void (*)(AacDecoderStream* stream, uintptr_t);
using AacFreeFn = void (*)(AacDecoderStream* stream);

// The library's own state follows these words.
struct AacDecoderStream {
  uintptr_t word0, word1, word2;
  AacFeedFn feed;
  uintptr_t word4;
  AacCommandFn command;
  uintptr_t word6;
  AacFinishFn finish;
  AacFreeFn free_stream;
};

enum : uint32_t {
  kAacCmdDecode = 0x10001,   // {output address, capacity}: writes PCM, returns bytes in size
  kAacCmdStatus = 0x10003,   // bit 0: a header has been found
  kAacCmdGetInfo = 0x10006,  // stores the address of an information record in the slot
  kAacCmdOutput = 0x10202,   // output settings block of 128 bytes
  kAacCmdReset = 0x10FFF,
};

struct AacOutputRequest {
  uint8_t* buffer;
  uint32_t size;  // capacity in, bytes written out
};

// Stream information as read from the first header: sample rate at 80, bits at 84, channels
// at 88. The output record (size 64) carries the decoded output's rate at 4.
struct AacStreamInfoRecord {
  int32_t words[24];
};
struct AacOutputInfoRecord {
  int32_t words[16];
};

// A feed of no bytes tells the library the input has ended: it then gives out what it holds.
}  // namespace qvheaac
