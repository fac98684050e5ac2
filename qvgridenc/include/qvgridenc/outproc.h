// The controller's side of out-of-process encoding: the worker process with its channel and
// the ring of sections its units travel in, the proxy encoder at the end of an out-of-process
// segment graph, and the pieces both processes build their records with.
#pragma once

#include <sys/types.h>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvgridenc/extra_encode_data.h"
#include "qvgridenc/graph_builder.h"
#include "qvgridenc/grid_param.h"
#include "qvgridenc/processor_pool.h"
#include "qvgridenc/segment.h"
#include "qvipc/outproc_channel.h"
#include "qvipc/outproc_records.h"
#include "qvipc/picture_ring.h"
#include "qvipc/process.h"
#include "qvmpeg/mpeg_video_encoder.h"
#include "qvvideo/video.h"

namespace qvgridenc {
namespace detail {

// The encoder parameters as the record carries them.
class OutprocMVEParam : public virtual qvmpeg::MpegVideoEncoderParam {
 public:
  explicit OutprocMVEParam(const MpegParamRecord& r);
  int GetStreamType() const override { return r_.stream_type; }
  int GetBitRate() const override { return r_.bit_rate; }
  int GetBufferSize() const override { return r_.buffer_size; }
  qvvideo::FrameSize GetFrameSize() const override { return {r_.width, r_.height}; }
  qvvideo::Rational GetFrameRate() const override {
    return qvvideo::Rational(r_.frame_rate_num, r_.frame_rate_den);
  }
  int GetAspectRatioCode() const override { return r_.aspect_ratio_code; }
  int GetVbvBufferSize() const override { return r_.vbv_buffer_size; }
  bool IsVariableBitRate() const override { return r_.video_flag != 0; }
  int GetProfileAndLevel() const override { return r_.profile_level; }
  int GetFrameMode() const override { return r_.frame_mode; }
  int GetChromaFormat() const override { return r_.chroma_format; }
  int32_t GetEncodeBitRate() const override { return r_.encoder_value1; }
  int32_t GetMinBitRate() const override { return r_.min_bit_rate; }
  bool RepeatsSequenceHeader() const override { return r_.sequence_header_every_gop != 0; }
  int32_t GetMaxGopFrames() const override { return r_.max_gop_length; }
  int32_t GetMaxIPDistance() const override { return r_.max_reference_distance; }
  int32_t GetQualityCode() const override { return r_.quality; }
  int32_t GetModeFlags() const override { return r_.mode_flags; }
  qvvideo::Rational GetEncodeFrameRate() const override {
    return qvvideo::Rational(r_.source_rate_num, r_.source_rate_den);
  }
  int32_t GetIntraDcBits() const override { return r_.intra_dc_precision; }
  int32_t GetRateControlMode() const override { return r_.rate_control_mode; }
  int32_t GetVbrMode() const override { return r_.vbr_mode; }
  int32_t GetVbrQuality() const override { return r_.vbr_quality; }
  int32_t GetReservoirBufferSize() const override { return r_.reservoir_size; }
  int32_t GetExpenseBufferSize() const override { return r_.expense_size; }
  int32_t GetPictureStructure() const override { return r_.picture_structure; }
  int32_t GetVbvStartOccupancy() const override { return r_.vbv_start_occupancy; }
  int32_t GetVbvEndOccupancy() const override { return r_.vbv_end_occupancy; }
  int32_t GetTimeCode() const override { return r_.time_code; }
  int64_t GetStartTime() const override { return r_.duration; }

 protected:
  MpegParamRecord r_;
};

class OutprocMVEUserDataParam : public OutprocMVEParam,
                                public qvmpeg::MpegVideoEncoderUserDataParam {
 public:
  using OutprocMVEParam::OutprocMVEParam;
  int32_t GetFirstUserDataSize() const override { return r_.user_data[0]; }
  int32_t GetSecondUserDataSize() const override { return r_.user_data[1]; }
  int32_t GetThirdUserDataSize() const override { return r_.user_data[2]; }
};

// The records of the parameters and the source format, and the objects rebuilt from them.
MpegParamRecord MakeMpegParamRecord(const qvmpeg::MpegVideoEncoderParam& p);
qvmpeg::MpegVideoEncoderParamPtr MakeOutprocMpegParam(const MpegParamRecord& r);
SourceVideoInfoRecord MakeSourceVideoInfoRecord(const qvvideo::VideoInfoPtr& info);
qvvideo::VideoInfoPtr MakeOutprocSourceVideoInfo(const SourceVideoInfoRecord& r);

// The grid parameter record of the parameters' type (MPEG-2 160 bytes, D10 16, FLV 12), and
// the parameters read back from such a record: the controller keeps the reader over the
// section it wrote, the worker builds one over the section it opened. H.264 has no record: a
// std::logic_error; a record of another type, std::runtime_error.
GridParamPtr WriteGridParamBlock(const std::string& channel, const GridParam& param);
GridParamPtr MakeOutprocGridParam(const boost::shared_ptr<qvipc::SharedSection>& section);

// The extra encode data read back from its record; holds the section while it lives.
class OutprocExtraData {
 public:
  explicit OutprocExtraData(boost::shared_ptr<qvipc::SharedSection> section);
  const ExtraEncodeData& Get() const { return data_; }

