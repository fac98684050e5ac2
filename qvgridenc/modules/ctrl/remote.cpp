/*
 * Carries one segment to a remote encoder and its result back, with the code of both ends. A dam
 * first pulls the whole segment into memory, so a retry can send the same units again.
 * ProxyEncoder::Activate then sends parameters, video information, extra data, source type and
 * content, and ReadRemoteSegment reads them in just that order; the two must be changed together.
 * NextUnit collects the result units until one of length zero. Broken transfers end up in an error
 * listener, while values that arrive but are unacceptable are thrown as exceptions.
 */
#include "qvgridenc/remote.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "qvgridenc/logger.h"
#include "qvgridenc/net_error.h"
#include "qvgridenc/outproc.h"
#include "qvnet2/framing.h"

namespace qvgridenc {
namespace detail {
namespace {

const char kSinkFile[] = "qvgridenc/modules/common/qvnet_error_sink";
// Result units from 1 MiB (1,048,576 bytes) up get their own mapping, so their memory goes back to
// the system as soon as the unit is freed.
constexpr uint32_t kMappedFrom = 1u << 20;

// Does not return, so callers carry on below it without a return of their own.
[[noreturn]] void Refuse(int32_t code, const std::string& message) {
  throw NetworkException(message, kSinkFile, __LINE__, code);
}

// The listener's failure as the exception of the grid.
void Check(const qvnet2::ErrorListener& l, const QVNetErrorSink* sink, const char* what) {
  // With an error present this function does not return normally: the sink has the first say, and
  // should its Check come back, Refuse throws. Code after a Check can therefore rely on the
  // transfer before it.
  if (!l.HasError()) return;
  if (sink) sink->Check(what);
  Refuse(l.GetLastErrorCode(), std::string(what) + " failed.");
}

// Two ways to fail: a broken read stays in the listener and returns, a wrong text throws. Callers
// still have to test the listener.
void ExpectMarker(qvnet2::StreamReader& r, const char* marker, int32_t timeout_ms,
                  qvnet2::ErrorListener& l) {
  const std::string text = qvnet2::DeserializeString(r, timeout_ms, l, qvnet2::kBlockSize);
  if (l.HasError()) return;
  // The peer's text is cut to 64 characters for the message, as it may be any data when the stream
  // is out of step.
  if (text != marker)
    Refuse(qvnet2::kErrorOther, std::string("[ReadRemoteSegment] expected \"") + marker +
                                    "\", the peer sent \"" + text.substr(0, 64) + "\".");
}

}  // namespace

// ---- packets ----

void SerializeMveParamPacket(qvnet2::StreamWriter& writer, const qvmpeg::MpegVideoEncoderParam& p,
                             int32_t timeout_ms, qvnet2::ErrorListener& listener) {
  // The layout is decided by SerializeMveParam; a field added there needs its place in the rows of
  // DeserializeMveParamPacket too.
  const std::vector<uint8_t> bytes = SerializeMveParam(p);
  qvnet2::SerializeBuffer(writer, bytes.data(), uint32_t(bytes.size()), timeout_ms, listener);
}

MveParam::MveParam(const qvmpeg::MpegVideoEncoderParam& p)
    : OutprocMVEUserDataParam(MakeMpegParamRecord(p)) {}

// An empty pointer means a failed read noted in the listener. Wrong markers and values out of
// range come out as exceptions instead.
boost::intrusive_ptr<MveParam> MveParam::Deserialize(qvnet2::StreamReader& reader,
                                                     int32_t timeout_ms,
                                                     qvnet2::ErrorListener& listener) {
  const MpegParamRecord r = DeserializeMveParamPacket(reader, timeout_ms, listener);
  if (listener.HasError()) return {};
  return new MveParam(r);
}

MpegParamRecord DeserializeMveParamPacket(qvnet2::StreamReader& reader, int32_t timeout_ms,
                                          qvnet2::ErrorListener& l) {
  MpegParamRecord r;
  ExpectMarker(reader, "MveParamStart", timeout_ms, l);
  // The packet's integers in wire order, each with the field it goes to. The two null entries, at
  // positions 9 and 15, need converting and are handled in the loop. Position 9 is tested by
  // number there, so a row inserted above it must move that test.
  int32_t* const rows[] = {&r.stream_type,
                           &r.bit_rate,
                           &r.buffer_size,
                           &r.frame_rate_num,
                           &r.frame_rate_den,
                           &r.width,
                           &r.height,
                           &r.aspect_ratio_code,
                           &r.vbv_buffer_size,
                           nullptr,  // the video flag
                           &r.profile_level,
                           &r.frame_mode,
                           &r.chroma_format,
                           &r.encoder_value1,
                           &r.min_bit_rate,
                           nullptr,  // sequence header at every GOP
                           &r.max_gop_length,
                           &r.max_reference_distance,
                           &r.quality,
                           &r.source_rate_num,
                           &r.source_rate_den,
                           &r.intra_dc_precision,
                           &r.rate_control_mode,
                           &r.vbr_mode,
                           &r.vbr_quality,
                           &r.reservoir_size,
                           &r.expense_size,
                           &r.picture_structure,
                           &r.vbv_start_occupancy,
                           &r.vbv_end_occupancy,
                           &r.time_code,
                           &r.mode_flags};
  // The video flag keeps the low byte of its integer, so 257 is stored as 1 and 256 as 0; the
  // sequence header flag turns any value but zero into 1.
  for (size_t i = 0; i < std::size(rows) && !l.HasError(); ++i) {
    const int32_t v = qvnet2::DeserializeInt(reader, timeout_ms, l);
    if (rows[i])
      *rows[i] = v;
    else if (i == 9)
      r.video_flag = uint8_t(v);
    else
      r.sequence_header_every_gop = v ? 1 : 0;
  }
  // The one 64-bit value sits between the 32 integers and the user data; read as 32 bits it would
  // shift all that follows.
  if (!l.HasError()) r.duration = qvnet2::DeserializeInt64(reader, timeout_ms, l);
  for (int32_t& v : r.user_data)
    if (!l.HasError()) v = qvnet2::DeserializeInt(reader, timeout_ms, l);
  if (!l.HasError()) ExpectMarker(reader, "MveParamEnd", timeout_ms, l);
  // After a failed read the record is incomplete, so its range is not judged; the caller must drop
  // it when the listener holds an error.
  if (l.HasError()) return r;
  // Later code can count on a positive frame size within the limit and on rates without a zero
  // numerator or denominator.
  if (r.width <= 0 || r.height <= 0 || r.width > kMaxFrameDimension ||
      r.height > kMaxFrameDimension || r.frame_rate_num <= 0 || r.frame_rate_den <= 0 ||
      r.source_rate_den <= 0 || r.source_rate_num <= 0)
    Refuse(qvnet2::kErrorOther, "[ReadRemoteSegment] the encoder parameters are out of range.");
  return r;
}

// Frame size and rate are required, the frame mode is optional. A null source leaves all three
// queries undone and ends in the same exception as a source lacking a size.
VideoInfoPacket::VideoInfoPacket(const qvvideo::VideoInfoPtr& source) {
  boost::intrusive_ptr<qvvideo::HasFrameSize> size;
  boost::intrusive_ptr<qvvideo::HasFrameRate> rate;
  boost::intrusive_ptr<qvvideo::HasFrameMode> mode;
  if (source) {
    source->QueryFrameSize(size);
    source->QueryFrameRate(rate);
    source->QueryFrameMode(mode);
  }
  if (!size || !rate)
    throw std::logic_error(
        "[VideoInfoPacket::VideoInfoPacket] source info doesn't have required properties.");
  width_ = size->GetFrameSize().width;
  height_ = size->GetFrameSize().height;
  rate_num_ = rate->GetFrameRate().numerator();
  rate_den_ = rate->GetFrameRate().denominator();
  // On the wire -1 stands for a source without a frame mode.
  mode_ = mode ? mode->GetFrameMode() : -1;
}

void VideoInfoPacket::Serialize(qvnet2::StreamWriter& writer, int32_t timeout_ms,
                                qvnet2::ErrorListener& l) const {
  for (int32_t v : {width_, height_, rate_num_, rate_den_, mode_})
    if (!l.HasError()) qvnet2::SerializeInt(writer, v, timeout_ms, l);
}

SourceVideoInfoRecord VideoInfoPacket::Deserialize(qvnet2::StreamReader& reader, int32_t timeout_ms,
                                                   qvnet2::ErrorListener& l) {
  // Same order as Serialize: width, height, rate numerator, rate denominator, frame mode.
  int32_t v[5] = {};
  for (int32_t& x : v)
    if (!l.HasError()) x = qvnet2::DeserializeInt(reader, timeout_ms, l);
  SourceVideoInfoRecord r;
  if (l.HasError()) return r;
  // The height must not be zero here, since ReadRemoteSegment divides the number of lines by it.
  // The mode runs from -1, for none, to 2.
  if (v[0] <= 0 || v[1] <= 0 || v[0] > kMaxFrameDimension || v[1] > kMaxFrameDimension ||
      v[2] <= 0 || v[3] <= 0 || v[4] < -1 || v[4] > 2)
    Refuse(qvnet2::kErrorOther, "[ReadRemoteSegment] the video information is out of range.");
  r.has_frame_size = r.has_frame_rate = 1;
  r.width = v[0];
  r.height = v[1];
  r.frame_rate_num = v[2];
  r.frame_rate_den = v[3];
  // A mode of -1 becomes has_frame_mode 0 with frame_mode 0; a mode of 2 becomes 1 and 2.
  r.has_frame_mode = v[4] >= 0;
  r.frame_mode = v[4] >= 0 ? v[4] : 0;
  return r;
}

CBUnit::CBUnit(uint32_t size) : size_(size) {
  if (size >= kMappedFrom) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
    // Remembered for the destructor: mapped memory must go back through munmap with the same size,
    // the rest through delete[].
    mapped_ = true;
  } else {
    // A size of zero still gets one byte, so GetBuffer has a real allocation behind it.
    data_ = new uint8_t[size ? size : 1];
  }
}

CBUnit::~CBUnit() {
  if (mapped_)
    munmap(data_, size_);
  else
    delete[] data_;
}

// An empty pointer has two meanings, the end of the result (length zero) or a failure, and only
// the listener tells them apart.
CBUnitPtr DeserializeResultUnit(qvnet2::StreamReader& reader, int32_t timeout_ms,
                                qvnet2::ErrorListener& l, uint32_t max_bytes) {
  const uint32_t n = qvnet2::DeserializeLength(reader, timeout_ms, l);
  if (l.HasError() || n == 0) return {};
  // Tested before the unit is allocated, so a wrong length cannot ask for up to 4 GiB of memory.
  if (n > max_bytes) {
    l.Report(qvnet2::kErrorLimit, "[DeserializeResultUnit] result unit of " + std::to_string(n) +
                                      " bytes is over the limit of " + std::to_string(max_bytes) +
                                      " bytes.");
    return {};
  }
  CBUnitPtr unit(new CBUnit(n));
  // If this read fails, the unit is returned all the same, partly filled. The caller checks the
  // listener before using it.
  qvnet2::DeserializeBuffer(reader, unit->GetBuffer(), n, timeout_ms, l);
  return unit;
}

// ---- the retry dam ----

namespace {

// Hands out kept units as a segment would.
class ReplaySource : public SegmentSource {
 public:
  ReplaySource(std::vector<qvstream::MediaUnitPtr> units, int32_t skip, int32_t uncounted)
      : units_(std::move(units)), skip_(skip), uncounted_(uncounted) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  // Starting over at the first unit lets the same source be run more than once.
  void Activate() override { next_ = 0; }
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    // Past the last unit the pointer stays empty, which ends the reader's loop.
    unit.reset();
    if (next_ < units_.size()) unit = units_[next_++];
  }
  bool IsEmpty() const override { return units_.empty(); }
  int32_t GetFramesToSkip() const override { return skip_; }
  int32_t GetUncountedUnits() const override { return uncounted_; }

