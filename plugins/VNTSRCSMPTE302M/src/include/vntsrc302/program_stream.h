// The catalogue of one source file: built once when the file is opened. It identifies the
// file's kind, reads its first two seconds through a probe graph to list every program with
// its video, audio and sub-picture streams and their formats, and measures the duration
// through three indexers (plain, bit rate with clocks, bit rate only) on threads of its own,
// proposing a timing mode. Read-only afterwards.
#pragma once

#include <boost/shared_ptr.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qveia608/eia608.h"
#include "qvmpeg/cid.h"
#include "qvmpeg/elementary.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpegrd/indexer.h"
#include "qvpcm/pcm.h"
#include "qvtimecode/timecode.h"
#include "vntsrc302/global_config.h"
#include "vntsrc302/scan_probes.h"

namespace vntsrc302 {

// Audio type codes.
enum AudioType : int32_t {
  kAudioMpeg1 = 3,
  kAudioMpeg2 = 4,
  kAudioAncillary = 6,  // SMPTE 302M in a transport stream file
  kAudioAac = 15,
  kAudioAc3 = 129,
  kAudioVela8Ch = 131,
  kAudioArchive302m = 152,
  kAudioDvdLpcm = 2049,
  kAudioTs302m = 2052,
};

class ProgramStream : public virtual qvstream::Object {
 public:
  struct ST_VIDEO_STREAM {
    qvmpeg::CID cid;
    PtsGetterPtr ptsGetter;
    PulldownCheckerPtr probe;
    qveia608::EIA608SourcePtr vobCaptionProbe;
    qveia608::EIA608SourcePtr ccDataCaptionProbe;
    qvmpeg::MpegVideoInfoPtr info;
    qvtimecode::TimeCodeUnitPtr firstTimeCode;
    bool pulldown = false;
    bool hasVobCaptions = false;
    bool hasCcDataCaptions = false;
  };
  struct ST_AUDIO_STREAM {
    qvmpeg::CID cid;
    int32_t type = 0;
    PtsGetterPtr ptsGetter;
    qvmpeg::MpegElmSourcePtr probe;
    qvmpeg::MpegElmInfoPtr info;
    qvpcm::PcmInfoPtr pcmInfo;
  };
  struct ST_SUB_PIC_STREAM {
    qvmpeg::CID cid;
    qvmpeg::MpegElmSourcePtr probe;
    qvmpeg::MpegElmInfoPtr info;
  };
  struct ST_PROGRAM {
    uint16_t number = 0;
    std::vector<boost::shared_ptr<ST_VIDEO_STREAM>> videoStreams;
    std::vector<boost::shared_ptr<ST_AUDIO_STREAM>> audioStreams;
    std::vector<boost::shared_ptr<ST_SUB_PIC_STREAM>> subPicStreams;
    qvpcm::PcmInfoPtr combinedAudioInfo;
    ReferenceClockGetterPtr clock;
  };
  using ProgramPtr = boost::shared_ptr<ST_PROGRAM>;

  // The whole scan; throws on an unreadable or unknown stream. `listed` runs once the streams
  // and their types are listed, before anything reads further: it may refuse the file by
  // throwing.
  ProgramStream(const GlobalConfig* global, const std::string& file_name,
                const std::function<void(const ProgramStream&)>& listed = nullptr);
  ~ProgramStream() override;

