// The ADTS parser: reads each 7-byte header, checks the sync word and layer, then fetches
// exactly the rest of the frame through a size arranger of its own. No resynchronisation:
// frames must follow one another, and a damaged header is reported, not skipped.
#include <cstring>
#include <memory>

#include "platform/strings.h"
#include "qvaac/aac.h"
#include "qverror/exceptions.h"
#include "qvstream/graph_manager.h"
#include "qvutil/size_arranger.h"

namespace qvaac {
namespace detail {
namespace {
// Turns a byte source with arbitrary chunk borders into whole ADTS frames. Activate builds a
// private graph around a size arranger and pulls one frame ahead to learn the format; that frame
// is kept and handed out by the next NextUnit, so none is lost. Each frame takes two requests to
// the arranger, first the header and then the remainder its length field announces. Units share
// the info made from the first header. Connect must precede Activate; missing data gives a null
// unit, while a bad header throws.
const char kModule[] = "qvaac\\modules\\aac_parser.cpp";
// The fixed ADTS header without its optional CRC. A CRC is fetched with the rest of the frame and
// stays in the unit.
constexpr uint32_t kHeader = 7;
const int kRates[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                        24000, 22050, 16000, 12000, 11025, 8000};
// Indexed by the 3-bit channel configuration. Value 7 stands for 8 channels, and 0 means the
// header names no layout.
const int kChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
}  // namespace

AACParserInfo::AACParserInfo(const uint8_t* header) {
  std::memcpy(h_, header, sizeof h_);
}

int AACParserInfo::GetChannels() const {
  // The field straddles two bytes: configuration 6 has its top bit in byte 2 (1 << 2 = 4) and the
  // other two in byte 3 (2).
  return kChannels[((h_[2] & 1) << 2) | (h_[3] >> 6)];
}

int AACParserInfo::GetSampleRate() const {
  const int index = (h_[2] >> 2) & 15;
  // Checked only when the rate is asked for, so a header with a bad index can still be stored and
  // its frame cut.
  if (index >= 12)
    throw qverror::InvalidStreamException("AAC: invalid sample rate index", kModule, __LINE__);
  return kRates[index];
}

int AACParserInfo::GetBufferSize() const {
  const int c = GetChannels();
  if (c <= 2) return 3582;
  if (c <= 8) return 8976;
  if (c <= 12) return 12804;
  if (c <= 48) return 51216;
  throw qverror::InvalidStreamException(
      platform::Format("[AACParserInfo::GetBufferSize] number of channels: %d is invalid.", c),
      kModule, __LINE__);
}

class AACParserContinuousBufferUnit : public qvaac::AACUnit {
 public:
  AACParserContinuousBufferUnit(std::shared_ptr<uint8_t[]> bytes, int size,
                                boost::intrusive_ptr<qvaac::AACInfo> info)
      : data_(bytes.get()), owner_(std::move(bytes)), size_(size), info_(std::move(info)) {}
  uint8_t* GetBuffer() const override { return data_; }
  uint32_t GetSize() const override { return static_cast<uint32_t>(size_); }
  int GetTimeFlags() const override { return 0; }
  int64_t GetPTS() const override { return 0; }
  int64_t GetDTS() const override { return 0; }
  int64_t GetPTT() const override { return 0; }
  // Eleven bits across two bytes: 0x123 is stored as 4 in byte 5 and 0x23 in the upper six bits of
  // byte 6, and 4 << 6 | 0x23 restores it.
  int GetBufferFullness() const override { return (data_[5] & 0x1F) << 6 | data_[6] >> 2; }
  // The header stores the block count minus one.
  int GetRawDataBlockCount() const override { return (data_[6] & 3) + 1; }
  int GetSampleCount() const override { return GetRawDataBlockCount() * 1024; }
  boost::intrusive_ptr<qvaac::AACInfo> GetInfo() const override { return info_; }