 private:
  std::vector<qvstream::MediaUnitPtr> units_;
  size_t next_ = 0;
  int32_t skip_, uncounted_;
};

class RetrySourceDamImpl : public RetrySourceDam {
 public:
  explicit RetrySourceDamImpl(SegmentGraph segment) : segment_(std::move(segment)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {
    next_ = 0;
    // Kept units are the sign of an earlier complete run. The skip and uncounted numbers still
    // hold from then; the count was zeroed by Inactivate and is restored here. A segment that gave
    // no units is not recognized as run.
    if (!units_.empty()) {
      // A retry: the same units again, the segment is not read twice.
      count_ = kept_count_;
      return;
    }
    // After Inactivate and Forget there is neither a segment nor a unit left, and the dam yields
    // nothing.
    if (!segment_) return;
    try {
      segment_.graph->Activate();
      // Everything is pulled before anyone reads from the dam, because the proxy sends the number
      // of frames to skip ahead of the content.
      while (qvstream::MediaUnitPtr unit = segment_.source->GetNextUnit())
        units_.push_back(std::move(unit));
      skip_ = segment_.source->GetFramesToSkip();
      uncounted_ = segment_.source->GetUncountedUnits();
      segment_.graph->Inactivate();
    } catch (...) {
      // Part of a segment must not stay behind: the next Activate would take the units for a
      // complete run and send them.
      segment_.graph->Inactivate();
      units_.clear();
      throw;
    }
    // The units that count as frames: a closing SECUnit is taken off, then the uncounted ones. Of
    // 16 units with a closing SECUnit and 2 uncounted, 13 remain. The min stops the count at zero
    // when more are uncounted than there are.
    int32_t count = int32_t(units_.size());
    if (count > 0 && dynamic_cast<SECUnit*>(units_.back().get())) --count;
    count -= std::min(count, uncounted_);
    kept_count_ = count_ = count;
  }
  // The units stay for a later run; only the segment is let go.
  void Inactivate() override {
    segment_ = SegmentGraph();
    count_ = 0;
  }
  // clear alone would keep the vector's storage; shrink_to_fit asks for that back as well.
  void Forget() override {
    units_.clear();
    units_.shrink_to_fit();
  }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    if (next_ < units_.size()) unit = units_[next_++];
  }
  int32_t GetFramesToSkip() const override { return skip_; }
  int32_t GetUnitCount() const override { return count_; }
  // Builds a fresh graph on a copy of the list of pointers. The replay holds its own references,
  // so a later Forget on the dam does not empty it.
  SegmentGraph Replay() const override {
    SegmentGraph g;
    g.graph = qvstream::GraphManager::CreateNamedInstance("untitled", "");
    boost::intrusive_ptr<ReplaySource> source(new ReplaySource(units_, skip_, uncounted_));
    g.graph->Register(source);
    g.source = source;
    return g;
  }

