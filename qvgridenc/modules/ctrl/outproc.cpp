// Out-of-process encoding, controller side, and the records both processes build.
#include "qvgridenc/outproc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/make_shared.hpp>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "platform/descriptor_wait.h"
#include "qvcodec/yx_video.h"
#include "qvdv/dv_parser.h"
#include "qverror/exceptions.h"
#include "qvgridenc/exceptions.h"
#include "qvgridenc/graph_proc.h"
#include "qvgridenc/logger.h"
#include "qvgridenc/remote.h"
#include "qvipc/cleanup.h"
#include "qvipc/outproc_protocol.h"
#include "qvmpeg/mpeg_video.h"
#include "qvvideo/shared_picture.h"

// Handed to posix_spawn, so that a worker starts with the environment of the controller.
extern char** environ;

namespace qvgridenc {
namespace detail {
namespace {

const char kProxyModule[] = "qvgridenc\\modules\\ctrl\\outproc_proxy_encoder";
const char kModule[] = "qvgridenc\\modules\\ctrl\\outproc_processor";

// The memory coded results are copied into, kept for the next results as they go. Taken fresh
// from the heap, it went back to the kernel as the results were written out and was faulted
// in again a few pages a picture. Only as many bytes are kept as were in use at once, at most
// kKeptBytes.
class ResultMemory {
 public:
  static ResultMemory& Get() {
    static auto* memory = new ResultMemory;  // units may go after the module's statics
    return *memory;
  }
  // Hands out the smallest kept block that holds size bytes, or else a new one. The second value
  // is the real capacity, which may be far more than was asked for and must come back with the
  // block. A new block is allocated after the lock is released, so other threads need not wait for
  // the heap.
  std::pair<std::unique_ptr<uint8_t[]>, size_t> Take(size_t size) {
    {
      std::lock_guard lock(mutex_);
      auto it = free_.lower_bound(size);
      if (it != free_.end()) {
        std::pair<std::unique_ptr<uint8_t[]>, size_t> block{std::move(it->second), it->first};
        kept_ -= it->first;
        free_.erase(it);
        return block;
      }
    }
    // Rounded up, so that a block serves results of about its size.
    const size_t capacity = std::max<size_t>((size + kGrain - 1) / kGrain * kGrain, kGrain);
    return {std::unique_ptr<uint8_t[]>(new uint8_t[capacity]), capacity};
  }
  void GiveBack(std::unique_ptr<uint8_t[]> bytes, size_t capacity) {
    std::lock_guard lock(mutex_);
    // kept_ does not pass kKeptBytes, so the subtraction cannot wrap. With 31 MB kept, a block of
    // 1 MB still fits, while one of 2 MB is freed as bytes goes out of scope.
    if (capacity > kKeptBytes - kept_) return;
    kept_ += capacity;
    free_.emplace(capacity, std::move(bytes));
  }

