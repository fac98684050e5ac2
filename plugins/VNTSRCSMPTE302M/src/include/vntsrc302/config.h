// Everything the import instance knows about one opened file: the scan, the operator's
// choices (program, streams, frame handling, timing), the usable AC-3 decoders, and the
// builders of the delivery graph from the reader to the two sinks.
#pragma once

#include <string>
#include <vector>

#include "qvmpegrd/reader.h"
#include "qvmpegrd/reader_branch.h"
#include "qvstream/graph_manager.h"
#include "tpi/config_list.h"
#include "tpi/formats.h"
#include "tpiimport/audio_target.h"
#include "tpiimport/sui_pane.h"
#include "vntsrc302/audio_in_out_counter.h"
#include "vntsrc302/import_settings.h"
#include "vntsrc302/program_stream.h"
#include "vntsrc302/video_target.h"

namespace vntsrc302 {

// What the configuration needs of its instance.
class ConfigOwner {
 public:
  virtual ~ConfigOwner() = default;
  virtual const GlobalConfig* GetGlobalConfig() const = 0;
  virtual std::string GetMpegCodecPath() const = 0;
  virtual std::string GetAc3CodecPath() const = 0;
  virtual std::string GetAacCodecPath() const = 0;
  virtual void SendProgress(int value) = 0;
  // A choice changed: the next frame request builds its graph again.
  virtual bool ReleasePreviewGraph() = 0;
};

class CConfig : public ImportSettings, public tpiimport::PaneHost {
 public:
  explicit CConfig(ConfigOwner* owner) : owner_(owner) {}
  ~CConfig() override;

  // The scan, the refusal of non-302M program streams, decoder choice, the settings items.
  void Initialize(TPIConfigList* list, const char* path);

  // Plain values.
  int32_t GetStreamType() const { return stream_kind_; }
  int32_t GetProgramNumber() const { return program_number_; }
  int32_t& ProgramNumberRef() { return program_number_; }
  int32_t& VideoStreamIdRef() { return video_stream_id_; }
  int32_t& AudioStreamIdRef() { return audio_stream_id_; }
  int32_t GetAudioStreamId() const { return audio_stream_id_; }
  int32_t GetFrameMode() const { return frame_mode_; }
  int32_t& FrameModeRef() { return frame_mode_; }
  int32_t& AspectRatioInfoRef() { return aspect_ratio_info_; }
  bool IsForce24p() const { return force_24p_ != 0; }
  int32_t& UseForce24pRef() { return force_24p_; }
  bool IsCombineAudio() const { return combine_audio_ != 0; }
  int32_t& CombineAudioRef() { return combine_audio_; }
  int32_t& Ac3DecoderIndexRef() { return ac3_index_; }
  int32_t& TimingModeRef() { return timing_mode_; }
  int32_t& TimingOffsetRef() { return timing_offset_; }
  char* FileNameRef() { return file_name_; }
  ProgramStreamPtr GetScan() const { return scan_; }
  int32_t GetResult() const { return result_; }
  void RaiseResult(int32_t code) override { result_ = std::max(result_, code); }
  TPIConfigList* GetPropertyList() override { return list_; }
  ConfigOwner* GetOwner() const { return owner_; }
  int32_t& SubPicStreamIdRef() { return subpic_stream_id_; }
  bool IsMpegAudio() const;
  bool IsAc3Audio() const;
  const std::vector<tpiimport::SUIPanePtr>& GetPanes() const { return panes_; }
  void NotifyPanes(TPIConfigItem* item, int what);

  // ImportSettings.
  int32_t GetTimingMode() const override { return timing_mode_; }
  int32_t GetTimingOffset() const override { return timing_offset_; }
  int32_t GetAudioSampleRate() const override;
  int32_t GetAc3DecoderIndex() const override { return ac3_index_; }
  const std::vector<qvdolby::DShowFilterPtr>& GetAc3DecoderList() const override {
    return ac3_decoders_;
  }
  std::string GetMpegCodecPath() const override;
  std::string GetAc3CodecPath() const override;
  std::string GetAacCodecPath() const override;