 private:
  SegmentGraph segment_;
  std::vector<qvstream::MediaUnitPtr> units_;
  size_t next_ = 0;
  int32_t skip_ = 0, uncounted_ = 0, count_ = 0, kept_count_ = 0;
};

}  // namespace

boost::intrusive_ptr<RetrySourceDam> RetrySourceDam::CreateInstance(const SegmentGraph& segment) {
  return new RetrySourceDamImpl(segment);
}

// ---- the proxy encoder ----

ProxyEncoder::ProxyEncoder(GridParamPtr param, SourceVideoInfoPtr info, ExtraEncodeDataPtr extra,
                           qvnet2::ConnectionPtr connection,
                           qvmpeg::MpegVideoEncoderParamPtr segment_param)
    : param_(std::move(param)),
      info_(std::move(info)),
      extra_(std::move(extra)),
      connection_(std::move(connection)),
      segment_param_(std::move(segment_param)) {}

void ProxyEncoder::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (dam_) sources.push_back(dam_);
}

// The dam must have been activated before, since its frames to skip are set there. The whole
// segment is sent in here; NextUnit only reads.
void ProxyEncoder::Activate() {
  if (!dam_ || !connection_ || !extra_)
    throw std::logic_error("[ProxyEncoder::Activate] the proxy is not connected.");
  // Has to be set before SendExtraData writes the extra data out.
  extra_->Set("skip_frames", std::to_string(dam_->GetFramesToSkip()));
  notice_.Started();
  if (notice_.listener) notice_.listener->OnSourceSendStarted(notice_.processor, notice_.segment);
  SendEncodeParam();
  SendSourceInfo();
  SendExtraData();
  SendSourceType();
  const auto [bytes, units] = SendSourceContent();
  if (notice_.listener)
    notice_.listener->OnSourceSendFinished(notice_.processor, notice_.segment, bytes, units,
                                           dam_->GetFramesToSkip());
  result_bytes_ = 0;
  frames_ = units - dam_->GetFramesToSkip();  // the carried frames are not the segment's
  // Makes the next NextUnit expect the reply string before any result unit.
  started_ = false;
}