 private:
  static constexpr size_t kGrain = size_t{16} << 10;
  static constexpr size_t kKeptBytes = size_t{32} << 20;
  std::mutex mutex_;
  std::multimap<size_t, std::unique_ptr<uint8_t[]>> free_;  // by capacity
  size_t kept_ = 0;
};

// A coded result in memory of its own, independent of the section it was read from. size_ is the
// length of the result and capacity_ that of the block; the block must go back with its capacity,
// since ResultMemory files it by that number.
class ResultUnit : public qvstream::ContinuousBufferUnit {
 public:
  ResultUnit(const uint8_t* bytes, uint32_t size) : size_(size) {
    std::tie(bytes_, capacity_) = ResultMemory::Get().Take(size);
    if (size) std::memcpy(bytes_.get(), bytes, size);
  }
  ~ResultUnit() override { ResultMemory::Get().GiveBack(std::move(bytes_), capacity_); }
  uint8_t* GetBuffer() const override { return bytes_.get(); }
  uint32_t GetSize() const override { return size_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0;
  uint32_t size_;
};

// Integers travel in 128-byte blocks, most significant byte first; strings as a length block
// and at least 128 bytes holding the text and its zero.
void AppendInt(std::vector<uint8_t>& out, int32_t value) {
  uint8_t block[128] = {};
  const auto v = uint32_t(value);
  // 720 is 0x000002D0 and is written as 0, 0, 2, 208, followed by 124 zero bytes.
  block[0] = uint8_t(v >> 24);
  block[1] = uint8_t(v >> 16);
  block[2] = uint8_t(v >> 8);
  block[3] = uint8_t(v);
  out.insert(out.end(), block, block + sizeof block);
}

void AppendString(std::vector<uint8_t>& out, const std::string& text) {
  const size_t with_zero = text.size() + 1;
  // A text of 5 characters takes 128 bytes, and so does one of 127 together with its zero; one of
  // 200 takes 201.
  const size_t n = with_zero < 128 ? 128 : with_zero;
  AppendInt(out, int32_t(n));
  const size_t start = out.size();
  // The new bytes are zero, so the end of the text needs no write of its own.
  out.resize(start + n, 0);
  std::memcpy(out.data() + start, text.data(), text.size());
}

// Reads back, front to back, what AppendInt and AppendString wrote, from memory it does not own.
// pos_ does not pass size_, so size_ - pos_ cannot wrap, and a request for more than is left
// throws before anything is read.
class BlockReader {
 public:
  BlockReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int32_t Int() {
    const uint8_t* b = Take(128);
    return int32_t(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
  }
  std::string String() {
    const int32_t n = Int();
    if (n < 0) Short();
    const uint8_t* b = Take(size_t(n));
    // The text ends at its first zero, or with the block if there is none.
    return std::string(reinterpret_cast<const char*>(b),
                       strnlen(reinterpret_cast<const char*>(b), size_t(n)));
  }

 private:
  [[noreturn]] void Short() {
    throw std::runtime_error("[ExtraEncodeData::Deserialize] the extra encode data is truncated.");
  }
  const uint8_t* Take(size_t n) {
    if (n > size_ - pos_) Short();
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

const char kStart[] = "Start_ExtraEncodeData";
const char kEnd[] = "End_ExtraEncodeData";

// Answers exactly the facets whose flag the record sets.
class OutprocSourceVideoInfo : public qvvideo::HasFrameMode,
                               public qvvideo::HasFrameRate,
                               public qvvideo::HasFrameSize,
                               public qvvideo::HasAspectRatio {
 public:
  // Checked once here, so that a facet handed out later has a denominator other than zero. A
  // denominator whose flag is not set is not looked at, since its facet is not handed out.
  explicit OutprocSourceVideoInfo(const SourceVideoInfoRecord& r) : r_(r) {
    if (r.has_frame_rate && r.frame_rate_den == 0)
      throw std::runtime_error("[OutprocSourceVideoInfo] the frame rate is not valid.");
    if (r.has_aspect_ratio && r.aspect_den == 0)
      throw std::runtime_error("[OutprocSourceVideoInfo] the aspect ratio is not valid.");
  }
  void QueryFrameMode(boost::intrusive_ptr<qvvideo::HasFrameMode>& f) override {
    f = r_.has_frame_mode ? this : nullptr;
  }
  void QueryFrameRate(boost::intrusive_ptr<qvvideo::HasFrameRate>& f) override {
    f = r_.has_frame_rate ? this : nullptr;
  }
  void QueryFrameSize(boost::intrusive_ptr<qvvideo::HasFrameSize>& f) override {
    f = r_.has_frame_size ? this : nullptr;
  }
  void QueryAspectRatio(boost::intrusive_ptr<qvvideo::HasAspectRatio>& f) override {
    f = r_.has_aspect_ratio ? this : nullptr;
  }
  int32_t GetFrameMode() const override { return r_.frame_mode; }
  qvvideo::Rational GetFrameRate() const override {
    return qvvideo::Rational(r_.frame_rate_num, r_.frame_rate_den);
  }
  qvvideo::FrameSize GetFrameSize() const override { return {r_.width, r_.height}; }
  qvvideo::Rational GetAspectRatio() const override {
    return qvvideo::Rational(r_.aspect_num, r_.aspect_den);
  }

 private:
  SourceVideoInfoRecord r_;
};

// Its address is what counts, not its value: ModuleIdentifier makes a number of it.
std::atomic<int> g_module_anchor;

// Reference black of YUYV lines: luma 16, chroma 128; `bytes` is even.
void FillReferenceBlack(uint8_t* p, size_t bytes) {
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    p[i] = 16;
    p[i + 1] = 128;
  }
}

// States 720 x 480 in place of the upstream frame size. Frame mode, frame rate and aspect ratio
// are still answered by the upstream information.
class Conv486_480Info : public qvvideo::HasFrameSize {
 public:
  explicit Conv486_480Info(qvvideo::VideoInfoPtr upstream) : upstream_(std::move(upstream)) {}
  qvvideo::FrameSize GetFrameSize() const override { return {720, 480}; }
  void QueryFrameMode(boost::intrusive_ptr<qvvideo::HasFrameMode>& f) override {
    upstream_->QueryFrameMode(f);
  }
  void QueryFrameRate(boost::intrusive_ptr<qvvideo::HasFrameRate>& f) override {
    upstream_->QueryFrameRate(f);
  }
  void QueryAspectRatio(boost::intrusive_ptr<qvvideo::HasAspectRatio>& f) override {
    upstream_->QueryAspectRatio(f);
  }

 private:
  qvvideo::VideoInfoPtr upstream_;
};

// A view of the upstream picture that begins 6 lines further down, with no pixel copied. The line
// count stays and the offset grows by 6: count 486 and offset 0 become 486 and 6, which leaves 480
// lines from GetData on. unit_ keeps the pixels alive as long as the view.
class Conv486_480Unit : public qvvideo::VideoUnit {
 public:
  Conv486_480Unit(qvvideo::VideoUnitPtr unit, qvvideo::VideoInfoPtr info)
      : unit_(std::move(unit)), info_(std::move(info)) {}
  int32_t GetLineCount() const override { return unit_->GetLineCount(); }
  int32_t GetLineOffset() const override { return unit_->GetLineOffset() + 6; }
  uint8_t* GetData() const override { return unit_->GetData() + 6 * unit_->GetStride(); }
  int32_t GetStride() const override { return unit_->GetStride(); }
  qvvideo::Region GetRegion() const override { return unit_->GetRegion(); }
  void GetInfo(qvvideo::VideoInfoPtr& info) const override { info = info_; }

 private:
  qvvideo::VideoUnitPtr unit_;
  qvvideo::VideoInfoPtr info_;
};

class Conv486_480Impl : public Conv486_480 {
 public:
  void Connect(const qvvideo::VideoSourcePtr& source) override { upstream_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  // Throws unless the source states both its frame size and its frame rate. Only 720 x 486 is
  // cropped; other sizes pass through unchanged. crop_ is cleared first, because the source may
  // have had another size at an earlier activation.
  void Activate() override {
    if (!upstream_) throw std::logic_error("[Conv486_480::Activate] source is not connected.");
    crop_ = false;
    info_ = upstream_->GetVideoInfo();
    boost::intrusive_ptr<qvvideo::HasFrameSize> size;
    boost::intrusive_ptr<qvvideo::HasFrameRate> rate;
    if (info_) {
      info_->QueryFrameSize(size);
      info_->QueryFrameRate(rate);
    }
    // typeid needs the object itself, not the pointer, to name the real class of the source in the
    // messages.
    const qvvideo::VideoSource& source = *upstream_;
    const std::string name = typeid(source).name();
    if (!size)
      throw std::logic_error("[Conv486_480::Activate] The source element(" + name +
                             ") doesn't have frame size in video info.");
    if (!rate)
      throw std::logic_error("[Conv486_480::Activate] The source element(" + name +
                             ") doesn't have frame rate in video info.");
    if (size->GetFrameSize() == qvvideo::FrameSize{720, 486}) {
      // The wrapper receives the upstream information before info_ is overwritten with the
      // wrapper.
      info_ = new Conv486_480Info(info_);
      crop_ = true;
    }
  }
  void Inactivate() override {}
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info = info_; }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    qvvideo::VideoUnitPtr picture = upstream_->NextTypedUnit();
    // A null picture is handed on as the end of the stream.
    if (!picture) return;
    if (crop_)
      unit = new Conv486_480Unit(picture, info_);
    else
      unit = picture;
  }

 private:
  qvvideo::VideoSourcePtr upstream_;
  qvvideo::VideoInfoPtr info_;
  bool crop_ = false;
};

}  // namespace

// A missing key and an empty value look the same to the caller.
std::string ExtraEncodeData::Get(const std::string& key) const {
  const auto it = map_.find(key);
  return it == map_.end() ? std::string() : it->second;
}

// Writes a start mark, the number of pairs, the pairs and an end mark. An empty map takes 256 +
// 128 + 256 = 640 bytes, and a pair of short texts adds 512.
std::vector<uint8_t> ExtraEncodeData::Serialize() const {
  std::vector<uint8_t> out;
  AppendString(out, kStart);
  AppendInt(out, int32_t(map_.size()));
  for (const auto& [key, value] : map_) {  // std::map: ascending byte-wise key order
    AppendString(out, key);
    AppendString(out, value);
  }
  AppendString(out, kEnd);
  return out;
}

// Expects exactly the order that Serialize writes. A wrong mark throws std::logic_error, data that
// runs out throws std::runtime_error from BlockReader. A count of zero or less reads no pairs, and
// bytes after the end mark are not looked at.
ExtraEncodeData ExtraEncodeData::Deserialize(const uint8_t* data, size_t size) {
  ExtraEncodeData extra;
  BlockReader in(data, size);
  const char kOutOfStep[] =
      "[ExtraEncodeData::Deserialize] serialization is not sync. programmer's error.";
  if (in.String() != kStart) throw std::logic_error(kOutOfStep);
  const int32_t count = in.Int();
  for (int32_t i = 0; i < count; ++i) {
    // The key is read in a statement of its own. C++ does not fix the order in which arguments are
    // evaluated, so two reads within one call could swap key and value.
    std::string key = in.String();
    extra.Set(key, in.String());
  }
  if (in.String() != kEnd) throw std::logic_error(kOutOfStep);
  return extra;
}

// Flattens the parameters into plain numbers that can go through shared memory. Some fields are
// named differently from their source: duration takes GetStartTime, source_rate_num and
// source_rate_den take GetEncodeFrameRate, and encoder_value1 takes GetEncodeBitRate.
MpegParamRecord MakeMpegParamRecord(const qvmpeg::MpegVideoEncoderParam& p) {
  MpegParamRecord r;
  const qvvideo::Rational rate = p.GetFrameRate();
  r.frame_rate_num = rate.numerator();
  r.frame_rate_den = rate.denominator();
  r.width = p.GetFrameSize().width;
  r.height = p.GetFrameSize().height;
  r.stream_type = p.GetStreamType();
  r.bit_rate = p.GetBitRate();
  r.buffer_size = p.GetBufferSize();
  r.aspect_ratio_code = p.GetAspectRatioCode();
  r.vbv_buffer_size = p.GetVbvBufferSize();
  r.video_flag = p.IsVariableBitRate() ? 1 : 0;
  r.profile_level = p.GetProfileAndLevel();
  r.frame_mode = p.GetFrameMode();
  r.chroma_format = p.GetChromaFormat();
  r.encoder_value1 = p.GetEncodeBitRate();
  r.min_bit_rate = p.GetMinBitRate();
  r.sequence_header_every_gop = p.RepeatsSequenceHeader() ? 1 : 0;
  r.max_gop_length = p.GetMaxGopFrames();
  r.max_reference_distance = p.GetMaxIPDistance();
  r.quality = p.GetQualityCode();
  r.mode_flags = p.GetModeFlags();
  const qvvideo::Rational source = p.GetEncodeFrameRate();
  r.source_rate_num = source.numerator();
  r.source_rate_den = source.denominator();
  r.intra_dc_precision = p.GetIntraDcBits();
  r.rate_control_mode = p.GetRateControlMode();
  r.vbr_mode = p.GetVbrMode();
  r.vbr_quality = p.GetVbrQuality();
  r.reservoir_size = p.GetReservoirBufferSize();
  r.expense_size = p.GetExpenseBufferSize();
  r.picture_structure = p.GetPictureStructure();
  r.vbv_start_occupancy = p.GetVbvStartOccupancy();
  r.vbv_end_occupancy = p.GetVbvEndOccupancy();
  r.time_code = p.GetTimeCode();
  r.duration = p.GetStartTime();
  // Only the three sizes are taken over, not the data. Without this facet they keep the defaults
  // of the record, and MakeOutprocMpegParam chooses its class by them.
  if (auto* u = dynamic_cast<const qvmpeg::MpegVideoEncoderUserDataParam*>(&p)) {
    r.user_data[0] = u->GetFirstUserDataSize();
    r.user_data[1] = u->GetSecondUserDataSize();
    r.user_data[2] = u->GetThirdUserDataSize();
  }
  return r;
}

namespace {

class OutprocD10Param : public qvmpeg::D10VideoEncoderParam {
 public:
  explicit OutprocD10Param(const D10ParamRecord& r) : r_(r) {}
  int32_t GetValue1() const override { return r_.values[0]; }
  int32_t GetValue2() const override { return r_.values[1]; }
  int32_t GetValue3() const override { return r_.values[2]; }