 private:
  boost::shared_ptr<qvipc::SharedSection> section_;
  ExtraEncodeData data_;
};
// The codec locations read back from their record: entry i up to its zero byte.
class OutprocDllLocation : public DllLocation {
 public:
  explicit OutprocDllLocation(boost::shared_ptr<qvipc::SharedSection> section);
  std::string GetLocation(int32_t index) const override;

 private:
  boost::shared_ptr<qvipc::SharedSection> section_;
  DllLocationRecord record_;
};
// The controller's writers of the two records; each returns the reader over its new section,
// which keeps the section until the worker has read it. The locations must be modules directly
// inside the codec folder (std::invalid_argument otherwise).
boost::shared_ptr<OutprocExtraData> WriteExtraDataSection(const std::string& channel,
                                                          const ExtraEncodeData& data);
boost::shared_ptr<OutprocDllLocation> WriteDllLocationSection(const std::string& channel,
                                                              const DllLocation* location,
                                                              const std::string& codec_folder);

// The MPEG-2 encoder parameter packet a remote encoder reads: "MveParamStart", 35 integer
// blocks and one 64-bit block (the segment duration) in the packet's order, "MveParamEnd".
std::vector<uint8_t> SerializeMveParam(const qvmpeg::MpegVideoEncoderParam& p);

// The value naming this loaded module in the source unit sections and the worker's command line.
uint32_t ModuleIdentifier();

// A unit as a source unit record: its kind's header (sizes not yet set) and the writer of its
// payload, which reads the unit: the unit must outlive the image. Video units become kind 1,
// DV frames kind 2, Yx frames kind 3, MPEG pictures and the end code kind 4; anything else is a
// std::logic_error. A video unit whose bytes lie in a shared picture section of this process
// becomes kind 5 where `shared` allows, naming the section instead of carrying the picture.
struct SourceUnitImage {
  std::vector<uint8_t> header;
  size_t payload_size = 0;
  std::function<void(uint8_t* payload)> fill;
  const uint8_t* bytes = nullptr;  // the payload as it lies, for every kind but 1
  bool fixed_size = false;         // every unit of the source has this size (kind 1)
  // A picture the worker reads where it lies (kind 5): its unit is held until the worker lets
  // go of it.
  bool shared = false;
};
SourceUnitImage DescribeSourceUnit(const qvstream::MediaUnit& unit, bool shared = false);

// The ring of picture sections a worker is handed its units in, each mapped once on either
// side. A slot is made at the size of the first unit it carries, and afresh, larger, for a
// unit that does not fit. Used by one segment at a time.
class OutprocRing {
 public:
  // The slots in flight to begin with: enough that the worker always has the next picture
  // while the controller copies the one after.
  static constexpr int32_t kWindow = 6;

  OutprocRing(std::string channel, int32_t slots);
  // A free slot, taken; -1 when none is.
  int32_t Take();
  // The slots the worker has let go of, as its answers name them.
  void Return(int64_t mask);
  // Every slot free: the worker's segment is over.
  void ReturnAll();
  // One slot more, taken; -1 once the ring is as large as it gets.
  int32_t Grow();
  // Writes the unit into taken slot `slot`; the word that names it to the worker. A shared
  // picture's unit is held by the slot until it is free again.
  int64_t Fill(int32_t slot, const SourceUnitImage& image, qvstream::MediaUnitPtr unit = nullptr);
  // Pictures handed over where they lie, and as copies.
  int64_t GetSharedCount() const { return shared_count_; }
  int64_t GetCopiedCount() const { return copied_count_; }
  // The words of the filled slots and of those let go of, in shared memory beside the slots.
  PictureRing& Words() { return *words_; }
  int32_t GetSize() const { return int32_t(slots_.size()); }
  const std::string& Name() const { return channel_; }
  // The bytes of its sections.
  size_t GetBytes() const;
  // The worker's result of `size` bytes in its result section of that generation, mapped once
  // for each generation; std::runtime_error when the section does not hold that many.
  const uint8_t* Result(uint32_t generation, uint32_t size);

 private:
  struct Slot {
    boost::shared_ptr<qvipc::SharedSection> section;
    uint64_t generation = 0;
    qvstream::MediaUnitPtr held;
  };
  std::string channel_;
  std::vector<Slot> slots_;
  uint64_t free_ = 0;
  boost::shared_ptr<qvipc::SharedSection> results_;
  uint32_t result_generation_ = 0;
  std::unique_ptr<PictureRing> words_;
  int64_t shared_count_ = 0, copied_count_ = 0;
};
using OutprocRingPtr = std::shared_ptr<OutprocRing>;

// The pre-loaded worker: the worker program started once for a run, which loads the codec
// module with the libraries it needs and then forks every worker of the run on request, so
// that none of them loads and relocates those libraries again. It stays single-threaded, as a
// process that forks must, answers only over a socket pair whose other end this process alone
// holds, and ends when that end closes.
class OutprocLauncher {
 public:
  // How long the launcher may take to answer (its first answer waits for the load) or to end.
  static constexpr std::chrono::seconds kAnswerWait{10};