// Parameters given for this segment take precedence over those of the grid. Known kinds other than
// MPEG get a message of their own, apart from unknown types.
void ProxyEncoder::SendEncodeParam() {
  const int32_t type = param_ ? param_->GetType() : -1;
  if (type != GridParam::kMpeg && type != GridParam::kH264 && type != GridParam::kFlv)
    throw std::logic_error("[ProxyEncoder::SendEncodeParam] unknown parameter type");
  const qvmpeg::MpegVideoEncoderParamPtr mpeg =
      segment_param_ ? segment_param_ : param_->GetMpegParam();
  if (type != GridParam::kMpeg || !mpeg)
    throw std::logic_error(
        "[ProxyEncoder::SendEncodeParam] only MPEG-2 video is encoded on remote encoders.");
  QVNetErrorSink sink(true);
  // The name goes ahead of the packet so the encoder can refuse another kind before it reads any
  // fields.
  qvnet2::SerializeString(*connection_, "MveParam", kRemoteWriteTimeoutMs, sink);
  MveParam(*mpeg).Serialize(*connection_, kRemoteWriteTimeoutMs, sink);
  Check(sink, &sink, "[ProxyEncoder::SendEncodeParam]");
}

void ProxyEncoder::SendSourceInfo() {
  const VideoInfoPacket packet(info_);
  QVNetErrorSink sink(true);
  packet.Serialize(*connection_, kRemoteWriteTimeoutMs, sink);
  Check(sink, &sink, "[ProxyEncoder::SendSourceInfo]");
}

