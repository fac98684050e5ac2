// PSI descriptors: one object per descriptor, by tag.
#include "qvmpeg/bit_reader.h"
#include "qvmpeg/descriptors.h"

namespace qvmpeg {

// Turns a descriptor loop from a PAT or PMT section into objects. ParseDescriptors checks that
// each descriptor fits before MakeDescriptor picks a class by tag, and the constructors rely on
// that check. The base class copies tag, length and body (p[1] + 2 bytes), so objects do not
// depend on the section buffer, and derived classes decode from the copy.
Descriptor::Descriptor(const uint8_t* p) : bytes_(p, p + p[1] + 2) {}

VideoStreamDescriptor::VideoStreamDescriptor(const uint8_t* p) : Descriptor(p) {
  BitReader<const uint8_t*> r(GetBuffer() + 2, GetBuffer() + GetSize());
  multiple_frame_rate_flag = static_cast<uint8_t>(r.Read8(1));
  frame_rate_code = static_cast<uint8_t>(r.Read8(4));
  MPEG_1_only_flag = static_cast<uint8_t>(r.Read8(1));
  constrained_parameter_flag = static_cast<uint8_t>(r.Read8(1));
  still_picture_flag = static_cast<uint8_t>(r.Read8(1));
  // The MPEG-1 form of this descriptor ends after the first body byte.
  if (MPEG_1_only_flag == 0) {
    profile_and_level_indication = static_cast<uint8_t>(r.Read8(8));
    chroma_format = static_cast<uint8_t>(r.Read8(2));
    frame_rate_extension_flag = static_cast<uint8_t>(r.Read8(1));
  }
}

uint32_t RegistrationDescriptor::GetFormatIdentifier() const {
  // Tag, length and the 4 identifier bytes make 6. A body of 41 42 43 44 gives 0x41424344.
  if (GetSize() < 6) return 0;
  const uint8_t* b = GetBuffer();
  return (uint32_t(b[2]) << 24) | (uint32_t(b[3]) << 16) | (uint32_t(b[4]) << 8) | b[5];
}

ISO639LanguageDescriptor::ISO639LanguageDescriptor(const uint8_t* p) : Descriptor(p) {
  const uint8_t* b = GetBuffer() + 2;
  // An entry is 3 code characters and a type byte. A length of 9 gives 2 entries, and the odd last
  // byte is ignored.
  for (int i = 0; i < GetLength() / 4; ++i, b += 4) {
    ISO639LanguageEntry e;
    for (int k = 0; k < 3; ++k) e.ISO_639_language_code[k] = static_cast<char>(b[k]);
    e.audio_type = b[3];
    entries.push_back(e);
  }
}

namespace {

DescriptorPtr MakeDescriptor(const uint8_t* p) {
  switch (p[0]) {
    case 0x02:
      return new VideoStreamDescriptor(p);
    case 0x05:
      return new RegistrationDescriptor(p);
    case 0x06:
      return new DataStreamAlignmentDescriptor(p);
    case 0x07:
      return new TargetBackgroundGridDescriptor(p);
    case 0x08:
      return new VideoWindowDescriptor(p);
    case 0x0A:
      return new ISO639LanguageDescriptor(p);
    case 0x0B:
      return new SystemClockDescriptor(p);
    case 0x0C:
      return new MultiplexBufferUtilizationDescriptor(p);
    case 0x10:
      return new SmoothingBufferDescriptor(p);
    case 0x11:
      return new STDDescriptor(p);
    case 0x1C:
      return new Mpeg4AudioDescriptor(p);
    case 0x28:
      return new AvcVideoDescriptor(p);
    case 0x6A:
      return new Ac3Descriptor(p);
    case 0x81:
      return new Ac3AudioStreamDescriptor(p);
    default:
      // An unknown tag still yields an object, so its raw bytes stay available.
      return new Descriptor(p);
  }
}

}  // namespace

void ParseDescriptors(const uint8_t* p, const uint8_t* e, DescriptorList& list) {
  while (p < e) {
    // These tags end the whole loop; descriptors already listed are kept.
    if (p[0] == 0x00 || p[0] == 0x01) return;
    // A descriptor must hold its tag, its length and all it claims inside the loop.
    if (e - p < 2 || e - p < p[1] + 2) return;
    list.push_back(MakeDescriptor(p));
    p += p[1] + 2;
  }
}

}  // namespace qvmpeg