  // Throws qverror::ModuleNotAvailableException when the worker program does not start.
  explicit OutprocLauncher(const std::string& worker_path);
  // Closes this end, which ends the launcher, and waits for it (a bounded wait, then a kill).
  // The workers it forked live on.
  ~OutprocLauncher();
  OutprocLauncher(const OutprocLauncher&) = delete;
  OutprocLauncher& operator=(const OutprocLauncher&) = delete;

  // A new worker: its process id and a pidfd of it, which the caller then owns. False when the
  // launcher did not fork one in time or has ended; it is then ended and asked no more.
  bool Launch(pid_t& pid, int& process_fd);
  pid_t GetPid() const { return pid_; }

 private:
  void End();

  pid_t pid_ = -1;
  int socket_ = -1;
  bool failed_ = false;
  std::mutex mutex_;
};
using OutprocLauncherPtr = std::shared_ptr<OutprocLauncher>;

// One worker process, started from the worker program in the codec folder with this
// process's id and module identifier (or forked by `launcher` where one is given and
// answers), and the channel to it. The channel ends as soon as the process ends, so nobody
// waits for a dead worker.
class OutprocProcessor : public Processor {
 public:
  // How long a worker may take to end after QUIT before it is killed.
  static constexpr std::chrono::seconds kQuitWait{10};

  OutprocProcessor(const std::string& name, const std::string& worker_path,
                   const OutprocLauncherPtr& launcher = nullptr);
  // Ends the worker (QUIT, a bounded wait, then a kill) and removes what it left behind.
  ~OutprocProcessor() override;
  // Sends QUIT and reads one reply; the worker is then waited for by the destructor.
  void Close() override;
  const boost::shared_ptr<OutprocChannel>& GetChannel() const { return channel_; }
  const OutprocRingPtr& GetRing() const { return ring_; }
  pid_t GetPid() const { return pid_; }
  // Whether the pre-loaded worker forked it.
  bool IsLaunched() const { return process_fd_ >= 0; }

 private:
  void EndProcess();
  void Kill();

  pid_t pid_ = -1;
  // A pidfd of a worker the launcher forked: it is not this process's child to wait for.
  int process_fd_ = -1;
  boost::shared_ptr<OutprocChannel> channel_;
  OutprocRingPtr ring_;
  std::unique_ptr<qvipc::ProcessWatch> watch_;
  bool closed_ = false;
  bool reaped_ = false;
};
using OutprocProcessorPtr = boost::shared_ptr<OutprocProcessor>;

// The end of an out-of-process segment graph: hands the worker the segment at activation, each
// unit through the worker's ring as the dam gives it, so the worker codes while the rest is
// read; fetches the encoded units one by one, closes the segment at inactivation. Every failure
// is an OutprocTerminatedException.
class OutprocProxyEncoder : public qvstream::ContinuousBufferSource {
 public:
  // How long the controller sleeps for a slot before it asks the worker about its ring.
  static constexpr std::chrono::milliseconds kLetGoWait{100};
  OutprocProxyEncoder(GridParamPtr param, SourceVideoInfoPtr info, ExtraEncodeDataPtr extra,
                      boost::shared_ptr<OutprocChannel> channel, OutprocRingPtr ring,
                      DllLocationPtr location, std::string codec_folder,
                      qvmpeg::MpegVideoEncoderParamPtr segment_param);
  void Connect(const SourceDamPtr& dam) { dam_ = dam; }
  // Told when the segment is handed over and when the worker has closed it.
  void SetSegmentNotice(SegmentNotice notice) { notice_ = std::move(notice); }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override;
  void NextUnit(qvstream::MediaUnitPtr& unit) override;

 private:
  void Exchange(int64_t command, const char* send_text, const char* reply_text);
  // Sends the word and reads the answer, which must not be negative.
  int64_t Ask(int64_t word, const char* send_text, const char* reply_text);
  void HandOver();
  void SendParam();
  void SendThroughRing(qvstream::MediaUnitPtr unit);
  void FetchResult(qvstream::MediaUnitPtr& unit);

  GridParamPtr param_;
  SourceVideoInfoPtr info_;
  ExtraEncodeDataPtr extra_;
  boost::shared_ptr<OutprocChannel> channel_;
  OutprocRingPtr ring_;
  DllLocationPtr location_;
  std::string codec_folder_;
  qvmpeg::MpegVideoEncoderParamPtr segment_param_;
  SourceDamPtr dam_;
  SegmentNotice notice_;
  // Results the worker's last answer carried, not yet handed on.
  std::deque<qvstream::MediaUnitPtr> fetched_;
  bool failed_ = false;
};

// 720 x 486 frames as 720 x 480 by starting 6 lines lower; other sizes pass unchanged.
class Conv486_480 : public qvvideo::VideoSource {
 public:
  virtual void Connect(const qvvideo::VideoSourcePtr& source) = 0;
  static boost::intrusive_ptr<Conv486_480> CreateInstance();
};

}  // namespace detail
}  // namespace qvgridenc