void ProxyEncoder::SendExtraData() {
  QVNetErrorSink sink(true);
  extra_->Serialize(*connection_, kRemoteWriteTimeoutMs, sink);
  Check(sink, &sink, "[ProxyEncoder::SendExtraData]");
}

// Missing information counts as an unknown source and throws. ReadRemoteSegment takes the
// uncompressed and MPEG types and refuses the other two.
int32_t ProxyEncoder::SourceType() const {
  switch (info_ ? info_->GetKind() : -1) {
    case SourceVideoInfo::kUncompressed:
      return kRemoteUncompressed;
    case SourceVideoInfo::kYx:
      return kRemoteYx;
    case SourceVideoInfo::kDv:
      return kRemoteDv;
    case SourceVideoInfo::kMpeg:
      return kRemoteMpeg;
    default:
      throw std::logic_error("[ProxyEncoder::SendSourceType] Unknown source type.");
  }
}

void ProxyEncoder::SendSourceType() {
  const int32_t type = SourceType();
  QVNetErrorSink sink(true);
  qvnet2::SerializeInt(*connection_, type, kRemoteWriteTimeoutMs, sink);
  Check(sink, &sink, "[ProxyEncoder::SendSourceType]");
}

namespace {

// A read-only view of bytes another unit owns.
class CBWrapperUnitConst : public qvstream::ContinuousBufferUnit {
 public:
  // Holds just the pointer, so the unit that owns the bytes has to outlive the view.
  CBWrapperUnitConst(const uint8_t* p, uint32_t n) : p_(p), n_(n) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(p_); }
  uint32_t GetSize() const override { return n_; }

 private:
  const uint8_t* p_;
  uint32_t n_;
};

