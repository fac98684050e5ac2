// The in-process MPEG-1/2 video encoder element. It sits between a video source (host frames,
// or a segment of the grid) and an MPEG video parser: Activate fills the codec's set-up record
// and extension chain from the parameter, and each pull runs one `_mve_encode@4` call, during
// which the codec pulls pictures back through GetVideoFrame. A failure while supplying a picture
// is kept and raised from the pull, so a broken source never ends the stream as if complete.
#include "qvmpeg/mpeg_video_encoder.h"

#include <algorithm>
#include <boost/format.hpp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "qverror/exceptions.h"
#include "qvmpeg/mpeg_video_headers.h"
#include "qvmpeg/param_dump.h"
#include "qvmpeg/xqempeg.h"
#include "qvmpeg/xqempeg_abi.h"

namespace qvmpeg {
namespace detail {
namespace {

// Adapts a callback-driven codec library to elements that are pulled for units. Connect and
// SetParam must come before Activate, which settles the picture size, builds the linked records
// held as members and opens a context whose user field leads the static callbacks back to the
// object. NextUnit then drives the codec, SupplyFrame and SupplyUserData answer it from inside,
// and the output leaves as a heap copy. A non-null context_ marks an active element, and
// supply_error_ carries a failure past the codec's C-style calls to the pull.
const char kModule[] = "qvmpeg\\modules\\NT\\mpeg_video_encoder";

// Frame rates by frame_rate_code; 0 stands for a rate outside the table.
const qvvideo::Rational kFrameRates[9] = {{1, 1},  {24000, 1001}, {24, 1},
                                          {25, 1}, {30000, 1001}, {30, 1},
                                          {50, 1}, {60000, 1001}, {60, 1}};

// The search starts at 1 because entry 0 is a placeholder, so a rate of 1/1 also gives 0. Rates
// are compared as exact fractions: 30000/1001 gives 4, while 2997/100 gives 0.
int FrameRateCode(qvvideo::Rational rate) {
  for (int i = 1; i < 9; ++i)
    if (kFrameRates[i] == rate) return i;
  return 0;
}

struct ProfileLevel {
  int32_t profile, level;
};
// Indexed by the parameter's profile-and-level code, so the order of the rows matters: code 3
// selects profile 4 with level 8. Code 13 has no row, and BuildSetup handles it before any lookup.
const ProfileLevel kProfileLevels[13] = {{5, 8}, {4, 4}, {4, 6}, {4, 8}, {4, 10}, {3, 8}, {3, 10},
                                         {2, 6}, {1, 4}, {1, 6}, {1, 8}, {6, 8},  {6, 4}};

int32_t Profile(int code) {
  if (code < 0 || code > 12) throw std::invalid_argument("Unknown profile");
  return kProfileLevels[code].profile;
}

int32_t Level(int code) {
  if (code < 0 || code > 12) throw std::invalid_argument("Unknown level");
  return kProfileLevels[code].level;
}

// Moves the parameter's 0 to 2 up to the codec's 1 to 3, and throws for anything else so that no
// unknown value reaches the record.
int32_t ChromFormat(int chroma) {
  if (chroma < 0 || chroma > 2) throw std::invalid_argument("Unknown chrom_format");
  return chroma + 1;
}

// The sign matters here: 0, 1 and 2 become 1, 0 and -1.
int32_t FieldPicture(int structure) {
  switch (structure) {
    case 0:
      return 1;
    case 1:
      return 0;
    case 2:
      return -1;
    default:
      throw std::invalid_argument("Unknown picture structure");
  }
}

// What the codec's memory failure most likely was: the system's available memory, as a
// 2 MiB to 2 GiB block size, read from the figure instead of trying allocations that big.
std::string MemoryDetail() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  long long kib = -1;
  while (meminfo >> key) {
    long long value = 0;
    std::string unit;
    if (!(meminfo >> value)) break;
    // Takes the rest of the line, not one word, because some entries have no unit and a word read
    // there would swallow the next key.
    std::getline(meminfo, unit);
    if (key == "MemAvailable:") {
      kib = value;
      break;
    }
  }
  // Still -1 when the file cannot be read or lacks the entry; the empty text then leaves the
  // caller's message without a detail.
  if (kib < 0) return std::string();
  // The number printed is one above the capped figure: 1500000 kB gives 1464, and the text says
  // 1465 MB.
  const long long mib = std::min<long long>(kib / 1024, 2048);
  if (mib < 2) return std::string();
  return (boost::format("memory allocation failure for %d MB") % (mib + 1)).str();
}

// One chunk of coded stream: a heap copy of what the codec produced in one call.
class EncodedChunk : public qvstream::ContinuousBufferUnit {
 public:
  // Copying frees the unit from the context's buffer, so a consumer may hold it after the context
  // is closed.
  EncodedChunk(const uint8_t* data, uint32_t size) : bytes_(new uint8_t[size]), size_(size) {
    std::memcpy(bytes_.get(), data, size);
  }
  uint8_t* GetBuffer() const override { return bytes_.get(); }
  uint32_t GetSize() const override { return size_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  uint32_t size_;
};

}  // namespace

class MpegVideoEncoder : public qvmpeg::MpegVideoEncoder {
 public:
  // The buffer of one user-data block: every byte 0xFF, so it can never hold a start code.
  class DummyUserData : public qvstream::ContinuousBufferUnit {
   public:
    explicit DummyUserData(uint32_t size) : bytes_(size, 0xFF) {}
    uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
    uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }

   private:
    std::vector<uint8_t> bytes_;
  };

  explicit MpegVideoEncoder(const std::string& path) : access_(path) {
    dumper_ = ParamDumper::FromRegistry();
  }

  ~MpegVideoEncoder() override {
    // An element dropped while active must not leave a run behind in a library about to go.
    if (context_) access_.MveDeinitialize(context_);
  }

  void Connect(const qvvideo::VideoSourcePtr& source) override { source_ = source; }
  void SetParam(const MpegVideoEncoderParamPtr& param) override { param_ = param; }
  void SetThreadCount(int32_t threads) override { threads_ = threads; }

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  // Activate puts this same question to its own source before a multi-pass run; a consumer asking
  // it here is told no.
  bool QueryCapability() override { return false; }

  void Activate() override;
  void Inactivate() override;
  void NextUnit(qvstream::MediaUnitPtr& unit) override;

 private:
  void BuildSetup();
  int32_t SupplyFrame(uintptr_t frame);
  void SupplyUserData(int which);
  static int32_t GetVideoFrame(MVE_CONTEXT* context, uintptr_t frame);
  static void SupplyFirstUserData(MVE_CONTEXT* context);
  static void SupplySecondUserData(MVE_CONTEXT* context);
  static void SupplyThirdUserData(MVE_CONTEXT* context);
  // Valid only once Activate has stored the object in user, which happens after MveInitialize
  // returns. The callbacks therefore test user for zero before coming here.
  static MpegVideoEncoder* Of(MVE_CONTEXT* context) {
    return reinterpret_cast<MpegVideoEncoder*>(context->user);
  }

