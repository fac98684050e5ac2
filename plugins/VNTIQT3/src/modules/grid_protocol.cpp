// Names and record layouts of grid decoding.
#include "vntiqt3/grid_protocol.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <climits>
#include <cstdio>
#include <random>

#include "platform/quicktime/movie.h"

namespace vntiqt3::grid {

namespace qt = platform::quicktime;

// Draws four 32-bit random values into 16 bytes and prints them as upper-case hex in braces. Two
// bytes are then adjusted to mark a random (version 4) GUID of the standard variant.
std::string NewGuidText() {
  std::random_device device;
  uint8_t b[16];
  for (int i = 0; i < 16; i += 4) {
    const uint32_t r = device();
    std::memcpy(b + i, &r, 4);
  }
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);  // version 4
  // Forces the top two bits to 10 and keeps the low six, so 0xFF becomes 0xBF.
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 dashes, 2 braces and the terminator take 39 bytes.
  char text[40];
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return text;
}

// The controller builds its channel and section names from this prefix, so the random part keeps
// the shared objects of separate runs apart.
std::string NewCommonPrefix() {
  return std::string(kPrefixStem) + NewGuidText();
}

// One size serves both the job and the result section of a worker, so it takes the larger of the
// decoded frame and the biggest sample. The added 65536 bytes must hold the headers written ahead
// of either. For 1920x1080 BGRA with smaller samples: 8294400 + 65536 = 8359936.
std::optional<uint32_t> SectionSize(int32_t width, int32_t height, uint32_t pixelFormat,
                                    uint32_t sampleSize) {
  if (width <= 0 || height <= 0) return std::nullopt;
  const uint64_t bpp = pixelFormat == qt::FourCC("BGRA") ? 32 : 16;
  const uint64_t size =
      std::max<uint64_t>(uint64_t(width) * uint64_t(height) * bpp / 8, sampleSize) + 65536;
  // The size travels as a signed 32-bit number on the worker's command line.
  if (size > uint64_t(INT32_MAX)) return std::nullopt;
  return uint32_t(size);
}

// The leading length does not count its own four bytes; ReadParameters demands exactly this value.
std::vector<uint8_t> WriteParameters(const DecodeParameters& p) {
  std::vector<uint8_t> out(4 + kParameterLength, 0);
  Store(out.data(), kParameterLength);
  Store(out.data() + 4, p.width);
  Store(out.data() + 8, p.height);
  Store(out.data() + 12, p.pixelFormat);
  Store(out.data() + 16, p.decoderKind);
  Store(out.data() + 20, p.gamma);
  return out;
}

std::optional<DecodeParameters> ReadParameters(const uint8_t* data, size_t size) {
  // The size test comes first, so the length is not loaded from a buffer too short to hold it.
  // Bytes after the block are ignored.
  if (size < 4 + kParameterLength || LoadU32(data) != kParameterLength) return std::nullopt;
  DecodeParameters p;
  p.width = LoadI32(data + 4);
  p.height = LoadI32(data + 8);
  p.pixelFormat = LoadU32(data + 12);
  p.decoderKind = LoadI32(data + 16);
  std::memcpy(&p.gamma, data + 20, 8);
  if (p.width <= 0 || p.height <= 0) return std::nullopt;
  return p;
}

bool IsSequenceCodec(uint32_t codecType) {
  static constexpr uint32_t kCodecs[] = {qt::FourCC("AV1x"), qt::FourCC("AVDJ"), qt::FourCC("AVeI"),
                                         qt::FourCC("AVd1"), qt::FourCC("AVdn"), qt::FourCC("AVdv"),
                                         qt::FourCC("AVup")};
  for (uint32_t c : kCodecs)
    if (codecType == c) return true;
  return false;
}

