// Media types and the wave format records the audio filters exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dshow/com.h"

namespace dshow {

extern const GUID MEDIATYPE_Audio;
extern const GUID MEDIATYPE_MPEG2_PES;
extern const GUID MEDIASUBTYPE_DOLBY_AC3;
extern const GUID MEDIASUBTYPE_PCM;
extern const GUID FORMAT_WaveFormatEx;
extern const GUID FORMAT_None;
extern const GUID KSDATAFORMAT_SUBTYPE_PCM;

constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// Byte layout as stored in format blocks: 18 bytes, then the extensible tail.
#pragma pack(push, 1)
struct WAVEFORMATEX {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
};
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    uint16_t wValidBitsPerSample;
    uint16_t wSamplesPerBlock;
  } Samples;
  uint32_t dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask) == 20);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24);

// A media type with its own copy of the format block.
struct MediaType {
  GUID majortype;
  GUID subtype;
  bool bFixedSizeSamples = false;
  uint32_t lSampleSize = 0;
  GUID formattype;
  std::vector<uint8_t> format;

  bool MatchesPair(const GUID& major, const GUID& sub) const {
    return majortype == major && subtype == sub;
  }
};

// A major/subtype pair a registered pin declares.
struct TypePair {
  GUID major;
  GUID sub;
  friend bool operator==(const TypePair&, const TypePair&) = default;
};

}  // namespace dshow
