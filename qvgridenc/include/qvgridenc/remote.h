// Remote encoding: the packets a segment travels in over TCP, the processor that holds one
// remote encoder's connection, the dam that keeps a segment for another run, the proxy encoder
// at the end of a remote segment graph, and the encoder's side that reads a segment back.
//
// Per segment the controller writes, each with a 10000 ms time-out: the parameter type name,
// the parameter packet, the video information packet, the extra encode data, the source type
// and the source content; the encoder answers "return_result" and result units (a length
// block, then the bytes), a length of 0 ending the segment. Uncompressed content is its
// lines back to back; every buffer of other content is preceded by its own length block, so
// the reader knows where it ends.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "qvgridenc/extra_encode_data.h"
#include "qvgridenc/graph_builder.h"
#include "qvgridenc/grid_param.h"
#include "qvgridenc/outproc.h"
#include "qvgridenc/processor_pool.h"
#include "qvgridenc/segment.h"
#include "qvgridenc/segment_listener.h"
#include "qvipc/outproc_records.h"
#include "qvnet2/net.h"
#include "qvvideo/video.h"

namespace qvgridenc {
namespace detail {

inline constexpr int32_t kRemoteWriteTimeoutMs = 10000;
inline constexpr int32_t kRemoteReadTimeoutMs = 50000;
// Caps on what either side accepts from its peer.
inline constexpr uint32_t kMaxResultUnitBytes = 64u << 20;
inline constexpr uint32_t kMaxSourceBuffers = 1u << 22;
inline constexpr uint32_t kMaxSourceBufferBytes = 64u << 20;
inline constexpr uint64_t kMaxSegmentBytes = 3ull << 30;
inline constexpr int32_t kMaxFrameDimension = 8192;

// Source types on the wire.
enum RemoteSourceType : int32_t {
  kRemoteUncompressed = 1,
  kRemoteDv = 2,
  kRemoteYx = 3,
  kRemoteMpeg = 4
};

// Writes the MPEG-2 parameter packet; reads it back on the encoder's side (markers checked,
// a wrong one is a NetworkException naming it).
void SerializeMveParamPacket(qvnet2::StreamWriter& writer, const qvmpeg::MpegVideoEncoderParam& p,
                             int32_t timeout_ms, qvnet2::ErrorListener& listener);
MpegParamRecord DeserializeMveParamPacket(qvnet2::StreamReader& reader, int32_t timeout_ms,
                                          qvnet2::ErrorListener& listener);

// The MPEG-2 parameters of a segment as they travel to a remote encoder: a copy of every value
// of the parameters it is made from, each answered by its getter (frame rates in lowest terms;
// the user-data sizes 0 where the parameters had none).
class MveParam : public OutprocMVEUserDataParam {
 public:
  explicit MveParam(const qvmpeg::MpegVideoEncoderParam& p);
  explicit MveParam(const MpegParamRecord& r) : OutprocMVEUserDataParam(r) {}
  const MpegParamRecord& GetRecord() const { return r_; }
  // "MveParamStart", the values in the packet's order, "MveParamEnd"; failures go to the
  // listener.
  void Serialize(qvnet2::StreamWriter& writer, int32_t timeout_ms,
                 qvnet2::ErrorListener& listener) const {
    SerializeMveParamPacket(writer, *this, timeout_ms, listener);
  }
  // The encoder's side; empty with the failure in the listener, a wrong marker a
  // NetworkException.
  static boost::intrusive_ptr<MveParam> Deserialize(qvnet2::StreamReader& reader,
                                                    int32_t timeout_ms,
                                                    qvnet2::ErrorListener& listener);
};

// Frame size, frame rate and frame mode (-1 without one) of the grid's source.
class VideoInfoPacket {
 public:
  // Without a frame size or a frame rate: std::logic_error.
  explicit VideoInfoPacket(const qvvideo::VideoInfoPtr& source);
  void Serialize(qvnet2::StreamWriter& writer, int32_t timeout_ms,
                 qvnet2::ErrorListener& listener) const;
  // The encoder's side: sizes and rates out of range are a NetworkException.
  static SourceVideoInfoRecord Deserialize(qvnet2::StreamReader& reader, int32_t timeout_ms,
                                           qvnet2::ErrorListener& listener);