// Builds the part of a job that precedes the sample bytes: a fixed header, then the image
// description. The sample itself is not included; the reader expects it right behind. Without info
// the format fields stay zero, while the timing fields are still written.
std::vector<uint8_t> WriteSampleDescriptor(const qvqt2::QtVideoMediaUnit& unit) {
  const qvqt2::QtVmuInfoPtr info = unit.GetVmuInfo();
  static const std::vector<uint8_t> kNone;
  const std::vector<uint8_t>& description = info ? info->GetImageDescription() : kNone;
  // The zero fill matters: optional fields that are skipped below keep a flag of 0, which ReadJob
  // takes as absent.
  std::vector<uint8_t> out(kSampleHeader + description.size(), 0);
  uint8_t* h = out.data();
  if (info) {
    const auto size = info->GetFrameSize();
    Store(h + 0, size.width);
    Store(h + 4, size.height);
    Store(h + 8, info->GetDepth());
    Store(h + 12, info->GetCodecType());
    Store(h + 16, info->GetVendor());
    if (const char* name = info->GetCodecName())
      std::memcpy(h + 20, name, std::min<size_t>(std::strlen(name), 255));
    const auto rate = info->GetFrameRate();
    Store(h + 276, rate.numerator);
    Store(h + 280, rate.denominator);
    // Each optional value follows its own flag, so a stored zero differs from a missing value.
    if (const int32_t* pasp = info->GetPixelAspect()) {
      Store(h + 284, int32_t(1));
      Store(h + 288, pasp[0]);
      Store(h + 292, pasp[1]);
    }
    if (const int32_t* field = info->GetFieldMode()) {
      Store(h + 296, int32_t(1));
      Store(h + 300, *field);
    }
    if (const int32_t* clap = info->GetCleanAperture()) {
      Store(h + 304, int32_t(1));
      std::memcpy(h + 308, clap, 32);
    }
    if (const int16_t* colour = info->GetColorParameters()) {
      Store(h + 340, int32_t(1));
      // The 16-bit values are widened to 32-bit slots at 344, 348 and 352; ReadJob narrows them
      // back.
      for (int i = 0; i < 3; ++i) Store(h + 344 + 4 * i, int32_t(colour[i]));
    }
    if (const auto* support = info->GetOutputSupport()) {
      Store(h + 356, int32_t(1));
      Store(h + 360, int32_t(support->yuv));
      Store(h + 364, support->pixelFormats);
    }
  }
  Store(h + 368, unit.GetDecodeDuration());
  Store(h + 376, unit.GetDisplayOffset());
  Store(h + 384, unit.GetSampleFlags());
  Store(h + 388, int32_t(unit.IsDisplayed() ? 1 : 0));
  Store(h + 392, int32_t(unit.HasDisplayNumber() ? 1 : 0));
  // Bytes 396 to 399 are left unused, which puts this 64-bit field on a multiple of 8.
  Store(h + 400, unit.HasDisplayNumber() ? unit.GetDisplayNumber() : int64_t(0));
  Store(h + 408, unit.GetDisplayTime());
  Store(h + 416, unit.GetDisplayDuration());
  Store(h + 424, unit.GetTimeScale());
  // The reader finds the start of the sample from this length.
  Store(h + 428, uint32_t(description.size()));
  if (!description.empty()) std::memcpy(h + kSampleHeader, description.data(), description.size());
  return out;
}

