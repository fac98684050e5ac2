// Descriptors of program map tables: each keeps its own copy of its bytes (tag, length,
// payload); a few kinds are parsed further, and every known tag has its own class so a
// consumer can tell kinds apart by a dynamic cast.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <vector>

#include "qvstream/media_unit.h"

namespace qvmpeg {

class Descriptor : public qvstream::ContinuousBufferUnit {
 public:
  // Copies descriptor_length + 2 bytes from p.
  explicit Descriptor(const uint8_t* p);
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }
  uint8_t GetTag() const { return bytes_[0]; }
  uint8_t GetLength() const { return bytes_[1]; }

 private:
  std::vector<uint8_t> bytes_;
};
using DescriptorPtr = boost::intrusive_ptr<Descriptor>;
using DescriptorList = std::vector<DescriptorPtr>;

class VideoStreamDescriptor : public Descriptor {
 public:
  explicit VideoStreamDescriptor(const uint8_t* p);
  uint8_t multiple_frame_rate_flag = 0;
  uint8_t frame_rate_code = 0;
  uint8_t MPEG_1_only_flag = 0;
  uint8_t constrained_parameter_flag = 0;
  uint8_t still_picture_flag = 0;
  uint8_t profile_and_level_indication = 0;
  uint8_t chroma_format = 0;
  uint8_t frame_rate_extension_flag = 0;
};

class RegistrationDescriptor : public Descriptor {
 public:
  using Descriptor::Descriptor;
  // format_identifier, big-endian; 0 when the descriptor is shorter than 4 bytes.
  uint32_t GetFormatIdentifier() const;
};

struct ISO639LanguageEntry {
  char ISO_639_language_code[4] = {0, 0, 0, 0};
  uint8_t audio_type = 0;
};

class ISO639LanguageDescriptor : public Descriptor {
 public:
  explicit ISO639LanguageDescriptor(const uint8_t* p);
  std::vector<ISO639LanguageEntry> entries;
};

#define QVMPEG_PLAIN_DESCRIPTOR(Name) \
  class Name : public Descriptor {    \
   public:                            \
    using Descriptor::Descriptor;     \
  };
QVMPEG_PLAIN_DESCRIPTOR(DataStreamAlignmentDescriptor)
QVMPEG_PLAIN_DESCRIPTOR(TargetBackgroundGridDescriptor)
QVMPEG_PLAIN_DESCRIPTOR(VideoWindowDescriptor)
QVMPEG_PLAIN_DESCRIPTOR(SystemClockDescriptor)
QVMPEG_PLAIN_DESCRIPTOR(MultiplexBufferUtilizationDescriptor)
QVMPEG_PLAIN_DESCRIPTOR(SmoothingBufferDescriptor)
QVMPEG_PLAIN_DESCRIPTOR(STDDescriptor)
QVMPEG_PLAIN_DESCRIPTOR(Mpeg4AudioDescriptor)
QVMPEG_PLAIN_DESCRIPTOR(AvcVideoDescriptor)
QVMPEG_PLAIN_DESCRIPTOR(Ac3Descriptor)
QVMPEG_PLAIN_DESCRIPTOR(Ac3AudioStreamDescriptor)
#undef QVMPEG_PLAIN_DESCRIPTOR

// Parses the descriptor loop [p, e) and appends its descriptors. Tags 0x00 and 0x01 end the
// loop; a descriptor running past e is dropped and ends the loop.
void ParseDescriptors(const uint8_t* p, const uint8_t* e, DescriptorList& list);

}  // namespace qvmpeg