  qvvideo::VideoSourcePtr source_;
  // The records from here to display_ point at each other by address through ext_param, so a copy
  // of this object would have a chain leading into the original.
  MVE_SETUP setup_;
  MVE_MPEG2 mpeg2_;
  MVE_VBR vbr_;
  MVE_PULL_DOWN pull_down_;
  MVE_USER_DATA user_data_;
  MVE_VBV vbv_;
  MVE_DISPLAY_EXTENSION display_;
  // Null while inactive; whoever closes the context must also null this, or the destructor would
  // close it a second time.
  MVE_CONTEXT* context_ = nullptr;
  // May be null, in which case no record is dumped.
  std::unique_ptr<ParamDumper> dumper_;
  XqempegAccess access_;
  // Holds the size and rate settled by Activate. BuildSetup reads both, and SupplyFrame checks
  // each picture against the size.
  MpegVideoInfoPtr output_info_;
  // Keeps the block alive after the callback returns, since the context then holds a bare pointer
  // into it. The next non-empty block replaces it.
  boost::intrusive_ptr<DummyUserData> current_user_data_;
  MpegVideoEncoderParamPtr param_;
  // Copied into the set-up record by BuildSetup, so a change takes effect at the next Activate.
  int32_t threads_ = 4;  // a fixed count: the bytes do not follow the machine's cores
  // The first failure of the frame supply, raised by the pull that ran it.
  std::exception_ptr supply_error_;
};

void MpegVideoEncoder::Activate() {
  if (!param_)
    throw std::invalid_argument(
        "[MpegVideoEncoder::Activate] parameter is not set. Maybe SetParam is not called?");
  if (!source_) throw std::logic_error("[MpegVideoEncoder::Activate] source is not connected.");
  if (param_->GetVbrMode() > 1 && !source_->QueryCapability())
    throw qverror::MultiPassNotSupportedException(
        "[MpegVideoEncoder::Activate] source does not support multi pass", kModule, __LINE__);
  if (context_) {  // activated again without an inactivation in between
    access_.MveDeinitialize(context_);
    context_ = nullptr;
  }

  // The parameter's size is only the fallback: a source that reports its own frame size overrides
  // it.
  qvvideo::FrameSize size = param_->GetFrameSize();
  if (qvvideo::VideoInfoPtr info = source_->GetVideoInfo()) {
    boost::intrusive_ptr<qvvideo::HasFrameSize> facet;
    info->QueryFrameSize(facet);
    if (facet) size = facet->GetFrameSize();
  }
  const qvvideo::Rational rate = param_->GetFrameRate();
  output_info_ = new detail::MpegVideoInfo(
      param_->GetBitRate(), rate.numerator(), rate.denominator(), size.width, size.height,
      param_->GetAspectRatioCode(), param_->GetVbvBufferSize(), param_->GetProfileAndLevel(),
      param_->GetFrameMode(), param_->GetChromaFormat(), param_->IsVariableBitRate());

  // Needs output_info_ from just above, because the frame size and rate code are taken from it.
  BuildSetup();
  // A failure left from an earlier run would make SupplyFrame report the end of input at once and
  // the first pull raise it again.
  supply_error_ = nullptr;
  context_ = static_cast<MVE_CONTEXT*>(access_.MveInitialize(&setup_));
  if (context_) context_->user = reinterpret_cast<uintptr_t>(this);
  // Initialization can fail in two ways: with no context at all, reported as -1, or with a context
  // that carries an error code and still has to be closed.
  if (!context_ || context_->error_code != 0) {
    // Both values are copied out first, because the context must not be read once it has been
    // deinitialized.
    const int32_t error_code = context_ ? context_->error_code : -1;
    const uint32_t status_flags = context_ ? context_->status_flags : 0;
    if (context_) {
      access_.MveDeinitialize(context_);
      context_ = nullptr;
    }
    const std::string detail = error_code == kMveErrorMemory ? MemoryDetail() : std::string();
    throw qverror::InvalidParameterException(
        "MPEG Video Parameter", "N/A",
        (boost::format("xqempeg3 failed to initialize video encoder with error_code: %d, "
                       "status_flags: 0x%08x. %s") %
         error_code % status_flags % detail)
            .str(),
        kModule, __LINE__);
  }
}

void MpegVideoEncoder::BuildSetup() {
  const MpegVideoEncoderParam& p = *param_;
  void* head = nullptr;
  // Puts each record in front of the chain, so the last one linked comes first: with only the
  // first two, setup_ leads to vbr_, then mpeg2_, then null. A record must be cleared before it is
  // linked, since clearing it later would wipe ext_param and cut off the rest.
  auto link = [&head](auto& record) {
    record.ext_param = head;
    head = &record;
  };

  const int profile_level = p.GetProfileAndLevel();
  // Code 13 leaves the MPEG-2 record out altogether; other codes outside 0 to 12 throw in Profile.
  if (profile_level != 13) {
    mpeg2_ = MVE_MPEG2{};
    mpeg2_.profile = Profile(profile_level);
    mpeg2_.level = Level(profile_level);
    // Frame mode 0 sets the progressive flag and mode 2 the top-field flag; any other mode leaves
    // both at 0.
    mpeg2_.progressive_seq = p.GetFrameMode() == 0 ? 1 : 0;
    mpeg2_.top_field_first = p.GetFrameMode() == 2 ? 1 : 0;
    mpeg2_.chrom_format = ChromFormat(p.GetChromaFormat());
    mpeg2_.field_picture = FieldPicture(p.GetPictureStructure());
    mpeg2_.intra_dc_bits = p.GetIntraDcBits();
    link(mpeg2_);
    if (dumper_) dumper_->DumpMpeg2(&mpeg2_);
  }
  // Mode 2 sends no VBR record. Mode 0 sends one but forces vbr_mode to 0, whatever the
  // parameter's own VBR mode says.
  if (p.GetRateControlMode() != 2) {
    vbr_ = MVE_VBR{};
    vbr_.vbr_mode = p.GetRateControlMode() == 0 ? 0 : p.GetVbrMode();
    // Higher quality gives a lower quantizer: 100 gives 4, 50 gives 20 and 0 gives 36. Fractions
    // are cut off, so 90 gives 7.2 and then 7.
    vbr_.ip_quant = static_cast<int32_t>((100.0 - p.GetVbrQuality()) / 3.125 + 4.0);
    vbr_.max_bit_rate = static_cast<uint32_t>(p.GetBitRate());
    vbr_.min_bit_rate = static_cast<uint32_t>(p.GetMinBitRate());
    vbr_.expense_buffer_size = static_cast<uint32_t>(p.GetExpenseBufferSize());
    vbr_.reservoir_buffer_size = static_cast<uint32_t>(p.GetReservoirBufferSize());
    link(vbr_);
    if (dumper_) dumper_->DumpVbr(&vbr_);
  }
  const qvvideo::Rational encode_rate = p.GetEncodeFrameRate();
  // A rate of 1/1 means that no separate encode rate was set.
  if (encode_rate != qvvideo::Rational(1, 1)) {
    pull_down_ = MVE_PULL_DOWN{};
    // The length of one frame in 27 MHz ticks: 24000/1001 gives 1126125. The product is formed in
    // 64 bits before the division, as 27000000 * 1001 would overflow 32.
    pull_down_.original_frame_clock = static_cast<int32_t>(
        int64_t{27000000} * encode_rate.denominator() / encode_rate.numerator());
    link(pull_down_);
    if (dumper_) dumper_->DumpPullDown(&pull_down_);
  }
  // Only the callbacks are registered here; the block sizes are read from the parameter each time
  // the codec asks.
  if (dynamic_cast<const MpegVideoEncoderUserDataParam*>(&p)) {
    user_data_ = MVE_USER_DATA{};
    user_data_.first = &SupplyFirstUserData;
    user_data_.second = &SupplySecondUserData;
    user_data_.third = &SupplyThirdUserData;
    link(user_data_);
  }
  // -1 means unset, and one value without the other is ignored.
  if (p.GetVbvStartOccupancy() != -1 && p.GetVbvEndOccupancy() != -1) {
    vbv_ = MVE_VBV{};
    vbv_.start_occupancy = static_cast<uint32_t>(p.GetVbvStartOccupancy());
    vbv_.end_occupancy = static_cast<uint32_t>(p.GetVbvEndOccupancy());
    link(vbv_);
    if (dumper_) dumper_->DumpVbv(&vbv_);
  }
  // Looks at the parameter's size, whereas setup_ below takes the size settled in Activate, which
  // may have come from the source.
  if (p.GetFrameSize() == qvvideo::FrameSize{1440, 1080}) {
    display_ = MVE_DISPLAY_EXTENSION{};
    display_.video_format = 0;
    display_.color_primaries = 1;
    display_.transfer_characteristics = 1;
    display_.matrix_coefficients = 1;
    display_.display_xs = 1440;
    display_.display_ys = 1080;
    link(display_);
    if (dumper_) dumper_->DumpDisplayExtension(&display_);
  }

  const qvvideo::FrameSize size = output_info_->GetFrameSize();
  setup_ = MVE_SETUP{};
  setup_.oem_code = kMveOemCode;
  // Must follow the last link call, since head is the front of the finished chain; it is null when
  // no record was added.
  setup_.ext_param = head;
  // The parameter can add flags to the default ones but cannot clear them.
  setup_.mode_flags = kMveModeDefault | static_cast<uint32_t>(p.GetModeFlags());
  setup_.sequence_header_interval = p.RepeatsSequenceHeader() ? 1 : 0;
  setup_.frame_xs = size.width;
  setup_.frame_ys = size.height;
  setup_.aspect_ratio_code = p.GetAspectRatioCode();
  setup_.vbv_buffer_size = p.GetVbvBufferSize();
  setup_.bit_rate = static_cast<uint32_t>(p.GetBitRate());
  setup_.frame_rate_code = FrameRateCode(output_info_->GetFrameRate());
  setup_.max_gop_frames = p.GetMaxGopFrames();
  // -1 asks for the default distance, 3.
  setup_.max_ip_distance = p.GetMaxIPDistance() == -1 ? 3 : p.GetMaxIPDistance();
  setup_.quality_code = p.GetQualityCode();
  setup_.time_code = p.GetTimeCode();
  setup_.get_video_frame = &GetVideoFrame;
  setup_.thread_count = threads_;
  if (dumper_) dumper_->DumpSetup(&setup_);
}

void MpegVideoEncoder::Inactivate() {
  if (context_) {
    access_.MveDeinitialize(context_);
    context_ = nullptr;
  }
}

void MpegVideoEncoder::NextUnit(qvstream::MediaUnitPtr& unit) {
  unit.reset();
  if (!context_) return;
  // Once the codec has finished, MveEncode is not called again. A stored failure stays until the
  // next Activate, so repeated pulls raise it each time.
  if (context_->status_flags & kMveFinished) {
    // A failure the codec took for the end of its input is the stream's end only in name.
    if (supply_error_) std::rethrow_exception(supply_error_);
    return;
  }
  try {
    access_.MveEncode(context_);
    // Checked before the codec's own error code, so that the cause in the source is reported and
    // not the codec's reaction to it.
    if (supply_error_) std::rethrow_exception(supply_error_);
    if (context_->error_code != 0)
      throw qverror::InvalidStreamException(
          (boost::format("[MpegVideoEncoder::NextUnit] xqempeg3 failed to encode video with "
                         "error_code: %d") %
           context_->error_code)
              .str(),
          kModule, __LINE__);
    if (context_->size == 0 || !context_->data) return;
    qvstream::ContinuousBufferUnitPtr out = new EncodedChunk(context_->data, context_->size);
    unit = out;
  } catch (const std::exception& e) {
    platform::DebugOutput(std::string("[MpegVideoEncoder::NextUnit] catch exception: ") + e.what());
    throw;
  } catch (...) {
    platform::DebugOutput("[MpegVideoEncoder::NextUnit] fatal error");
    unit.reset();
  }
}

// Returns 1 when the codec's frame has been filled and 0 when there is no more input. Exceptions
// are caught and stored here because they would otherwise unwind through the codec's own code.
int32_t MpegVideoEncoder::SupplyFrame(uintptr_t frame) {
  // After a failure the input is over: the codec flushes, and the pull raises the failure.
  if (supply_error_) return 0;
  try {
    qvvideo::VideoUnitPtr picture = source_->NextTypedUnit();
    if (!picture) return 0;
    // Lines are counted from the picture's offset, so 1088 lines with an offset of 8 just satisfy
    // a height of 1080. The stride must cover two bytes per pixel, 2880 for a width of 1440, which
    // also refuses a negative stride.
    const qvvideo::FrameSize size = output_info_->GetFrameSize();
    // The codec reads a whole picture of the activation's size: a smaller one is refused.
    if (picture->GetLineCount() - picture->GetLineOffset() < size.height ||
        picture->GetStride() < size.width * 2 || !picture->GetData())
      throw qverror::InvalidStreamException(
          (boost::format("[MpegVideoEncoder::GetVideoFrame] the picture (%d lines of %d bytes) "
                         "is smaller than the %dx%d frame seen at activation") %
           (picture->GetLineCount() - picture->GetLineOffset()) % picture->GetStride() %
           size.width % size.height)
              .str(),
          kModule, __LINE__);
    access_.MveConvert(reinterpret_cast<uintptr_t>(context_), frame, 0,
                       reinterpret_cast<uintptr_t>(picture->GetData()),
                       static_cast<uintptr_t>(static_cast<intptr_t>(picture->GetStride())),
                       static_cast<uintptr_t>(size.width), static_cast<uintptr_t>(size.height), 0);
    return 1;
  } catch (const std::exception& e) {
    platform::DebugOutput(std::string("[MpegVideoEncoder::GetVideoFrame] catch exception: ") +
                          e.what());
    supply_error_ = std::current_exception();
    return 0;
  } catch (...) {
    platform::DebugOutput("[MpegVideoEncoder::GetVideoFrame] fatal");
    // Raised as a standard exception, so the pull reports it instead of ending the stream.
    supply_error_ = std::make_exception_ptr(
        qverror::RuntimeException("[MpegVideoEncoder::GetVideoFrame] fatal", kModule, __LINE__));
    return 0;
  }
}

// Without an object to ask, the codec is told that the input has ended.
int32_t MpegVideoEncoder::GetVideoFrame(MVE_CONTEXT* context, uintptr_t frame) {
  return context && context->user ? Of(context)->SupplyFrame(frame) : 0;
}

// Answers through the context's data and size fields, the same ones NextUnit reads for coded
// output.
void MpegVideoEncoder::SupplyUserData(int which) {
  const auto* sizes = dynamic_cast<const MpegVideoEncoderUserDataParam*>(param_.get());
  if (!sizes || !context_) return;
  const int32_t size = which == 0   ? sizes->GetFirstUserDataSize()
                       : which == 1 ? sizes->GetSecondUserDataSize()
                                    : sizes->GetThirdUserDataSize();
  // Both fields are cleared for a missing block, or the codec would find whatever they held
  // before.
  if (size <= 0) {
    context_->data = nullptr;
    context_->size = 0;
    return;
  }
  current_user_data_ = new DummyUserData(static_cast<uint32_t>(size));
  context_->data = current_user_data_->GetBuffer();
  context_->size = current_user_data_->GetSize();
}

// The callback signature carries no index, so each of the three blocks has its own entry point
// that supplies the number.
void MpegVideoEncoder::SupplyFirstUserData(MVE_CONTEXT* context) {
  if (context && context->user) Of(context)->SupplyUserData(0);
}
void MpegVideoEncoder::SupplySecondUserData(MVE_CONTEXT* context) {
  if (context && context->user) Of(context)->SupplyUserData(1);
}
void MpegVideoEncoder::SupplyThirdUserData(MVE_CONTEXT* context) {
  if (context && context->user) Of(context)->SupplyUserData(2);
}

}  // namespace detail

// The new element is idle: until a parameter and a source are set and Activate succeeds, NextUnit
// gives empty units.
boost::intrusive_ptr<MpegVideoEncoder> MpegVideoEncoder::CreateInstance(
    const std::string& codec_path) {
  return new detail::MpegVideoEncoder(codec_path);
}

}  // namespace qvmpeg