// The length in front of each compressed buffer, as a full block so it can go out in the same
// gathered write as the data.
class LengthBlock : public qvstream::ContinuousBufferUnit {
 public:
  explicit LengthBlock(uint32_t n) {
    // Highest byte first, the rest of the block zero: 1000 is 0x3E8 and gives 00 00 03 E8.
    for (int i = 0; i < 4; ++i) block_[i] = uint8_t(n >> (24 - 8 * i));
  }
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(block_); }
  uint32_t GetSize() const override { return sizeof block_; }

 private:
  uint8_t block_[qvnet2::kBlockSize] = {};
};

}  // namespace

// The count goes first on the wire, so all units are pulled before a byte is sent. Uncompressed
// frames go as bare lines and count as lines, since the encoder knows the line size from the video
// information. Other units go as a length block and their data, and count as one each.
std::pair<int64_t, int32_t> ProxyEncoder::SendSourceContent() {
  const int32_t type = SourceType();
  const qvvideo::FrameSize size = info_->GetFrameSize();
  std::vector<qvstream::MediaUnitPtr> pulled;  // referenced until the send is over
  std::vector<qvstream::ContinuousBufferUnitPtr> buffers;
  uint32_t count = 0;
  while (qvstream::MediaUnitPtr unit = dam_->GetNextUnit()) {
    pulled.push_back(unit);
    if (type == kRemoteUncompressed) {
      auto* v = dynamic_cast<qvvideo::VideoUnit*>(unit.get());
      if (!v) break;
      // There must be enough lines after the offset, and each must hold two bytes per pixel. A
      // longer stride is fine, as the padding is not sent.
      if (v->GetLineCount() - v->GetLineOffset() < size.height || v->GetStride() < size.width * 2 ||
          !v->GetData())
        throw std::logic_error("[ProxyEncoder::SendSourceContent] a frame of another size.");
      // A frame of 720 by 576 becomes 576 buffers of 1440 bytes, 829,440 in all. The row number is
      // widened before it is multiplied, so large offsets do not overflow an int.
      for (int32_t y = 0; y < size.height; ++y)
        buffers.push_back(new CBWrapperUnitConst(v->GetData() + ptrdiff_t(y) * v->GetStride(),
                                                 uint32_t(size.width) * 2));
      count += uint32_t(size.height);
    } else {
      auto* b = dynamic_cast<qvstream::ContinuousBufferUnit*>(unit.get());
      if (!b) break;
      buffers.push_back(new LengthBlock(b->GetSize()));
      buffers.push_back(new CBWrapperUnitConst(b->GetBuffer(), b->GetSize()));
      ++count;
    }
  }
  QVNetErrorSink sink(true);
  // Sent even when it is zero, because the encoder waits for it.
  qvnet2::SerializeLength(*connection_, count, kRemoteWriteTimeoutMs, sink);
  if (!buffers.empty()) connection_->GatherWrite(buffers, kRemoteWriteTimeoutMs, sink);
  Check(sink, &sink, "[ProxyEncoder::SendSourceContent]");
  // For compressed sources the sum takes in the length blocks, so it is the size of the gathered
  // write, not of the media alone.
  int64_t bytes = 0;
  for (const auto& b : buffers) bytes += b->GetSize();
  return {bytes, int32_t(pulled.size())};
}

void ProxyEncoder::NextUnit(qvstream::MediaUnitPtr& unit) {
  unit.reset();
  QVNetErrorSink sink(true);
  // The reply string comes once per segment, ahead of the first unit.
  if (!started_) {
    const std::string reply =
        qvnet2::DeserializeString(*connection_, kRemoteReadTimeoutMs, sink, qvnet2::kBlockSize);
    Check(sink, &sink, "[ProxyEncoder::NextUnit]");
    if (reply != "return_result") throw std::runtime_error("failed to return result");
    started_ = true;
    if (notice_.listener) notice_.listener->OnResultStarted(notice_.processor, notice_.segment);
  }
  CBUnitPtr result = DeserializeResultUnit(*connection_, kRemoteReadTimeoutMs, sink);
  Check(sink, &sink, "[ProxyEncoder::NextUnit]");
  // Check has ruled out an error, so an empty pointer here can only be the zero length that ends
  // the result.
  if (!result) {
    if (notice_.listener)
      notice_.listener->OnResultFinished(notice_.processor, notice_.segment, result_bytes_, 0);
    notice_.Finished(frames_);
    return;
  }
  result_bytes_ += result->GetSize();
  unit = result;
}