 private:
  D10ParamRecord r_;
};

class OutprocFLVParam : public qvflash::FLVEncoderParam2 {
 public:
  explicit OutprocFLVParam(const FlvParamRecord& r) : r_(r) {}
  int32_t GetValue1() const override { return r_.values[0]; }
  int32_t GetValue2() const override { return r_.values[1]; }

 private:
  FlvParamRecord r_;
};

// Holds the section, so that the record lives as long as its reader.
class OutprocGridParam : public GridParam {
 public:
  explicit OutprocGridParam(boost::shared_ptr<qvipc::SharedSection> section)
      : section_(std::move(section)) {
    // The kind of record found decides the type, and only the parameter object of that type is
    // made; the getters for the others return null.
    const GridParamRecord record = ReadGridParamRecord(*section_);
    if (const auto* m = std::get_if<MpegParamRecord>(&record)) {
      type_ = kMpeg, mpeg_ = MakeOutprocMpegParam(*m);
    } else if (const auto* d = std::get_if<D10ParamRecord>(&record)) {
      type_ = kD10, d10_ = new OutprocD10Param(*d);
    } else if (const auto* f = std::get_if<FlvParamRecord>(&record)) {
      type_ = kFlv, flv_ = new OutprocFLVParam(*f);
    }
  }
  int32_t GetType() const override { return type_; }
  qvmpeg::MpegVideoEncoderParamPtr GetMpegParam() const override { return mpeg_; }
  qvh264::H264EncoderParamPtr GetH264Param() const override { return {}; }
  qvmpeg::D10VideoEncoderParamPtr GetD10Param() const override { return d10_; }
  qvflash::FLVEncoderParam2Ptr GetFlvParam() const override { return flv_; }