  // Questions about the scan, through the selected program.
  bool HasVideo() const;
  bool HasAudio() const;
  bool HasSubPic() const;
  int32_t GetAudioSampleType() const { return 1; }
  qvmpeg::MpegVideoInfoPtr GetVideoInfo() const;
  qvpcm::PcmInfoPtr GetAudioPcmInfo() const;
  int32_t GetAudioChannels() const;
  int32_t GetAudioBitsPerSample() const;
  void GetAudioCIDs(std::vector<qvmpeg::CID>& cids) const;
  qvmpeg::CID GetVideoCID() const;
  qvmpeg::CID GetAudioCID() const;
  qvmpeg::CID GetSubPicCID() const;
  int32_t CIDToSettingValue(const qvmpeg::CID& cid) const;
  FrameDuration GetFrameDuration() const;
  void GetFrameSize(int32_t* width, int32_t* height) const;
  void GetDisplayRaster(int32_t* width, int32_t* height) const;
  void GetDisplayAspect(int32_t* width, int32_t* height) const;
  void GetPixelAspect(int32_t out[2]) const;
  void GetActiveRect(int32_t out[4]) const;
  int64_t GetDuration() const;
  bool IsDropFrameDisplay() const;

  // Graph builders.
  qvmpegrd::MpegReaderPtr BuildReader(qvstream::GraphManager& graph, int64_t in, int64_t out);
  // The index clock of the stream's first picture under the timing mode's index; in points
  // count pictures from it.
  int64_t VideoOrigin(const qvmpeg::CID& cid) const;
  VideoTargetPtr BuildVideoGraph(qvstream::GraphManager& graph,
                                 const qvmpegrd::MpegReaderPtr& reader, TPIStreamFormat* format,
                                 int64_t in, int64_t out);
  // The frame grabber's video path: branch, counter, tee, decoder chain, filter.
  qvvideo::VideoSourcePtr BuildPreviewVideo(qvstream::GraphManager& graph,
                                            const qvmpegrd::MpegReaderPtr& reader, int64_t in,
                                            int64_t out, VideoInOutCounterPtr* counter);
  tpiimport::AudioTargetPtr BuildAudioGraph(qvstream::GraphManager& graph,
                                            const qvmpegrd::MpegReaderPtr& reader,
                                            TPIStreamFormat* format, int64_t in, int64_t out,
                                            std::vector<AudioInOutCounterPtr>* counters,
                                            bool first_only);
  AudioInOutCounterPtr BuildAudioCounter(qvstream::GraphManager& graph,
                                         const qvmpegrd::MpegReaderPtr& reader,
                                         const qvmpeg::CID& cid, int64_t in, int64_t out);

  // True when Initialize refused the file as not being SMPTE 302M material.
  bool WasRefused() const { return refused_; }

  // Decoder selection (also used by the tests with a list of their own).
  void SelectAc3Decoders();

 private:
  qvmpegrd::IndexerPtr TimingIndexer() const;
  qvvideo::VideoSourcePtr BuildVideoDecodeChain(qvstream::GraphManager& graph,
                                                const qvmpegrd::MpegReaderVideoBranchPtr& branch,
                                                const qvstream::ElementPtr& tee, bool* swap,
                                                std::shared_ptr<qvmpeg::PictureStore> store = {});
  void AddSettings();
  bool IsNotSmpte302mMaterial(const ProgramStream& scan) const;
  uint16_t Program() const { return static_cast<uint16_t>(program_number_ & 0xFFFF); }

  ConfigOwner* owner_;
  std::vector<tpiimport::SUIPanePtr> panes_;
  std::vector<qvdolby::DShowFilterPtr> ac3_decoders_;
  char file_name_[260] = {};
  int32_t program_number_ = 0;
  int32_t video_stream_id_ = 0;
  int32_t audio_stream_id_ = 0;
  int32_t subpic_stream_id_ = 0;
  int32_t frame_mode_ = 2;
  int32_t aspect_ratio_info_ = 1;
  int32_t force_24p_ = 0;
  int32_t combine_audio_ = 1;
  int32_t ac3_index_ = 0;
  int32_t timing_mode_ = 0;
  int32_t timing_offset_ = 0;
  TPIConfigList* list_ = nullptr;
  int32_t stream_kind_ = 2;
  ProgramStreamPtr scan_;
  int32_t result_ = TPI_CONFIG_UNCHANGED;
  bool refused_ = false;
};

}  // namespace vntsrc302