// ---- the encoder's side ----

bool ReadRemoteSegment(qvnet2::Connection& c, RemoteSegment& s, qvnet2::ErrorListener& l) {
  // Clears what an earlier segment left. False means a failed read, with the reason in the
  // listener; unacceptable content throws. In both cases the segment is incomplete and must not be
  // used.
  s = RemoteSegment();
  // Between segments the encoder waits as long as the controller keeps the connection.
  const std::string name = qvnet2::DeserializeString(c, -1, l, qvnet2::kBlockSize);
  if (l.HasError()) return false;
  if (name != "MveParam")
    Refuse(qvnet2::kErrorOther,
           "[ReadRemoteSegment] parameters of another kind: \"" + name.substr(0, 64) + "\".");
  const int32_t t = kRemoteReadTimeoutMs;
  s.param = DeserializeMveParamPacket(c, t, l);
  if (l.HasError()) return false;
  s.info = VideoInfoPacket::Deserialize(c, t, l);
  if (l.HasError()) return false;
  s.extra.Deserialize(c, t, l);
  if (l.HasError()) return false;
  s.source_type = qvnet2::DeserializeInt(c, t, l);
  if (l.HasError()) return false;
  if (s.source_type != kRemoteUncompressed && s.source_type != kRemoteMpeg)
    Refuse(qvnet2::kErrorOther, "[ReadRemoteSegment] source type " + std::to_string(s.source_type) +
                                    " is not encoded here.");
  const uint32_t n = qvnet2::DeserializeLength(c, t, l);
  if (l.HasError()) return false;
  // Bounds the loops below before the first buffer is read.
  if (n > kMaxSourceBuffers)
    Refuse(qvnet2::kErrorLimit, "[ReadRemoteSegment] " + std::to_string(n) +
                                    " source buffers are over the limit of " +
                                    std::to_string(kMaxSourceBuffers) + ".");
  uint64_t total = 0;
  // Called before each allocation, so a segment that is too large is refused before its next
  // buffer takes memory. The total has 64 bits, so adding 32-bit sizes does not wrap it round.
  auto charge = [&](uint64_t bytes) {
    total += bytes;
    if (total > kMaxSegmentBytes)
      Refuse(qvnet2::kErrorLimit, "[ReadRemoteSegment] the segment is over the limit of " +
                                      std::to_string(kMaxSegmentBytes) + " bytes.");
  };
  if (s.source_type == kRemoteUncompressed) {
    const uint32_t lines = uint32_t(s.info.height);
    // With a height of 576, 1152 lines make two frames, while 1153 leave one over and are refused.
    if (n % lines != 0)
      Refuse(qvnet2::kErrorOther,
             "[ReadRemoteSegment] " + std::to_string(n) + " lines are no whole number of frames.");
    // The lines arrive without stride padding, so a whole frame can be read in one piece.
    const size_t frame = size_t(s.info.width) * 2 * lines;
    for (uint32_t i = 0; i < n / lines; ++i) {
      charge(frame);
      std::vector<uint8_t> bytes(frame);
      qvnet2::DeserializeBuffer(c, bytes.data(), uint32_t(frame), t, l);
      if (l.HasError()) return false;
      s.buffers.push_back(std::move(bytes));
    }
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t size = qvnet2::DeserializeLength(c, t, l);
      if (l.HasError()) return false;
      if (size > kMaxSourceBufferBytes)
        Refuse(qvnet2::kErrorLimit, "[ReadRemoteSegment] a source buffer of " +
                                        std::to_string(size) + " bytes is over the limit of " +
                                        std::to_string(kMaxSourceBufferBytes) + " bytes.");
      charge(size);
      std::vector<uint8_t> bytes(size);
      // An empty buffer is not read but still stored, so the buffers keep the sender's numbering.
      if (size) qvnet2::DeserializeBuffer(c, bytes.data(), size, t, l);
      if (l.HasError()) return false;
      s.buffers.push_back(std::move(bytes));
    }
  }
  return true;
}

}  // namespace detail
}  // namespace qvgridenc