 private:
  boost::shared_ptr<qvipc::SharedSection> section_;
  int32_t type_ = kMpeg;
  qvmpeg::MpegVideoEncoderParamPtr mpeg_;
  qvmpeg::D10VideoEncoderParamPtr d10_;
  qvflash::FLVEncoderParam2Ptr flv_;
};

}  // namespace

OutprocExtraData::OutprocExtraData(boost::shared_ptr<qvipc::SharedSection> section)
    : section_(std::move(section)) {
  // The record is parsed once, here. Holding the section as well keeps it open while this object
  // lives, which HandOver relies on until the worker has answered.
  const std::vector<uint8_t> bytes = ReadExtraDataRecord(*section_);
  data_ = ExtraEncodeData::Deserialize(bytes.data(), bytes.size());
}

OutprocDllLocation::OutprocDllLocation(boost::shared_ptr<qvipc::SharedSection> section)
    : section_(std::move(section)), record_(ReadDllLocationRecord(*section_)) {}

std::string OutprocDllLocation::GetLocation(int32_t index) const {
  if (index < 0 || index >= kDllLocationCount)
    throw std::out_of_range("[OutprocDllLocation::GetLocation] index out of range.");
  const char* entry = record_.entries[index];
  // An entry that fills its whole field has no zero, so the search for one stops at kDllPathBytes.
  return std::string(entry, strnlen(entry, kDllPathBytes));
}

boost::shared_ptr<OutprocExtraData> WriteExtraDataSection(const std::string& channel,
                                                          const ExtraEncodeData& data) {
  return boost::make_shared<OutprocExtraData>(WriteExtraDataRecord(channel, data.Serialize()));
}

// A null location leaves the paths empty; the codec folder is written in either case.
boost::shared_ptr<OutprocDllLocation> WriteDllLocationSection(const std::string& channel,
                                                              const DllLocation* location,
                                                              const std::string& codec_folder) {
  std::array<std::string, kDllLocationCount> paths;
  for (int i = 0; i < kDllLocationCount; ++i)
    if (location) paths[size_t(i)] = location->GetLocation(i);
  return boost::make_shared<OutprocDllLocation>(
      WriteDllLocationRecord(channel, MakeDllLocationRecord(paths, codec_folder)));
}

GridParamPtr MakeOutprocGridParam(const boost::shared_ptr<qvipc::SharedSection>& section) {
  return new OutprocGridParam(section);
}

// Writes the parameters of the grid's type into a section of the channel, and returns a GridParam
// that was read back from that section and holds it. Throws std::logic_error for H.264, for a type
// whose parameters are null and for a type not listed here.
GridParamPtr WriteGridParamBlock(const std::string& channel, const GridParam& param) {
  switch (param.GetType()) {
    case GridParam::kMpeg:
      if (const auto mpeg = param.GetMpegParam())
        return MakeOutprocGridParam(WriteGridParamRecord(channel, MakeMpegParamRecord(*mpeg)));
      break;
    case GridParam::kD10:
      if (const auto d10 = param.GetD10Param()) {
        D10ParamRecord r;
        r.values[0] = d10->GetValue1(), r.values[1] = d10->GetValue2(),
        r.values[2] = d10->GetValue3();
        return MakeOutprocGridParam(WriteGridParamRecord(channel, r));
      }
      break;
    case GridParam::kFlv:
      if (const auto flv = param.GetFlvParam()) {
        FlvParamRecord r;
        r.values[0] = flv->GetValue1(), r.values[1] = flv->GetValue2();
        return MakeOutprocGridParam(WriteGridParamRecord(channel, r));
      }
      break;
    case GridParam::kH264:
      throw std::logic_error(
          "[WriteGridParamBlock] H.264 parameters are not carried to worker processes.");
  }
  throw std::logic_error(
      "[WriteGridParamBlock] the grid parameters hold no parameters of "
      "their type.");
}

// The values carry no names, so their order is the format, and a reader has to take them in just
// this order. mode_flags stands at the end of the list, although the record has it filled in
// earlier.
std::vector<uint8_t> SerializeMveParam(const qvmpeg::MpegVideoEncoderParam& p) {
  const MpegParamRecord r = MakeMpegParamRecord(p);
  std::vector<uint8_t> out;
  AppendString(out, "MveParamStart");
  for (int32_t v : {r.stream_type,
                    r.bit_rate,
                    r.buffer_size,
                    r.frame_rate_num,
                    r.frame_rate_den,
                    r.width,
                    r.height,
                    r.aspect_ratio_code,
                    r.vbv_buffer_size,
                    int32_t(r.video_flag),
                    r.profile_level,
                    r.frame_mode,
                    r.chroma_format,
                    r.encoder_value1,
                    r.min_bit_rate,
                    int32_t(r.sequence_header_every_gop),
                    r.max_gop_length,
                    r.max_reference_distance,
                    r.quality,
                    r.source_rate_num,
                    r.source_rate_den,
                    r.intra_dc_precision,
                    r.rate_control_mode,
                    r.vbr_mode,
                    r.vbr_quality,
                    r.reservoir_size,
                    r.expense_size,
                    r.picture_structure,
                    r.vbv_start_occupancy,
                    r.vbv_end_occupancy,
                    r.time_code,
                    r.mode_flags})
    AppendInt(out, v);
  uint8_t block[128] = {};
  // The 64-bit value goes into one block, most significant byte first: i = 0 shifts by 56 and i =
  // 7 by 0. The other 120 bytes stay zero.
  for (int i = 0; i < 8; ++i) block[i] = uint8_t(uint64_t(r.duration) >> (56 - 8 * i));
  out.insert(out.end(), block, block + sizeof block);
  for (int32_t v : r.user_data) AppendInt(out, v);
  AppendString(out, "MveParamEnd");
  return out;
}

// A zero denominator is refused here, so no object of this class exists with one.
OutprocMVEParam::OutprocMVEParam(const MpegParamRecord& r) : r_(r) {
  if (r.frame_rate_den == 0 || r.source_rate_den == 0)
    throw std::runtime_error("[OutprocMVEParam] the encoder parameters have no frame rate.");
}

qvmpeg::MpegVideoEncoderParamPtr MakeOutprocMpegParam(const MpegParamRecord& r) {
  // The user-data facet only where the controller's parameters had one with blocks to insert.
  if (r.user_data[0] || r.user_data[1] || r.user_data[2]) return new OutprocMVEUserDataParam(r);
  return new OutprocMVEParam(r);
}

// Sets a has_ flag for each of the four facets that info answers; OutprocSourceVideoInfo offers
// the same facets again by these flags. A null info gives the record as it is constructed.
SourceVideoInfoRecord MakeSourceVideoInfoRecord(const qvvideo::VideoInfoPtr& info) {
  SourceVideoInfoRecord r;
  if (!info) return r;
  boost::intrusive_ptr<qvvideo::HasFrameMode> mode;
  boost::intrusive_ptr<qvvideo::HasFrameRate> rate;
  boost::intrusive_ptr<qvvideo::HasFrameSize> size;
  boost::intrusive_ptr<qvvideo::HasAspectRatio> aspect;
  info->QueryFrameMode(mode);
  info->QueryFrameRate(rate);
  info->QueryFrameSize(size);
  info->QueryAspectRatio(aspect);
  if (mode) {
    r.has_frame_mode = 1;
    r.frame_mode = mode->GetFrameMode();
  }
  if (rate) {
    r.has_frame_rate = 1;
    r.frame_rate_num = rate->GetFrameRate().numerator();
    r.frame_rate_den = rate->GetFrameRate().denominator();
  }
  if (size) {
    r.has_frame_size = 1;
    r.width = size->GetFrameSize().width;
    r.height = size->GetFrameSize().height;
  }
  if (aspect) {
    r.has_aspect_ratio = 1;
    // The frame size is the default here, so it has to be read before this. A SourceVideoInfo has
    // an aspect record of its own, which takes its place.
    r.aspect_width = r.width;
    r.aspect_height = r.height;
    if (auto* grid = dynamic_cast<SourceVideoInfo*>(info.get())) {
      const qvvideo::FrameAndAspect a = grid->GetAspectRecord();
      r.aspect_width = a.width;
      r.aspect_height = a.height;
    }
    r.aspect_num = aspect->GetAspectRatio().numerator();
    r.aspect_den = aspect->GetAspectRatio().denominator();
  }
  return r;
}

qvvideo::VideoInfoPtr MakeOutprocSourceVideoInfo(const SourceVideoInfoRecord& r) {
  return new OutprocSourceVideoInfo(r);
}

// The address is shifted and cut to 32 bits: 0x7f1234567890 gives 0x23456789.
uint32_t ModuleIdentifier() {
  // Fixed for as long as this module is loaded, as a module handle would be.
  return uint32_t(reinterpret_cast<uintptr_t>(&g_module_anchor) >> 4);
}

namespace {

// Copies the header byte for byte, so H must be plain data without pointers or owning members, and
// the reader must use the same layout.
template <typename H>
std::vector<uint8_t> HeaderBytes(const H& header) {
  std::vector<uint8_t> bytes(sizeof header);
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

// Refers to the bytes without copying them. fill runs later, in OutprocRing::Fill, so the unit
// that owns them has to live until then. With size 0 memcpy is skipped, because its pointers must
// not be null even for no bytes.
SourceUnitImage BytesImage(std::vector<uint8_t> header, const uint8_t* bytes, size_t size) {
  SourceUnitImage image;
  image.header = std::move(header);
  image.payload_size = size;
  image.bytes = bytes;
  image.fill = [bytes, size](uint8_t* payload) {
    if (size) std::memcpy(payload, bytes, size);
  };
  return image;
}

// Describes a picture in one of two ways. If shared is set and the picture already lies whole in a
// shared section, only a header with its place is sent. Otherwise the pixels are copied into the
// slot, with black lines above and below them.
SourceUnitImage VideoImage(const qvvideo::VideoUnit& unit, bool shared) {
  qvvideo::VideoInfoPtr info;
  unit.GetInfo(info);
  boost::intrusive_ptr<qvvideo::HasFrameSize> size;
  if (info) info->QueryFrameSize(size);
  if (!size) throw std::logic_error("[DescribeSourceUnit] frame size is not found.");
  const qvvideo::FrameSize fs = size->GetFrameSize();
  // The memory must cover the whole frame at two bytes a pixel. For 1920 x 1080 the stride has to
  // be at least 3840, and at least 1080 lines must follow the line offset.
  if (fs.width <= 0 || fs.height <= 0 || unit.GetLineCount() - unit.GetLineOffset() < fs.height ||
      unit.GetStride() < fs.width * 2 || !unit.GetData())
    throw qverror::InvalidStreamException(
        "[DescribeSourceUnit] the picture does not hold its frame size.", kModule, __LINE__);
  const size_t line = size_t(fs.width) * 2;
  qvvideo::SharedPicturePlace place;
  const auto* in_section = shared ? dynamic_cast<const qvvideo::SharedPicture*>(&unit) : nullptr;
  // The header describes lines without padding, hence the test of the stride. offset <= size comes
  // before the difference is formed, since the unsigned subtraction would wrap otherwise. A 1920 x
  // 1080 picture needs 4,147,200 bytes after its offset.
  if (in_section && size_t(unit.GetStride()) == line && in_section->GetSharedPlace(place) &&
      place.offset <= place.size && line * size_t(fs.height) <= place.size - place.offset) {
    SharedPictureUnitHeader header;
    header.head.kind = kSharedPictureUnit;
    header.line_count = uint32_t(fs.height);
    header.stride = uint32_t(line);
    const qvvideo::Region region = unit.GetRegion();
    std::memcpy(header.region, &region, sizeof header.region);
    header.serial = place.serial;
    header.offset = place.offset;
    header.section_size = place.size;
    SourceUnitImage image;
    image.header = HeaderBytes(header);
    // There is nothing to copy. The worker reads the picture where it lies, so the unit must stay
    // held until its slot comes back.
    image.fill = [](uint8_t*) {};
    image.shared = true;
    return image;
  }
  const uint32_t lines = uint32_t(fs.height) + kUncompressedLinesAbove + kUncompressedLinesBelow;
  UncompressedUnitHeader header;
  header.head.kind = kUncompressedUnit;
  header.line_count = lines;
  // Tells the reader how many black lines to pass before the picture begins.
  header.line_offset = kUncompressedLinesAbove;
  header.stride = uint32_t(line);
  const qvvideo::Region region = unit.GetRegion();
  std::memcpy(header.region, &region, sizeof header.region);
  SourceUnitImage image;
  image.header = HeaderBytes(header);
  image.payload_size = line * lines;
  // The size follows from the frame size alone, so Fill gives the slot no spare room.
  image.fixed_size = true;
  const uint8_t* from = unit.GetData();
  const size_t stride = size_t(unit.GetStride());
  const size_t height = size_t(fs.height);
  // Source lines are stride bytes apart and copied lines are line bytes apart, so padding at the
  // line ends is left behind. Only a bare pointer to the pixels is captured; the caller must still
  // hold the unit when this runs.
  image.fill = [from, stride, height, line](uint8_t* payload) {
    FillReferenceBlack(payload, line * kUncompressedLinesAbove);
    uint8_t* picture = payload + line * kUncompressedLinesAbove;
    for (size_t y = 0; y < height; ++y) std::memcpy(picture + y * line, from + y * stride, line);
    FillReferenceBlack(picture + height * line, line * kUncompressedLinesBelow);
  };
  return image;
}

}  // namespace

// Finds the kind of unit by trying the classes in turn. DV and YX units are tried before the plain
// buffer, whose header holds no dimensions. shared matters only for uncompressed pictures.
SourceUnitImage DescribeSourceUnit(const qvstream::MediaUnit& unit, bool shared) {
  qvstream::MediaUnit* u = const_cast<qvstream::MediaUnit*>(&unit);
  if (auto* v = dynamic_cast<qvvideo::VideoUnit*>(u)) return VideoImage(*v, shared);
  if (auto* dv = dynamic_cast<qvdv::DvUnit*>(u)) {
    const qvdv::DvUnitInfoPtr info = dv->GetInfo();
    const qvdv::DvVmuInfoPtr v = info ? info->GetVmuInfo() : nullptr;
    if (!v) throw std::logic_error("[DescribeSourceUnit] the DV unit has no video information.");
    DvUnitHeader header;
    header.head.kind = kDvUnit;
    header.width = v->GetWidth();
    header.height = v->GetHeight();
    return BytesImage(HeaderBytes(header), dv->GetBuffer(), dv->GetSize());
  }
  if (auto* yx = dynamic_cast<qvcodec::YxVideoUnit*>(u)) {
    qvvideo::VideoInfoPtr info;
    yx->GetInfo(info);
    boost::intrusive_ptr<qvvideo::HasFrameSize> size;
    boost::intrusive_ptr<qvvideo::HasFrameRate> rate;
    if (info) {
      info->QueryFrameSize(size);
      info->QueryFrameRate(rate);
    }
    if (!size)
      throw std::logic_error(
          "[DescribeSourceUnit] frame size is not available. It is logic error.");
    YxUnitHeader header;
    header.head.kind = kYxUnit;
    header.width = size->GetFrameSize().width;
    header.height = size->GetFrameSize().height;
    // A missing frame rate is accepted, unlike a missing size; the header then keeps its defaults.
    if (rate) {
      header.frame_rate_num = rate->GetFrameRate().numerator();
      header.frame_rate_den = rate->GetFrameRate().denominator();
    }
    return BytesImage(HeaderBytes(header), yx->GetBuffer(), yx->GetSize());
  }
  auto* b = dynamic_cast<qvstream::ContinuousBufferUnit*>(u);
  // Being a buffer is not enough: other buffer units end in the exception below, because the
  // header says nothing but kBufferUnit.
  if (b && (dynamic_cast<qvmpeg::MpegVideoUnit*>(b) || dynamic_cast<SECUnit*>(b))) {
    SourceUnitHeader header;
    header.kind = kBufferUnit;
    return BytesImage(HeaderBytes(header), b->GetBuffer(), b->GetSize());
  }
  throw std::logic_error("[DescribeSourceUnit] unknown media type.");
}

// ---- the ring ----

OutprocRing::OutprocRing(std::string channel, int32_t slots)
    : channel_(std::move(channel)),
      slots_(size_t(std::clamp<int32_t>(slots, 1, kMostRingSlots))),
      words_(PictureRing::Create(channel_)) {
  // Marks all slots free at the start. The slot count was held between 1 and kMostRingSlots, as
  // each slot needs a bit of free_.
  ReturnAll();
}

// Takes the lowest free slot, or returns -1 if none is free. With free_ = 0b1100 it returns 2 and
// leaves 0b1000, because free_ & (free_ - 1) clears the lowest set bit.
int32_t OutprocRing::Take() {
  if (!free_) return -1;
  const int slot = __builtin_ctzll(free_);
  free_ &= free_ - 1;
  return slot;
}

void OutprocRing::Return(int64_t mask) {
  // With 8 slots this is 0xFF, so bits beyond the last slot are ignored. Shifting a 64-bit value
  // by 64 is undefined, so a full ring of 64 needs the other branch.
  const uint64_t all = slots_.size() >= 64 ? ~0ull : (uint64_t(1) << slots_.size()) - 1;
  const uint64_t back = uint64_t(mask) & all;
  free_ |= back;
  // The worker has done with these pictures: they go back to their lender.
  for (uint64_t m = back; m; m &= m - 1) slots_[size_t(__builtin_ctzll(m))].held.reset();
}

// -1 has all bits set and so frees every slot, along with the pictures held for them. Call it only
// when the worker uses none of them, as after its answer to START_SEGMENT.
void OutprocRing::ReturnAll() {
  Return(-1);
  // What the worker said of an earlier segment's slots is out of date.
  words_->TakeLetGo();
  words_->TakeWorkerStarved();
}

// Returns the index of the new slot, or -1 at the limit. The slot is not marked free: it belongs
// to the caller at once, and its bit enters free_ when the worker lets go of it.
int32_t OutprocRing::Grow() {
  if (slots_.size() >= size_t(kMostRingSlots)) return -1;
  slots_.emplace_back();
  return int32_t(slots_.size() - 1);
}

// Writes the unit into a slot that Take or Grow has given out, and returns the word to post to the
// worker. The section of the slot is used again as long as the unit fits. unit must own whatever
// image points to, since the bytes are copied during this call.
int64_t OutprocRing::Fill(int32_t slot, const SourceUnitImage& image, qvstream::MediaUnitPtr unit) {
  Slot& s = slots_.at(size_t(slot));
  const size_t need = image.header.size() + image.payload_size;
  if (!s.section || s.section->GetSize() < need) {
    // Room for a little more than this unit, so that units of varying size do not make a
    // slot afresh every time; pictures of a source are all of one size, and room past it
    // would only be memory that both sides map and nobody uses.
    const size_t room = image.fixed_size ? need : need + need / 8;
    s.section.reset();
    // A new section gets a new generation in its name. The word returned carries the same number,
    // so it leads to this section and not to the one the slot had before.
    s.section = qvipc::SharedSection::CreateFreshInstance(
        RingSlotSectionName(channel_, uint32_t(slot), ++s.generation), nullptr, room);
  }
  WriteSourceUnitInto(s.section->GetPt(), s.section->GetSize(), image.header.data(),
                      image.header.size(), image.payload_size, image.fill);
  // Only a shared picture keeps its unit. In the other cases unit is released when Fill returns,
  // as its bytes are in the section by then. Units of varying size count in neither counter.
  if (image.shared) {
    s.held = std::move(unit);
    ++shared_count_;
  } else if (image.fixed_size) {
    ++copied_count_;
  }
  return SourceSlotWord(uint32_t(slot), s.generation);
}

// Returns the start of the worker's result section, which stays mapped while the generation is the
// same. The pointer is good until a call with another generation. size comes from the worker and
// is checked against the real section before anyone reads by it.
const uint8_t* OutprocRing::Result(uint32_t generation, uint32_t size) {
  if (!results_ || generation != result_generation_) {
    // Cleared before the open, so that an open that throws leaves null, and the next call tries
    // again instead of using the old section.
    results_.reset();
    results_ = qvipc::SharedSection::OpenInstance(ResultSectionName(channel_, generation),
                                                  qvipc::SharedSection::READ);
    result_generation_ = generation;
  }
  if (size > results_->GetSize())
    throw std::runtime_error("[OutprocRing::Result] the result is larger than its section.");
  return results_->GetPt();
}

// Counts the sections of the slots, not the result section and not the sections in which shared
// pictures lie.
size_t OutprocRing::GetBytes() const {
  size_t bytes = 0;
  for (const Slot& s : slots_)
    if (s.section) bytes += s.section->GetSize();
  return bytes;
}

// ---- the pre-loaded worker ----

namespace {

// The descriptor the launcher finds its socket at.
constexpr int kLauncherSocket = 3;

// How the launcher answers a request: the worker's id, or 0 and the error number; a pidfd of
// the worker travels beside it.
struct LaunchAnswer {
  // Launch accepts an answer only if it is exactly as long as this struct, so the launcher must
  // send the same layout.
  int32_t pid;
  int32_t error;
};

// Waits up to `limit` for child `pid` to end, then kills it, and reaps it.
void ReapChild(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // waitpid gives 0 while the child still runs. An error other than EINTR means there is no such
    // child to wait for.
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // SIGKILL cannot be caught or ignored, so the blocking wait after it comes to an end. The wait
  // is still needed, as an ended child stays a zombie until it is reaped.
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Starts the worker program with the extra argument "launcher" and keeps one end of a socket pair,
// over which Launch asks for workers. If this throws, both ends are closed and no process is left.
OutprocLauncher::OutprocLauncher(const std::string& worker_path) {
  int pair[2];
  // SOCK_SEQPACKET keeps message boundaries, so one receive yields one answer. SOCK_CLOEXEC keeps
  // both ends out of other programs the controller starts.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    throw qverror::ModuleNotAvailableException(
        worker_path, std::string("[OutprocLauncher] no socket pair: ") + std::strerror(errno),
        kModule, __LINE__);
  socket_ = pair[0];
  const std::string controller = std::to_string(getpid());
  const std::string module = std::to_string(ModuleIdentifier());
  char launcher[] = "launcher";
  char* argv[] = {const_cast<char*>(worker_path.c_str()), const_cast<char*>(controller.c_str()),
                  const_cast<char*>(module.c_str()), launcher, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The launcher's end lands on its own descriptor, the only one it does not close on exec.
  posix_spawn_file_actions_adddup2(&actions, pair[1], kLauncherSocket);
  // posix_spawn returns the error number itself, so errno is not asked.
  const int error = posix_spawn(&pid_, worker_path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The launcher has its own copy by now; the controller needs only the other end.
  close(pair[1]);
  if (error != 0) {
    pid_ = -1;
    close(socket_);
    socket_ = -1;
    throw qverror::ModuleNotAvailableException(
        worker_path,
        "[OutprocLauncher] failed to start " + worker_path + ": " + std::strerror(error), kModule,
        __LINE__);
  }
}

OutprocLauncher::~OutprocLauncher() {
  End();
}

// Closes the socket first, so that the launcher can see that nobody will ask again, then gives it
// kAnswerWait to end before it is killed. A second call finds nothing left to do. It takes no lock
// itself, because Launch calls it with mutex_ held.
void OutprocLauncher::End() {
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
  failed_ = true;
  if (pid_ > 0) ReapChild(pid_, kAnswerWait);
  pid_ = -1;
}

// Asks the launcher for one worker and returns its id and a pidfd, which the caller then owns. The
// lock covers request and answer, so two threads cannot take each other's worker. After one
// failure the launcher is ended, and later calls return false at once.
bool OutprocLauncher::Launch(pid_t& pid, int& process_fd) {
  std::lock_guard lock(mutex_);
  if (failed_) return false;
  const char request = 'F';
  LaunchAnswer answer{};
  // Room for exactly one descriptor, aligned as the cmsghdr at its start requires.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{&answer, sizeof answer};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = -1;
  // MSG_NOSIGNAL turns a launcher that has gone into an error instead of a SIGPIPE. The wait has a
  // limit, so a launcher that hangs cannot hold the controller for good.
  if (send(socket_, &request, 1, MSG_NOSIGNAL) == 1 &&
      platform::WaitForDescriptor(socket_, POLLIN, kAnswerWait))
    n = recvmsg(socket_, &msg, MSG_CMSG_CLOEXEC);
  int fd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int)))
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  // All parts must be there: a whole answer, a process id and the descriptor. MSG_CTRUNC means
  // that the system had to cut the ancillary data.
  if (n == ssize_t(sizeof answer) && answer.pid > 0 && fd >= 0 && !(msg.msg_flags & MSG_CTRUNC)) {
    pid = answer.pid;
    process_fd = fd;
    return true;
  }
  // A descriptor may have come with an answer that is refused; it would leak if it were not
  // closed.
  if (fd >= 0) close(fd);
  // A launcher that cannot fork, answers out of turn or not at all is done with.
  Logger::GetInstance()->Write(
      1, std::string("[OutprocLauncher] the pre-loaded worker forked no worker") +
             (n == ssize_t(sizeof answer) && answer.error
                  ? std::string(": ") + std::strerror(answer.error)
                  : std::string()) +
             "; each worker starts as a process of its own from here.");
  End();
  return false;
}

// ---- the worker process ----

OutprocProcessor::OutprocProcessor(const std::string& name, const std::string& worker_path,
                                   const OutprocLauncherPtr& launcher)
    : Processor(kOutprocProcessor, name, 0.0) {
  // Without a launcher, or when it fails, the worker is started directly, with the same arguments
  // but without "launcher".
  if (launcher && launcher->Launch(pid_, process_fd_)) {
    reaped_ = true;  // the launcher's child, not ours
  } else {
    const std::string controller = std::to_string(getpid());
    const std::string module = std::to_string(ModuleIdentifier());
    char* argv[] = {const_cast<char*>(worker_path.c_str()), const_cast<char*>(controller.c_str()),
                    const_cast<char*>(module.c_str()), nullptr};
    const int error = posix_spawn(&pid_, worker_path.c_str(), nullptr, nullptr, argv, environ);
    if (error != 0) {
      pid_ = -1;
      throw qverror::ModuleNotAvailableException(
          worker_path,
          "[OutprocProcessor::OutprocProcessor] failed to start " + worker_path + ": " +
              std::strerror(error),
          kModule, __LINE__);
    }
  }
  Logger::GetInstance()->Write(
      2, "[OutprocProcessor] " + name + " started " +
             (IsLaunched() ? "from the pre-loaded worker." : "as a process of its own."));
  try {
    const std::string channel = OutprocChannelName(pid_);
    if (channel.empty())
      throw OutprocTerminatedException(
          "[OutprocProcessor::OutprocProcessor] the worker ended at once: " + worker_path, kModule,
          __LINE__);
    channel_ = CreateOutprocChannel(channel);
    ring_ = std::make_shared<OutprocRing>(channel, OutprocRing::kWindow);
    // The callback holds its own reference, so the channel exists whenever the watch fires. A
    // launched worker is watched through a duplicate of its pidfd, since EndProcess closes
    // process_fd_ while the watch is still there.
    boost::shared_ptr<OutprocChannel> ch = channel_;
    // A worker that ends, however it ends, ends its channel: every wait on it returns.
    if (IsLaunched())
      watch_.reset(new qvipc::ProcessWatch(
          qvipc::ProcessWatch::ProcessFd{fcntl(process_fd_, F_DUPFD_CLOEXEC, 0)},
          [ch] { ch->Deactivate(); }));
    else
      watch_.reset(new qvipc::ProcessWatch(pid_, [ch] { ch->Deactivate(); }));
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the worker has to be
    // ended here.
    EndProcess();
    throw;
  }
}

// A pidfd stands for one particular process, so the signal cannot reach another one that was given
// the same number. For a child of our own the number is enough, as it is not given out again
// before the child is reaped.
void OutprocProcessor::Kill() {
  if (IsLaunched())
    syscall(SYS_pidfd_send_signal, process_fd_, SIGKILL, nullptr, 0);
  else
    kill(pid_, SIGKILL);
}

// Asks the worker to quit and waits for its answer, whatever that is. A second thread watches the
// time, because Receive has no limit of its own here. Later calls return at once.
void OutprocProcessor::Close() {
  if (closed_ || !channel_) return;
  closed_ = true;
  // A worker that does not answer in time is killed, which ends the channel and the wait.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread deadline([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, kQuitWait, [&] { return done; })) Kill();
  });
  bool ok = false;
  if (channel_->Send(QUIT, ok)) channel_->Receive(ok);
  {
    // done changes under the mutex, so the other thread sees it either when it first tests or when
    // it is notified. Without the lock the notice could fall between its test and its wait.
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  deadline.join();
}

// Waits up to kQuitWait for the worker to end and kills it after that. A child of our own must
// also be reaped, which ReapChild does.
void OutprocProcessor::EndProcess() {
  if (IsLaunched()) {
    // The launcher (or whoever inherits it) reaps it; its pidfd says when it has ended.
    if (!platform::WaitForDescriptor(process_fd_, POLLIN, kQuitWait)) {
      Kill();
      platform::WaitForDescriptor(process_fd_, POLLIN, kQuitWait);
    }
    close(process_fd_);
    process_fd_ = -1;
    return;
  }
  // Once a child is reaped its number may belong to another process, so it is neither waited for
  // nor killed a second time.
  if (pid_ <= 0 || reaped_) return;
  ReapChild(pid_, kQuitWait);
  reaped_ = true;
}

// The order matters: the worker is asked to quit, then its end is awaited, and only then are the
// watch, the ring and the channel dropped. An error from Close is swallowed, since an exception
// must not leave a destructor.
OutprocProcessor::~OutprocProcessor() {
  try {
    Close();
  } catch (...) {
  }
  EndProcess();
  watch_.reset();
  // The worker is gone: a slot still waiting on its channel (the grid stopped mid-segment) is
  // released here, whether or not the watch saw the end before it was dropped.
  if (channel_) channel_->Deactivate();
  // Copied now, because the channel is gone by the time the left-over objects are removed by this
  // name.
  const std::string name = channel_ ? channel_->GetName() : std::string();
  if (ring_ && (ring_->GetSharedCount() || ring_->GetCopiedCount()))
    Logger::GetInstance()->Write(2, "[OutprocProcessor] " + GetName() + " read " +
                                        std::to_string(ring_->GetSharedCount()) +
                                        " pictures where they lie and " +
                                        std::to_string(ring_->GetCopiedCount()) + " copied.");
  ring_.reset();
  channel_.reset();
  // Results a killed worker made and nobody opened.
  if (!name.empty()) qvipc::RemoveAbandonedObjects(name + "_");
}

// ---- the proxy encoder ----

OutprocProxyEncoder::OutprocProxyEncoder(GridParamPtr param, SourceVideoInfoPtr info,
                                         ExtraEncodeDataPtr extra,
                                         boost::shared_ptr<OutprocChannel> channel,
                                         OutprocRingPtr ring, DllLocationPtr location,
                                         std::string codec_folder,
                                         qvmpeg::MpegVideoEncoderParamPtr segment_param)
    : param_(std::move(param)),
      info_(std::move(info)),
      extra_(std::move(extra)),
      channel_(std::move(channel)),
      ring_(std::move(ring)),
      location_(std::move(location)),
      codec_folder_(std::move(codec_folder)),
      segment_param_(std::move(segment_param)) {}

void OutprocProxyEncoder::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (dam_) sources.push_back(dam_);
}

// Sends a command and waits for the worker's reply, which must be 0. A lost channel and a refusal
// both throw OutprocTerminatedException; the two texts tell at which of the two steps it happened.
void OutprocProxyEncoder::Exchange(int64_t command, const char* send_text, const char* reply_text) {
  bool ok = false;
  if (!channel_->Send(command, ok))
    throw OutprocTerminatedException(send_text, kProxyModule, __LINE__);
  const int64_t reply = channel_->Receive(ok);
  if (!ok || reply != 0) throw OutprocTerminatedException(reply_text, kProxyModule, __LINE__);
}

// Hands the whole segment over before it returns; the results are fetched later through NextUnit.
// failed_ is set during the work, so an exception leaves it set and Inactivate does not talk to a
// worker that may be out of step.
void OutprocProxyEncoder::Activate() {
  fetched_.clear();
  failed_ = true;
  HandOver();
  failed_ = false;
}

// Sends START_SEGMENT, the encoder parameters, the source information, the extra data, the DLL
// locations and the source type, then the units through the ring, the parameters again and
// END_UNIT. The worker answers each command before the next one goes out, which keeps both sides
// in step; the units themselves are posted without waiting for an answer.
void OutprocProxyEncoder::HandOver() {
  if (!dam_) throw std::logic_error("[OutprocProxyEncoder::Activate] source is not connected.");
  // Must be set before extra_ is written for EXTRA_DATA below.
  extra_->Set("skip_frames", std::to_string(dam_->GetFramesToSkip()));
  notice_.Started();
  const std::string& channel = channel_->GetName();
  Exchange(START_SEGMENT, "[OutprocProxyEncoder::Activate] Failed to send START_SEGMENT. ",
           "[OutprocProxyEncoder::Activate] Failed to START_SEGMENT. ");
  // The worker holds no slot of its ring now.
  if (ring_) ring_->ReturnAll();
  SendParam();
  {
    // The section lives until the end of this block, so it still exists while the worker handles
    // the command and replies. The same holds for the two blocks that follow.
    auto section = WriteSourceVideoInfoRecord(channel, MakeSourceVideoInfoRecord(info_));
    Exchange(SOURCE_INFO, "[OutprocProxyEncoder::SendSourceInfo] Failed to send SOURCE_INFO. ",
             "[OutprocProxyEncoder::SendSourceInfo] Failed to SOURCE_INFO. ");
  }
  {
    auto held = WriteExtraDataSection(channel, *extra_);
    Exchange(EXTRA_DATA, "[OutprocProxyEncoder::SendExtraData] Failed to send EXTRA_DATA. ",
             "[OutprocProxyEncoder::SendExtraData] Failed to EXTRA_DATA. ");
  }
  {
    auto held = WriteDllLocationSection(channel, location_.get(), codec_folder_);
    Exchange(DLL_LOCATION, "[OutprocProxyEncoder::SendExtraData] Failed to send DLL_LOCATION. ",
             "[OutprocProxyEncoder::SendExtraData] Failed to DLL_LOCATION. ");
  }
  bool ok = false;
  // This command takes two words, SOURCE_TYPE and then the type itself, but has one reply, so
  // Exchange does not fit here.
  if (!channel_->Send(SOURCE_TYPE, ok))
    throw OutprocTerminatedException(
        "[OutprocProxyEncoder::SendSourceType] Failed to send SOURCE_TYPE. ", kProxyModule,
        __LINE__);
  int64_t type = 0;
  switch (info_->GetKind()) {
    case SourceVideoInfo::kUncompressed:
      type = kUncompressedUnit;
      break;
    case SourceVideoInfo::kYx:
      type = kYxUnit;
      break;
    case SourceVideoInfo::kDv:
      type = kDvUnit;
      break;
    case SourceVideoInfo::kMpeg:
      type = kBufferUnit;
      break;
  }
  if (type == 0)
    throw std::logic_error("[OutprocProxyEncoder::SendSourceType] Unknown source type.");
  if (!channel_->Send(type, ok))
    throw OutprocTerminatedException(
        "[OutprocProxyEncoder::SendSourceType] Failed to send source type information. ",
        kProxyModule, __LINE__);
  if (channel_->Receive(ok) != 0 || !ok)
    throw OutprocTerminatedException(
        "[OutprocProxyEncoder::SendSourceType] Failed to SOURCE_TYPE. ", kProxyModule, __LINE__);
  while (qvstream::MediaUnitPtr unit = dam_->GetNextUnit()) SendThroughRing(std::move(unit));
  // A dam that streams knows the segment's length only now: the worker gets the parameters
  // again with it.
  SendParam();
  Exchange(END_UNIT, "[OutprocProxyEncoder::Activate] Failed to send end unit to outproc.",
           "[OutprocProxyEncoder::Activate] Failed to END_UNIT. ");
}

// Builds the record afresh from segment_param_ on each call, so the second call in HandOver sends
// what has changed since the first.
void OutprocProxyEncoder::SendParam() {
  auto section = WriteGridParamRecord(channel_->GetName(), MakeMpegParamRecord(*segment_param_));
  Exchange(ENCODE_PARAM, "[OutprocProxyEncoder::SendEncodeParam] Failed to send ENCODE_PARAM. ",
           "[OutprocProxyEncoder::SendEncodeParam] Failed to ENCODE_PARAM. ");
}

// Puts one unit into a free slot and posts it. With no free slot it first collects what the worker
// has let go of, then waits for kLetGoWait, and only then asks over the channel. So in the usual
// case a unit costs no exchange of commands.
void OutprocProxyEncoder::SendThroughRing(qvstream::MediaUnitPtr unit) {
  if (!ring_) throw std::logic_error("[OutprocProxyEncoder::Activate] the worker has no ring.");
  // Done before a slot is taken, so a unit that cannot be described uses up none. true allows a
  // picture to stay where it lies.
  const SourceUnitImage image = DescribeSourceUnit(*unit, true);
  PictureRing& words = ring_->Words();
  int32_t slot = ring_->Take();
  while (slot < 0) {
    // Every slot is in flight: wait for the worker to let go of some.
    if (const uint64_t mask = words.TakeLetGo()) {
      ring_->Return(int64_t(mask));
      slot = ring_->Take();
      continue;
    }
    const bool woken = words.WaitForLetGo(kLetGoWait);
    // Looked at even when the wait ran out, because slots may have come back just then.
    if (const uint64_t mask = words.TakeLetGo()) {
      ring_->Return(int64_t(mask));
      slot = ring_->Take();
      continue;
    }
    // Woken without a returned slot and without the starved sign, the loop simply starts over.
    // Otherwise it goes on to ask: after a wait that ran out, or when the worker says that it
    // needs another picture.
    if (woken && !words.TakeWorkerStarved()) continue;
    // The worker waits for a picture while it holds every slot, or has said nothing for a
    // while: it is asked, which also finds a worker that has ended.
    const int64_t answer =
        Ask(WAIT_SLOT, "[OutprocProxyEncoder::Activate] Failed to send WAIT_SLOT to outproc.",
            "[OutprocProxyEncoder::Activate] Failed to WAIT_SLOT. ");
    // Both sides would wait for each other here: the worker for a picture, this side for a slot.
    // One more slot ends that, until the ring has kMostRingSlots.
    if (answer == kRingStarved) {
      slot = ring_->Grow();
      if (slot < 0)
        throw OutprocTerminatedException(
            "[OutprocProxyEncoder::Activate] the worker holds every picture of its ring.",
            kProxyModule, __LINE__);
    } else {
      // The answer is a mask of returned slots. If it frees none, Take gives -1 and the loop goes
      // round again.
      ring_->Return(answer);
      slot = ring_->Take();
    }
  }
  // A copied picture goes back to its lender now, a shared one once the worker is done.
  const int64_t word = ring_->Fill(slot, image, std::move(unit));
  if (!words.Post(word))
    throw std::logic_error("[OutprocProxyEncoder::Activate] the picture ring is full.");
}

// Like Exchange, but for commands whose answer carries a value: zero and above is passed back, and
// a negative answer counts as a failure.
int64_t OutprocProxyEncoder::Ask(int64_t word, const char* send_text, const char* reply_text) {
  bool ok = false;
  if (!channel_->Send(word, ok))
    throw OutprocTerminatedException(send_text, kProxyModule, __LINE__);
  const int64_t answer = channel_->Receive(ok);
  if (!ok || answer < 0) throw OutprocTerminatedException(reply_text, kProxyModule, __LINE__);
  return answer;
}

// failed_ stays set if FetchResult throws, so that Inactivate leaves the worker alone afterwards.
void OutprocProxyEncoder::NextUnit(qvstream::MediaUnitPtr& unit) {
  failed_ = true;
  FetchResult(unit);
  failed_ = false;
}

// Gives out one result at a time and asks the worker only when fetched_ is empty, because one
// answer may bring several results. unit stays null when the worker answers 0, which is the end of
// the segment's results.
void OutprocProxyEncoder::FetchResult(qvstream::MediaUnitPtr& unit) {
  unit.reset();
  if (fetched_.empty()) {
    const int64_t answer =
        Ask(RESULT_COPY, "[OutprocProxyEncoder::Activate] Failed to send RESULT_UNIT to outproc.",
            "[OutprocProxyEncoder::Activate] Failed to send RESULT_UNIT response from outproc.");
    if (answer == 0) return;  // no further result
    if (!ring_) throw std::logic_error("[OutprocProxyEncoder::NextUnit] the worker has no ring.");
    // Copied out at once: the worker writes its next results where these lie.
    const uint32_t size = SizeOfResult(answer);
    try {
      const uint8_t* bytes = ring_->Result(GenerationOfResult(answer), size);
      // Each result follows its own length. Results of 100 and 50 bytes fill 150 bytes plus twice
      // kResultLengthBytes, which must be the size in the answer. at does not pass size, so the
      // differences cannot wrap, and a length that reaches too far throws before any byte of that
      // result is read.
      for (size_t at = 0; at < size;) {
        uint32_t n = 0;
        if (size - at < kResultLengthBytes) throw std::runtime_error("a result cut short");
        std::memcpy(&n, bytes + at, kResultLengthBytes);
        at += kResultLengthBytes;
        if (n > size - at) throw std::runtime_error("a result longer than the answer");
        fetched_.push_back(new ResultUnit(bytes + at, n));
        at += n;
      }
      if (fetched_.empty()) throw std::runtime_error("an answer without a result");
    } catch (const std::exception& e) {
      // Results read before the faulty one are dropped too, so an answer counts as a whole or not
      // at all.
      fetched_.clear();
      throw OutprocTerminatedException(
          std::string("[OutprocProxyEncoder::NextUnit] the worker gave no result: ") + e.what(),
          kProxyModule, __LINE__);
    }
  }
  unit = fetched_.front();
  fetched_.pop_front();
}

void OutprocProxyEncoder::Inactivate() {
  // After a failed step the worker is gone or out of step; it is not asked again.
  if (failed_) return;
  Exchange(END_SEGMENT, "[OutprocProxyEncoder::Inactivate] Failed to send END_SEGMENT. ",
           "[OutprocProxyEncoder::Inactivate] Failed to END_SEGMENT. ");
  // Reports only the units that belong to the segment: 30 units of which 2 are skipped make 28. A
  // failed segment returns above and is not reported as finished.
  notice_.Finished(dam_ ? dam_->GetUnitCount() - dam_->GetFramesToSkip() : 0);
}

boost::intrusive_ptr<Conv486_480> Conv486_480::CreateInstance() {
  return new Conv486_480Impl;
}

}  // namespace detail
}  // namespace qvgridenc