  int32_t GetStreamKind() const { return streamKind; }
  std::vector<uint16_t> GetProgramNumbers() const;
  ProgramPtr FindProgram(uint16_t number) const;
  int GetVideoStreamCount(uint16_t p) const;
  int GetAudioStreamCount(uint16_t p) const;
  int GetSubPicStreamCount(uint16_t p) const;
  bool HasVideo(uint16_t p) const { return GetVideoStreamCount(p) != 0; }
  bool HasAudio(uint16_t p) const { return GetAudioStreamCount(p) != 0; }
  bool HasSubPic(uint16_t p) const { return GetSubPicStreamCount(p) != 0; }
  qvmpeg::CID GetVideoStreamCID(uint16_t p, int index) const;
  qvmpeg::CID GetAudioStreamCID(uint16_t p, int index) const;
  qvmpeg::CID GetSubPicStreamCID(uint16_t p, int index) const;
  qvmpeg::MpegVideoInfoPtr GetVideoInfo(uint16_t p, const qvmpeg::CID& cid) const;
  qvtimecode::TimeCodeUnitPtr GetVideoTimeCode(uint16_t p, const qvmpeg::CID& cid) const;
  bool IsPulldown(uint16_t p, const qvmpeg::CID& cid) const;
  bool HasVobCaptions(uint16_t p, const qvmpeg::CID& cid) const;
  bool HasCcDataCaptions(uint16_t p, const qvmpeg::CID& cid) const;
  qvvideo::Rational GetVideoFrameRate(uint16_t p, const qvmpeg::CID& cid) const;
  int32_t GetAudioType(uint16_t p, const qvmpeg::CID& cid) const;
  int32_t GetAudioTypeByIndex(uint16_t p, int index) const;
  int32_t GetAudioTypeByPid(uint16_t p, uint16_t pid) const;
  bool HasAudioType(uint16_t p, int32_t type) const;
  qvmpeg::MpegElmInfoPtr GetAudioInfo(uint16_t p, const qvmpeg::CID& cid) const;
  qvpcm::PcmInfoPtr GetAudioPcmInfo(uint16_t p, const qvmpeg::CID& cid) const;
  bool HasCombinedAudio(uint16_t p) const;
  qvpcm::PcmInfoPtr GetCombinedAudioInfo(uint16_t p) const;
  qvmpegrd::IndexerPtr GetIndexer() const { return indexer; }
  qvmpegrd::IndexerPtr GetAvBitrateIndexer() const { return avBitrateIndexer; }
  // Measured first, if it was not: a reader must not start the indexer while it measures.
  qvmpegrd::IndexerPtr GetBitrateIndexer() const {
    BitrateDuration();
    return bitrateIndexer;
  }
  int32_t GetTimingMode() const { return timingMode; }
  const GlobalConfig* GetGlobalConfig() const { return globalConfig; }
  bool IsServerArchive() const { return IsServerArchiveName(fileName); }
  static bool IsServerArchiveName(const std::string& name);

  // The PCM format an audio stream of the type decodes to, from its parser's info.
  static qvpcm::PcmInfoPtr DerivePcmInfo(int32_t type, const qvmpeg::MpegElmInfoPtr& info,
                                         int32_t stream_kind);
  // Duration rules of the three measurements (plain, bit rate with clocks, bit rate only).
  static void ChooseDurations(int64_t d0, int64_t d1, int64_t d2, int64_t* duration,
                              int64_t* av_bitrate, int64_t* bitrate, int32_t* timing_mode);

  int64_t duration = 0;
  int64_t avBitrateDuration = 0;
  // The duration from positions alone. Only the timing modes that take it need it, so it is
  // measured at the open only where the chosen mode relies on it, else at its first use.
  int64_t BitrateDuration() const;

 private:
  struct Graph;
  boost::shared_ptr<ST_VIDEO_STREAM> FindVideoStream(const qvmpeg::CID& cid) const;
  boost::shared_ptr<ST_AUDIO_STREAM> FindAudioStream(const qvmpeg::CID& cid) const;
  void BuildProgramStreamGraph(Graph& g);
  void BuildTransportStreamGraph(Graph& g);
  void BuildVideoStreamGraph(Graph& g);
  void Evaluate();
  void AddCaptionProbes(ST_VIDEO_STREAM& video);
  int64_t MeasureDuration(const qvmpegrd::IndexerPtr& indexer) const;
  const ST_VIDEO_STREAM* Video(uint16_t p, const qvmpeg::CID& cid) const;
  const ST_AUDIO_STREAM* Audio(uint16_t p, const qvmpeg::CID& cid) const;

  const GlobalConfig* globalConfig;
  std::string fileName;
  int32_t streamKind = -1;
  std::vector<ProgramPtr> programs;
  qvmpegrd::IndexerPtr indexer;
  qvmpegrd::IndexerPtr avBitrateIndexer;
  qvmpegrd::IndexerPtr bitrateIndexer;
  int32_t timingMode = 0;
  qvstream::GraphManagerPtr probe_graph_;
  mutable std::mutex bitrate_mutex_;
  mutable std::optional<int64_t> bitrate_duration_;
};
using ProgramStreamPtr = boost::intrusive_ptr<ProgramStream>;

}  // namespace vntsrc302
