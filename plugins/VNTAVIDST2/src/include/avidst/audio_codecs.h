// The audio encoders of the AVI target over libavcodec: the ACM drivers the target lists (with
// their format tags and formats), the DirectShow audio encoders it offers, and the transform
// filter that encodes 16-bit PCM into any of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "avidst/interfaces.h"

namespace avidst {

// WAVE format tags of the encoded sound.
constexpr uint16_t kTagPcm = 0x0001;
constexpr uint16_t kTagMsAdpcm = 0x0002;
constexpr uint16_t kTagALaw = 0x0006;
constexpr uint16_t kTagMuLaw = 0x0007;
constexpr uint16_t kTagImaAdpcm = 0x0011;
constexpr uint16_t kTagGsm610 = 0x0031;
constexpr uint16_t kTagMpegLayer2 = 0x0050;
constexpr uint16_t kTagMp3 = 0x0055;
constexpr uint16_t kTagAc3 = 0x2000;

// The libavcodec encoder of a tag; empty for tags we cannot encode.
std::string EncoderNameOfTag(uint16_t tag);

struct AcmFormatTag {
  uint16_t tag;
  std::string name;
};
struct AcmFormat {
  uint16_t tag;
  uint32_t rate;
  uint16_t channels;
  uint16_t bits;  // bits per encoded sample as the format reports it (0: not defined)
  std::string name;
};
struct AcmDriver {
  uint32_t id;  // the driver identifier handed to the ACM-wrapper filter
  std::string short_name;
  std::string long_name;
  std::vector<AcmFormatTag> tags;  // the PCM tag first, as drivers report it
  std::vector<AcmFormat> formats;  // every format of every tag, in one list
};

// The emulated compression manager's drivers, in enumeration order.
const std::vector<AcmDriver>& AcmDrivers();
const AcmDriver* AcmDriverById(uint32_t id);

// The DirectShow audio encoders: class id, friendly name, tag.
struct DsAudioEncoder {
  GUID clsid;
  std::string name;
  uint16_t tag;
};
const std::vector<DsAudioEncoder>& DsAudioEncoders();

// A transform filter: 16-bit PCM in, the format (tag, rate, channels) out. `configurable`
// filters wait for IAcmWrapperConfig::SetAcmFormat before they connect.
dshow::IUnknown* CreateAudioEncoderFilter(uint16_t tag, bool acm_wrapper);

}  // namespace avidst