 private:
  // Must be declared before owner_: members are initialised in declaration order, and bytes.get()
  // has to run before the move empties bytes.
  uint8_t* data_;
  std::shared_ptr<uint8_t[]> owner_;
  int size_;
  boost::intrusive_ptr<qvaac::AACInfo> info_;
};

class AACParser : public qvaac::AACParser {
 public:
  ~AACParser() override {
    if (graph_) {
      // An exception leaving a destructor would end the program, so a failing Inactivate is
      // swallowed.
      try {
        graph_->Inactivate();
      } catch (const std::exception&) {
      }
    }
  }
  void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override { info = info_; }
  void Activate() override {
    if (!source_)
      throw qverror::LogicException("AACParser::Activate no source.  Call Connect", kModule,
                                    __LINE__);
    // A frame left from an earlier activation must go first, or the NextUnit call below would
    // return it instead of reading the stream.
    first_.reset();
    if (graph_) graph_->Inactivate();
    graph_ = qvstream::GraphManager::CreateInstance();
    arranger_ = qvutil::ContinuousBufferSourceSizeArranger::CreateInstance();
    graph_->Register(arranger_);
    arranger_->Connect(source_);
    graph_->Activate();
    boost::intrusive_ptr<qvstream::MediaUnit> unit;
    // Header errors pass straight through to the caller of Activate; a null unit means not even
    // one whole frame was available.
    NextUnit(unit);
    first_ = boost::intrusive_ptr<qvaac::AACUnit>(dynamic_cast<qvaac::AACUnit*>(unit.get()));
    if (!first_)
      throw qverror::StreamTooShortException(
          "[AACParser] even single unit is not available. Failed to get information.", kModule,
          __LINE__);
  }
  void Inactivate() override {
    if (graph_) graph_->Inactivate();
    first_.reset();
  }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (first_) {
      out = first_;
      first_.reset();
      return;
    }
    if (!arranger_) return;
    arranger_->SetUnitSize(kHeader);
    const qvstream::ContinuousBufferUnitPtr head = arranger_->NextTypedUnit();
    // Fewer than 7 bytes left counts as the end of the stream, not as an error.
    if (!head || head->GetSize() != kHeader) return;
    const uint8_t* h = head->GetBuffer();
    // Made before the header is checked, so the info exists even when the checks below throw.
    if (!info_) info_ = new AACParserInfo(h);
    if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0)
      throw qverror::InvalidStreamException("AAC Parser: expected 12-bit syncword from ADTS header",
                                            kModule, __LINE__);
    // Masks the two layer bits, which ADTS requires to be 0.
    if (h[1] & 6)
      throw qverror::InvalidStreamException(
          "AAC Parser: 00 code in ADTS header to indicate Layer 2", kModule, __LINE__);
    // A 13-bit length that includes the header, so at most 8191. A frame of 300 bytes has 0, 37
    // and 4 in the three parts: 37 * 8 + 4 = 300.
    const uint32_t frame_length = uint32_t(h[3] & 3) << 11 | uint32_t(h[4]) << 3 | h[5] >> 5;
    // A length shorter than the header itself would ask for a negative rest.
    if (frame_length < kHeader)
      throw qverror::InvalidStreamException(
          platform::Format("AAC Parser: frame_length %u is shorter than the ADTS header",
                           frame_length),
          kModule, __LINE__);
    uint8_t header[kHeader];
    // Copied out before the arranger is asked again, so nothing below relies on h.
    std::memcpy(header, h, kHeader);
    arranger_->SetUnitSize(frame_length - kHeader);
    const qvstream::ContinuousBufferUnitPtr rest = arranger_->NextTypedUnit();
    // A frame cut off by the end of the data is dropped and ends the stream.
    if (!rest || rest->GetSize() != frame_length - kHeader) return;
    // Header and rest are joined in one block because the unit reads its fields at fixed header
    // offsets.
    std::shared_ptr<uint8_t[]> bytes(new uint8_t[frame_length]);
    std::memcpy(bytes.get(), header, kHeader);
    std::memcpy(bytes.get() + kHeader, rest->GetBuffer(), frame_length - kHeader);
    out =
        new AACParserContinuousBufferUnit(std::move(bytes), static_cast<int>(frame_length), info_);
  }

 private:
  boost::intrusive_ptr<qvstream::ContinuousBufferSource> source_;
  qvstream::GraphManagerPtr graph_;
  qvutil::ContinuousBufferSourceSizeArrangerPtr arranger_;
  boost::intrusive_ptr<qvaac::AACUnit> first_;
  boost::intrusive_ptr<AACParserInfo> info_;
};

}  // namespace detail

boost::intrusive_ptr<AACParser> AACParser::CreateInstance() {
  return new detail::AACParser();
}

}  // namespace qvaac
