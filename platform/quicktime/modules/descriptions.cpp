// Sample descriptions: the fixed parts of video and sound descriptions, their extension
// boxes, the stream basic description a sound description stands for, and the codec names
// and output formats of the decoders we have.
#include <algorithm>
#include <cstring>

#include "box_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "platform/avformat_library.h"

namespace platform::quicktime {

using detail::ByteReader;

// The code's most significant byte comes first, so the text reads as it does in the file. It is
// always four characters, and bytes outside printable ASCII pass through unchanged.
std::string FourCCText(OSType code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

// Returns 4 for any matrix with rotation, skew or perspective terms. Otherwise bit 1 means scaling
// and bit 0 translation, so 0 is identity and 3 is both. The last column is 2.30 fixed point,
// hence 0x40000000 for 1.0, while the scale terms are 16.16.
int32_t GetMatrixType(const MatrixRecord& m) {
  if (m.m[0][2] != 0 || m.m[1][2] != 0 || m.m[2][2] != 0x40000000 || m.m[0][1] != 0 ||
      m.m[1][0] != 0)
    return 4;
  bool scale = m.m[0][0] != 0x10000 || m.m[1][1] != 0x10000;
  bool translate = m.m[2][0] != 0 || m.m[2][1] != 0;
  return (scale ? 2 : 0) | (translate ? 1 : 0);
}

namespace {

constexpr size_t kImageFixed = 86;
constexpr size_t kSoundFixed = 36;

// Finds the index-th box of a type among the boxes from `start` of desc, also looking one
// level into 'wave' boxes, where sound descriptions keep their codec boxes.
bool FindExtension(const uint8_t* p, size_t n, OSType type, int32_t& index,
                   std::vector<uint8_t>& out) {
  // `index` counts down by reference, so matches inside a nested 'wave' box and those after it
  // share one count. A successful search leaves it at 0, so each search needs a fresh 1-based
  // value.
  ByteReader r(p, n);
  while (r.Left() >= 8) {
    const uint8_t* start = r.Here();
    uint32_t size = r.U32();
    OSType t = r.U32();
    if (size == 0 && t == 0) break;  // a terminator some writers leave
    // The size includes the 8 header bytes already read. Anything below 8 would wrap in the
    // subtraction and could not advance the loop; a box running past the end stops the search too.
    if (size < 8 || size - 8 > r.Left()) break;
    // The decrement happens only on a type match, because && skips it for other boxes.
    if (t == type && --index == 0) {
      out.assign(start + 8, start + size);
      return true;
    }
    // The nested range is at least 8 bytes shorter than this one, so the recursion ends.
    if (t == FourCC("wave") && FindExtension(start + 8, size - 8, type, index, out)) return true;
    r.Skip(size - 8);
  }
  return false;
}

// Gives the offset at which extension boxes start. The result never exceeds d.size(), so callers
// can subtract it without wrapping. Version 1 adds four 32-bit fields (16 bytes), version 2 adds
// 36 bytes.
size_t SoundFixedSize(const SampleDescription& d) {
  if (d.size() < kSoundFixed) return d.size();
  uint16_t version = uint16_t(d[16] << 8 | d[17]);
  if (version == 1) return std::min(d.size(), kSoundFixed + 16);
  if (version == 2) return std::min(d.size(), kSoundFixed + 36);
  return kSoundFixed;
}

}  // namespace

// The codec-specific bytes of an 'esds' box (the decoder-specific descriptor).
std::vector<uint8_t> detail::EsdsExtradata(const std::vector<uint8_t>& esds, int& objectType) {
  ByteReader r(esds.data(), esds.size());
  r.Skip(4);
  // Descriptor lengths hold 7 bits per byte, with the high bit set while more follow, up to four
  // bytes. For example 0x81 0x00 gives 1, then 1 << 7 | 0 = 128.
  auto length = [&r] {
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t b = r.U8();
      len = len << 7 | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    return len;
  };
  objectType = 0;
  // Descriptors 0x03 and 0x04 contain others, so only their own fields are consumed and the loop
  // carries on with their children. Unknown tags are skipped whole.
  while (r.ok() && r.Left() >= 2) {
    uint8_t tag = r.U8();
    uint32_t len = length();
    if (!r.ok() || len > r.Left()) break;
    if (tag == 0x03) {
      r.Skip(2);
      // The flag bits announce optional fields: two bytes for 0x80, a length-prefixed string for
      // 0x40, two bytes for 0x20. Missing one would misalign every tag after it.
      uint8_t f = r.U8();
      if (f & 0x80) r.Skip(2);
      if (f & 0x40) r.Skip(r.U8());
      if (f & 0x20) r.Skip(2);
    } else if (tag == 0x04) {
      objectType = r.U8();
      r.Skip(12);
    } else if (tag == 0x05) {
      // `len` was checked against Left() above, so this range stays inside the box.
      return std::vector<uint8_t>(r.Here(), r.Here() + len);
    } else {
      r.Skip(len);
    }
  }
  return {};
}

bool ParseImageDescription(const SampleDescription& desc, ImageDescription& out) {
  if (desc.size() < kImageFixed) return false;
  ByteReader r(desc.data(), desc.size());
  r.Skip(4);
  out.cType = r.U32();
  r.Skip(6 + 2 + 2 + 2);
  out.vendor = r.U32();
  out.temporalQuality = int32_t(r.U32());
  out.spatialQuality = int32_t(r.U32());
  out.width = int16_t(r.U16());
  out.height = int16_t(r.U16());
  r.Skip(8);
  out.dataSize = int32_t(r.U32());
  out.frameCount = int16_t(r.U16());
  for (auto& c : out.name) c = r.U8();
  // The name is a Pascal string whose first byte is its length; the cap keeps a corrupt length
  // from pointing past the 31 characters that follow.
  if (out.name[0] > 31) out.name[0] = 31;
  out.depth = int16_t(r.U16());
  out.clutID = int16_t(r.U16());
  return r.ok();
}

// `index` is 1-based. An absent box and a 'colr' box that is too short both give paramErr, so
// `out` is meaningful only on noErr.
OSErr GetImageDescriptionExtension(const SampleDescription& desc, OSType type, int32_t index,
                                   std::vector<uint8_t>& out) {
  out.clear();
  if (desc.size() <= kImageFixed || index < 1) return paramErr;
  if (!FindExtension(desc.data() + kImageFixed, desc.size() - kImageFixed, type, index, out))
    return paramErr;
  if (type == FourCC("colr")) {
    // Handed out the way the callers read it: every field in native order.
    ByteReader r(out.data(), out.size());
    // The reader points into `out` itself, so every field must be read before `out` is resized and
    // overwritten.
    uint32_t kind = r.U32();
    uint16_t v[3] = {r.U16(), r.U16(), r.U16()};
    if (!r.ok()) return paramErr;
    // Four bytes of kind plus three 16-bit values; anything further in the box is dropped.
    out.resize(10);
    std::memcpy(out.data(), &kind, 4);
    std::memcpy(out.data() + 4, v, 6);
  }
  return noErr;
}

OSType GetSoundDescriptionFormat(const SampleDescription& desc) {
  if (desc.size() < 8) return 0;
  return OSType(desc[4]) << 24 | OSType(desc[5]) << 16 | OSType(desc[6]) << 8 | desc[7];
}

// Reads the common header, lets the version 1 or 2 fields refine it, then splits by format: PCM
// cases break to the shared tail that computes frame sizes, while compressed formats return from
// the default case.
OSErr GetSoundDescriptionASBD(const SampleDescription& desc, AudioStreamBasicDescription& out) {
  out = {};
  if (desc.size() < kSoundFixed) return paramErr;
  ByteReader r(desc.data(), desc.size());
  r.Skip(4);
  OSType format = r.U32();
  r.Skip(8);
  uint16_t version = r.U16();
  r.Skip(2 + 4);
  uint32_t channels = r.U16();
  uint32_t bits = r.U16();
  r.Skip(4);
  // The rate is 16.16 fixed point: 0xAC440000 / 65536 is 44100.
  double rate = r.U32() / 65536.0;
  uint32_t samplesPerPacket = 0, bytesPerPacket = 0, bytesPerFrame = 0;
  uint32_t lpcmFlags = 0;
  if (version == 1) {
    samplesPerPacket = r.U32();
    bytesPerPacket = r.U32();
    bytesPerFrame = r.U32();
    r.Skip(4);
  } else if (version == 2) {
    r.Skip(4);
    uint64_t bitsOfRate = r.U64();
    // Version 2 stores the rate as the bits of a 64-bit double; U64 has already put them in native
    // order.
    std::memcpy(&rate, &bitsOfRate, 8);
    channels = r.U32();
    r.Skip(4);
    bits = r.U32();
    lpcmFlags = r.U32();
    bytesPerPacket = r.U32();
    samplesPerPacket = r.U32();
  }
  // Writing !(rate > 0) also rejects NaN, which a test for rate <= 0 would let through.
  if (!r.ok() || channels == 0 || !(rate > 0) || rate > 1e7) return paramErr;
  // Little-endian marker of the 24/32-bit integer and float formats.
  bool little = false;
  std::vector<uint8_t> enda;
  int32_t index = 1;
  size_t fixed = SoundFixedSize(desc);
  if (FindExtension(desc.data() + fixed, desc.size() - fixed, FourCC("enda"), index, enda) &&
      enda.size() >= 2)
    little = (enda[0] | enda[1]) != 0;
  out.mSampleRate = rate;
  out.mChannelsPerFrame = channels;
  out.mFramesPerPacket = 1;
  uint32_t flags = kAudioFormatFlagIsPacked;
  switch (format) {
    case FourCC("twos"):
      flags |= kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian;
      // Single-byte samples have no byte order.
      if (bits == 8) flags &= ~kAudioFormatFlagIsBigEndian;
      break;
    case FourCC("sowt"):
      flags |= kAudioFormatFlagIsSignedInteger;
      break;
    case FourCC("raw "):
    case FourCC("NONE"):
      // These samples are unsigned, so no signed flag is set, and the width is 8 whatever the
      // header says.
      bits = 8;
      break;
    case FourCC("in24"):
      bits = 24;
      goto integer;
    case FourCC("in32"):
      bits = 32;
      goto integer;
    integer:
      flags |= kAudioFormatFlagIsSignedInteger | (little ? 0 : kAudioFormatFlagIsBigEndian);
      break;
    case FourCC("fl32"):
      bits = 32;
      goto floating;
    case FourCC("fl64"):
      bits = 64;
      goto floating;
    floating:
      flags |= kAudioFormatFlagIsFloat | (little ? 0 : kAudioFormatFlagIsBigEndian);
      break;
    case FourCC("lpcm"):
      // Replaces the packed flag set above as well: the description's own flag word is taken as it
      // stands.
      flags = lpcmFlags;
      break;
    default:
      if (format == FourCC("mp4a")) {
        // MP4 files store 2 channels in the description whatever the stream holds; the
        // decoder configuration tells the truth.
        std::vector<uint8_t> esds;
        int32_t at = 1;
        int objectType = 0;
        if (FindExtension(desc.data() + fixed, desc.size() - fixed, FourCC("esds"), at, esds)) {
          std::vector<uint8_t> config = detail::EsdsExtradata(esds, objectType);
          if (objectType == 0x40 && config.size() >= 2) {
            static const int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000,  7350};
            // The configuration starts with 5 bits of object type, 4 of rate index and 4 of
            // channel configuration. Bytes 0x12 0x10 give index (2 << 1) | 0 = 4, so 44100 Hz, and
            // (0x10 >> 3) & 15 = 2 channels.
            int rateIndex = ((config[0] & 7) << 1) | (config[1] >> 7);
            int channelConfig = (config[1] >> 3) & 15;
            // A larger index names no table rate, so the header's rate stays; likewise channel
            // configuration 0 keeps the header's count.
            if (rateIndex < 13) out.mSampleRate = kRates[rateIndex];
            if (channelConfig >= 1 && channelConfig <= 6)
              out.mChannelsPerFrame = uint32_t(channelConfig);
            else if (channelConfig == 7)
              out.mChannelsPerFrame = 8;
          }
        }
      }
      out.mFormatID = format == FourCC("mp4a") ? FourCC("aac ") : format;
      // A nonzero count from the description wins; otherwise AAC gets its usual 1024 frames and
      // other formats 0, meaning not known here.
      out.mFramesPerPacket = samplesPerPacket             ? samplesPerPacket
                             : (format == FourCC("mp4a")) ? 1024
                                                          : 0;
      out.mBytesPerPacket = bytesPerPacket;
      out.mBytesPerFrame = 0;
      out.mBitsPerChannel = 0;
      return noErr;
  }
  // Only whole-byte widths pass, which keeps the division by 8 below exact.
  if (bits == 0 || bits > 64 || bits % 8) return paramErr;
  out.mFormatID = kAudioFormatLinearPCM;
  out.mFormatFlags = flags;
  out.mBitsPerChannel = bits;
  // A version 1 description may state its own frame size. Otherwise it is computed: 2 channels of
  // 16 bits make 4 bytes.
  out.mBytesPerFrame = bytesPerFrame && version == 1 ? bytesPerFrame : channels * bits / 8;
  out.mBytesPerPacket = out.mBytesPerFrame;
  return noErr;
}

OSErr GetSoundDescriptionChannelLayout(const SampleDescription& desc, std::vector<uint8_t>& out) {
  out.clear();
  size_t fixed = SoundFixedSize(desc);
  std::vector<uint8_t> chan;
  int32_t index = 1;
  if (fixed >= desc.size() ||
      !FindExtension(desc.data() + fixed, desc.size() - fixed, FourCC("chan"), index, chan))
    return paramErr;
  // The box holds version and flags, then the layout record big-endian.
  ByteReader r(chan.data(), chan.size());
  r.Skip(4);
  AudioChannelLayout layout;
  layout.mChannelLayoutTag = r.U32();
  layout.mChannelBitmap = r.U32();
  layout.mNumberChannelDescriptions = r.U32();
  // Each channel description takes 20 bytes. Dividing what is left, rather than multiplying the
  // count, avoids overflow and bounds the allocation below by the box size.
  if (!r.ok() || layout.mNumberChannelDescriptions > r.Left() / 20) return paramErr;
  out.resize(sizeof(layout) + size_t(layout.mNumberChannelDescriptions) * 20);
  std::memcpy(out.data(), &layout, sizeof(layout));
  // Each description is five 32-bit words, so swapping word by word works for integer and float
  // fields alike.
  for (size_t i = 0; i < size_t(layout.mNumberChannelDescriptions) * 5; ++i) {
    uint32_t v = r.U32();
    std::memcpy(out.data() + sizeof(layout) + 4 * i, &v, 4);
  }
  return noErr;
}

// On false, `name` is left untouched. Only the codec's descriptor is needed here, not a decoder
// for it.
bool GetCodecTypeName(OSType codecType, std::string& name) {
  AVCodecID id = platform::MovVideoCodecId(codecType);
  if (id == AV_CODEC_ID_NONE) return false;
  const AVCodecDescriptor* d = avcodec_descriptor_get(id);
  if (!d || !d->long_name) return false;
  name = d->long_name;
  return true;
}

std::vector<OSType> GetDecompressorPixelFormats(OSType codecType) {
  AVCodecID id = platform::MovVideoCodecId(codecType);
  if (id == AV_CODEC_ID_NONE || !avcodec_find_decoder(id)) return {};
  // Every decoder's output goes through the scaler, which writes both 4:2:2 orders.
  return {FourCC("2vuy"), FourCC("yuvs")};
}

bool GetSoundCompressorName(OSType format, std::string& name) {
  // Plain PCM formats have no decompressor of their own.
  switch (format) {
    case FourCC("twos"):
    case FourCC("sowt"):
    case FourCC("raw "):
    case FourCC("NONE"):
    case FourCC("in24"):
    case FourCC("in32"):
    case FourCC("fl32"):
    case FourCC("fl64"):
    case FourCC("lpcm"):
      return false;
    default:
      break;
  }
  AVCodecID id = platform::MovAudioCodecId(format);
  // Unlike GetCodecTypeName, this also requires that the linked libavcodec has a decoder for the
  // format.
  if (id == AV_CODEC_ID_NONE || !avcodec_find_decoder(id)) return false;
  const AVCodecDescriptor* d = avcodec_descriptor_get(id);
  if (!d || !d->long_name) return false;
  name = d->long_name;
  return true;
}

}  // namespace platform::quicktime