// Rebuilds a unit from a record: id, payload length, header, description, sample. Description and
// sample are copied out, so the section can take the next job once this returns.
std::optional<ParsedJob> ReadJob(const uint8_t* data, size_t size) {
  if (size < kRecordHead + kSampleHeader) return std::nullopt;
  ParsedJob job;
  job.id = LoadI64(data);
  const uint32_t length = LoadU32(data + 8);
  // The check above keeps the subtraction from wrapping, and the lower bound on length does the
  // same for the next one.
  if (length > size - kRecordHead || length < kSampleHeader) return std::nullopt;
  const uint8_t* h = data + kRecordHead;
  const uint32_t d = LoadU32(h + 428);
  if (d > length - kSampleHeader) return std::nullopt;
  auto info = boost::make_shared<qvqt2::detail::QtVmuInfo>();
  info->SetFrameSize(LoadI32(h), LoadI32(h + 4));
  info->SetDepth(LoadI32(h + 8));
  info->SetCodecType(LoadU32(h + 12));
  info->SetVendor(LoadU32(h + 16));
  char name[256];
  std::memcpy(name, h + 20, 256);
  // Ends the name even if all 256 bytes were filled, so strlen stays inside the array.
  name[255] = 0;
  info->SetCodecName(name, std::strlen(name));
  info->SetFrameRate(LoadI32(h + 276), LoadI32(h + 280));
  if (LoadI32(h + 284)) info->SetPixelAspect(LoadI32(h + 288), LoadI32(h + 292));
  if (LoadI32(h + 296)) info->SetFieldMode(LoadI32(h + 300));
  if (LoadI32(h + 304)) {
    int32_t clap[8];
    std::memcpy(clap, h + 308, 32);
    info->SetCleanAperture(clap);
  }
  if (LoadI32(h + 340))
    info->SetColorParameters(int16_t(LoadI32(h + 344)), int16_t(LoadI32(h + 348)),
                             int16_t(LoadI32(h + 352)));
  if (LoadI32(h + 356)) info->SetOutputSupport(int8_t(LoadI32(h + 360)), LoadU32(h + 364));
  info->SetImageDescription(std::vector<uint8_t>(h + kSampleHeader, h + kSampleHeader + d));
  // Whatever follows the description is the sample: a payload of header + 5100 bytes with d = 100
  // leaves 5000. It may be zero.
  const uint32_t sampleSize = length - kSampleHeader - d;
  boost::intrusive_ptr<qvqt2::detail::QtVideoMediaUnitForDecoding> unit(
      new qvqt2::detail::QtVideoMediaUnitForDecoding(sampleSize));
  if (sampleSize) std::memcpy(unit->Data().data(), h + kSampleHeader + d, sampleSize);
  unit->decodeDuration = LoadI64(h + 368);
  unit->displayOffset = LoadI64(h + 376);
  unit->sampleFlags = LoadU32(h + 384);
  unit->displayed = LoadI32(h + 388) != 0;
  unit->hasDisplayNumber = LoadI32(h + 392) != 0;
  unit->displayNumber = LoadI64(h + 400);
  unit->displayTime = LoadI64(h + 408);
  unit->displayDuration = LoadI64(h + 416);
  unit->timeScale = LoadI32(h + 424);
  // The unit and the job share this one info object.
  unit->vmuInfo = info;
  job.info = info;
  job.unit = unit;
  return job;
}

void WriteRawStruct(const RawStruct& r, uint8_t* out) {
  // Clears bytes 80 to 87 too, which no field covers. The caller must supply kRawStruct bytes.
  std::memset(out, 0, kRawStruct);
  Store(out + 0, r.hasMode);
  Store(out + 4, r.mode);
  Store(out + 8, r.hasRate);
  Store(out + 12, r.rateNum);
  Store(out + 16, r.rateDen);
  Store(out + 20, r.hasSize);
  Store(out + 24, r.width);
  Store(out + 28, r.height);
  Store(out + 32, r.hasAspect);
  std::memcpy(out + 36, r.aspect, 16);
  Store(out + 52, r.lineCount);
  Store(out + 56, r.lineOffset);
  Store(out + 60, r.stride);
  std::memcpy(out + 64, r.colour, 16);
  Store(out + 88, r.stampStart);
  Store(out + 96, r.stampEnd);
  Store(out + 104, r.stampScale);
}

// Loads the fields unchecked; the controller tests the payload length before the call and the line
// count, offset and stride after it.
RawStruct ReadRawStruct(const uint8_t* in) {
  RawStruct r;
  r.hasMode = LoadI32(in + 0);
  r.mode = LoadI32(in + 4);
  r.hasRate = LoadI32(in + 8);
  r.rateNum = LoadI32(in + 12);
  r.rateDen = LoadI32(in + 16);
  r.hasSize = LoadI32(in + 20);
  r.width = LoadI32(in + 24);
  r.height = LoadI32(in + 28);
  r.hasAspect = LoadI32(in + 32);
  std::memcpy(r.aspect, in + 36, 16);
  r.lineCount = LoadI32(in + 52);
  r.lineOffset = LoadI32(in + 56);
  r.stride = LoadI32(in + 60);
  std::memcpy(r.colour, in + 64, 16);
  r.stampStart = LoadI64(in + 88);
  r.stampEnd = LoadI64(in + 96);
  r.stampScale = LoadI64(in + 104);
  return r;
}

}  // namespace vntiqt3::grid