 private:
  int32_t width_ = 0, height_ = 0, rate_num_ = 0, rate_den_ = 1, mode_ = -1;
};

// A result unit's bytes: on the heap below 1 MiB, in an anonymous mapping above.
class CBUnit : public qvstream::ContinuousBufferUnit {
 public:
  explicit CBUnit(uint32_t size);
  ~CBUnit() override;
  uint8_t* GetBuffer() const override { return data_; }
  uint32_t GetSize() const override { return size_; }
  bool IsMapped() const { return mapped_; }

 private:
  uint8_t* data_ = nullptr;
  uint32_t size_;
  bool mapped_ = false;
};
using CBUnitPtr = boost::intrusive_ptr<CBUnit>;

// A length block, then that many bytes; empty for a length of 0 or a failed read. A length
// over `max_bytes` is refused with code 8 before anything is allocated.
CBUnitPtr DeserializeResultUnit(qvnet2::StreamReader& reader, int32_t timeout_ms,
                                qvnet2::ErrorListener& listener,
                                uint32_t max_bytes = kMaxResultUnitBytes);

// One remote encoder and its connection; segments run on it one after another.
class RemoteProcessor : public Processor {
 public:
  RemoteProcessor(const std::string& name, qvnet2::ConnectionPtr connection)
      : Processor(kRemoteProcessor, name, 0.0), connection_(std::move(connection)) {}
  ~RemoteProcessor() override { Close(); }
  void Close() override {
    if (connection_) connection_->Close();
  }
  const qvnet2::ConnectionPtr& GetConnection() const { return connection_; }

 private:
  qvnet2::ConnectionPtr connection_;
};

// Keeps the segment's units after its first run, so a failed segment is replayed.
class RetrySourceDam : public SourceDam {
 public:
  static boost::intrusive_ptr<RetrySourceDam> CreateInstance(const SegmentGraph& segment);
  // A segment graph that hands out the kept units again, for a dam of another kind.
  virtual SegmentGraph Replay() const = 0;
  // The segment is done: its units go now, whoever still holds the dam.
  virtual void Forget() = 0;
};
using RetrySourceDamPtr = boost::intrusive_ptr<RetrySourceDam>;

// The end of a remote segment graph: sends the whole segment at activation and reads the
// results as they are pulled. Failures are NetworkException or std::runtime_error.
class ProxyEncoder : public qvstream::ContinuousBufferSource {
 public:
  ProxyEncoder(GridParamPtr param, SourceVideoInfoPtr info, ExtraEncodeDataPtr extra,
               qvnet2::ConnectionPtr connection, qvmpeg::MpegVideoEncoderParamPtr segment_param);
  void Connect(const SourceDamPtr& dam) { dam_ = dam; }
  // Who hears of the segment's send, results, start and end.
  void SetNotice(SegmentNotice notice) { notice_ = std::move(notice); }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override;

  void SendEncodeParam();
  void SendSourceInfo();
  void SendExtraData();
  void SendSourceType();
  // The bytes and units sent.
  std::pair<int64_t, int32_t> SendSourceContent();

 private:
  int32_t SourceType() const;

  GridParamPtr param_;
  SourceVideoInfoPtr info_;
  ExtraEncodeDataPtr extra_;
  qvnet2::ConnectionPtr connection_;
  qvmpeg::MpegVideoEncoderParamPtr segment_param_;
  SourceDamPtr dam_;
  SegmentNotice notice_;
  int64_t result_bytes_ = 0;
  int32_t frames_ = 0;
  bool started_ = false;
};

// What the encoder reads of one segment.
struct RemoteSegment {
  MpegParamRecord param;
  SourceVideoInfoRecord info;
  ExtraEncodeData extra;
  int32_t source_type = 0;
  // Uncompressed: one frame of width x 2 x height bytes each; otherwise one buffer each.
  std::deque<std::vector<uint8_t>> buffers;
};

// The encoder's side of one segment; false when the controller closed the connection before
// a new segment began. Network failures go to the listener; anything out of step or over a
// cap is a NetworkException.
bool ReadRemoteSegment(qvnet2::Connection& connection, RemoteSegment& segment,
                       qvnet2::ErrorListener& listener);

}  // namespace detail
}  // namespace qvgridenc
