// The title configuration: which title, parts, angle and audio stream of the folder are
// imported, the cells that makes in play order, and the graph of one cell.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qvdolby/dshow_ac3_decoder.h"
#include "qvmpeg/cid.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/mpeg_video_decoder.h"
#include "qvmpeg/packet_splitter.h"
#include "qvpcm/pcm.h"
#include "qvstream/graph_manager.h"
#include "qvutil/tee.h"
#include "qvvideo/video.h"
#include "qvvob/ifo.h"
#include "qvvob/vob.h"
#include "tpi/config_list.h"
#include "tpi/protocol.h"
#include "tpiimport/sui_pane.h"
#include "vntsvob/fake_audio.h"
#include "vntsvob/gop_elements.h"
#include "vntsvob/packet_elements.h"
#include "vntsvob/panes.h"
#include "vntsvob/video_elements.h"
#include "vntsvob/vob_file_reader.h"

namespace vntsvob {

struct CellEntry {
  qvvob::CellSelection selection;
  int64_t duration = 0;
};

using VideoTee = qvutil::Tee<qvmpeg::MpegVideoSource, qvmpeg::MpegElmInfo>;
using VideoTeePtr = boost::intrusive_ptr<VideoTee>;

class CConfig : public tpiimport::PaneHost {
 public:
  // Audio codings of the title-set attributes.
  static constexpr int kAc3 = 0, kMpeg1 = 2, kMpeg2 = 3, kLpcm = 4, kDts = 6;
  // AC-3 decoder index: the built-in decoder, none; other values index the decoder list.
  static constexpr int32_t kOwnAc3Decoder = 30000, kNoAc3Decoder = 30001;

  explicit CConfig(qvvob::VMGPtr vmg) : vmg_(std::move(vmg)) {}
  ~CConfig() override;

  // Creates the panes, whose widgets give the selection its starting values, and refreshes
  // them once; throws InvalidStreamException without titles. `audio_language`: the two-letter
  // code of the sound language the host prefers, or empty.
  void Initialize(TPIConfigList* list, std::string audio_language = std::string());
  // Refreshes the panes after a change of `item` (none: every item) in one of the refresh
  // modes; TPI_CONFIG_CHANGED when other items changed with it.
  int OnOptionChanged(TPIConfigItem* item, uint32_t mode = kRefreshChanged);
  int GetResult() const { return result_; }
  void RaiseResult(int32_t code) override { result_ = std::max(result_, code); }
  TPIConfigList* GetPropertyList() override { return list_; }

  // The values the widgets are bound to.
  char* FileNameRef() { return file_name_; }
  int32_t* TitleNumberRef() { return &title_; }
  int32_t* FirstPartRef() { return &first_part_; }
  int32_t* LastPartRef() { return &last_part_; }
  int32_t* IgnoreMissingFilesRef() { return &ignore_missing_; }

  int GetTitleCount() const;
  int GetTitleNumber() const { return title_; }
  int GetFirstPart() const { return first_part_; }
  int GetLastPart() const { return last_part_; }
  std::vector<CellEntry> GetCellList() const { return CellsOf(first_part_, last_part_); }
  int64_t GetSelectionDuration() const;
  // The cell the title plays after `cell` when its data follow that cell's on the disc (the
  // sound of a cell's last moments is multiplexed into them); none at the title's end, in an
  // angle block or where the chain jumps.
  std::optional<CellEntry> CellAfter(const CellEntry& cell) const;
  // Length of parts `first` to `last` of a title (one angle), 27 MHz.
  int64_t GetPartRangeDuration(int title, int first, int last);
  // The host shows 29.97 time codes with dropped frames.
  bool IsDropFrameDisplay() const;
  // Length of one part (0-based) of the title, counting one angle.
  int64_t GetPartDuration(int part) const;
  int64_t GetFrameDuration() const;  // 27 MHz ticks
  // 1 bottom field first, 2 top field first, 3 progressive: the chosen order, and the one
  // the first selected cell's sequence gives.
  int32_t GetFrameMode() const { return frame_mode_; }
  int32_t GetDetectedFrameMode() const;
  bool HasSoftPulldown() const;
  bool IsNtsc() const;
  // Film output: the soft pulldown of an NTSC title undone, 23.976 progressive frames.
  bool UseForce24p() const { return force_24p_ != 0 && IsNtsc(); }
  // The frame grid of the delivered pictures (27 MHz ticks).
  int64_t GetOutputFrameDuration() const;
  void GetFrameSize(int32_t* w, int32_t* h) const;
  // Where the frame sits on the display raster (x, y, width, height): 480 lines on 486,
  // 240 on 243, 704 columns centred on 720.
  void GetDisplayRect(int32_t rect[4]) const;
  // 16:9 or 4:3 from the title set; 0:0 without one.
  void GetDisplayAspect(int32_t* num, int32_t* den) const;
  bool HasAudio() const;
  // Whether the chosen stream is one this import decodes (else the sound is silence).
  bool HasDecodableAudio() const;
  int GetAudioCoding() const;
  int GetAudioChannels() const;
  // 1 when the chosen sound has a low-frequency channel among its channels.
  int GetAudioLfeChannels() const;
  int GetAudioSampleRate() const;
  int GetAudioBitsPerSample() const;
  qvmpeg::CID GetAudioStreamId(int program_chain) const;
  // The sub-picture stream delivered with the pictures: none is ever chosen, so titles are
  // imported without their subtitles.
  qvmpeg::CID GetSubPicStreamId(int /*program_chain*/) const { return qvmpeg::CID(0, 0, 0); }
  static bool IsMpegAudio(const qvmpeg::CID& cid);
  static bool IsAc3Audio(const qvmpeg::CID& cid);
  static bool IsLpcmAudio(const qvmpeg::CID& cid);
  bool IgnoreMissingFiles() const { return ignore_missing_ != 0; }
  // Seeks inside a cell find their VOB unit by the units' time stamps rather than by their
  // share of the cell.
  bool UseTimestamp() const { return use_timestamp_ != 0; }
  // The path of the folder's VIDEO_TS.IFO, shown as the source.
  void SetFileName(const std::string& path) {
    std::snprintf(file_name_, sizeof file_name_, "%s", path.c_str());
  }
  const std::string& GetMpegCodecPath() const { return mpeg_path_; }
  void SetCodecPaths(std::string mpeg, std::string ac3) {
    mpeg_path_ = std::move(mpeg);
    ac3_path_ = std::move(ac3);
  }
  // Before `Initialize`: whether the host offers the built-in AC-3 decoder, and the per-user
  // settings key under which the installed decoders' test results are kept (empty: none).
  void SetAc3Options(bool own_decoder, std::string settings_key) {
    own_ac3_ = own_decoder;
    settings_key_ = std::move(settings_key);
  }
  int32_t GetAc3DecoderIndex() const { return ac3_index_; }
  const std::vector<qvdolby::DShowFilterPtr>& GetAc3DecoderList() const { return ac3_decoders_; }
  // The name the stream list gives the AC-3 decoder in use; empty for none.
  std::string GetAc3DecoderName() const;

  // What short reads of a title found, kept for the configuration's life: per part the field
  // order and soft pulldown of its first pictures, per sound stream of the title set its
  // identifier and, once read, the PCM format its decoder gives.
  struct ST_VIDEO_INFO {
    bool probed = false;
    bool soft_pulldown = false;
    int32_t field_order = 2;  // 1 bottom field first, 2 top field first, 3 progressive
  };
  struct ST_AUDIO_INFO {
    qvmpeg::CID cid;
    qvpcm::PcmInfoPtr pcm;
  };
  struct ST_TITLE_INFO {
    std::vector<std::shared_ptr<ST_VIDEO_INFO>> video;  // by part
    std::vector<std::shared_ptr<ST_AUDIO_INFO>> audio;  // by stream of the title set
  };
  // Null outside the title table.
  std::shared_ptr<ST_TITLE_INFO> GetTitleInfo(int title) const;
  // Of the selected title: part `part`'s pictures, read once (a failed read raises and is
  // tried again next time); null when the part cannot be reached.
  std::shared_ptr<ST_VIDEO_INFO> GetVideoInfo(int part) const;
  // Of the selected title: the stream of that identifier, its format read once from the first
  // cell that gives it; null when no stream of the title set has the identifier.
  std::shared_ptr<ST_AUDIO_INFO> GetAudioInfo(const qvmpeg::CID& cid) const;
  qvpcm::PcmInfoPtr GetAudioPcmInfo(const qvmpeg::CID& cid) const;

  // The steps that build a cell's graph. Each creates its elements, connects each to the one
  // before, registers them with the graph in that order and returns the last.
  // Null when the selection names no program chain; a missing VOB file raises.
  qvvob::VOBFileReaderPtr CreateReader(qvstream::GraphManager& graph,
                                       const qvvob::CellSelection& cell) const;
  // The streams the first second of the cell carries; empty on any failure.
  std::vector<qvmpeg::CID> ListCellStreams(const qvvob::CellSelection& cell) const;
  PacketCIDCheckerPtr BuildPacketChecker(qvstream::GraphManager& graph,
                                         const qvvob::VOBFileReaderPtr& reader) const;
  qvmpeg::MpegPacketSplitterPtr BuildSplitter(qvstream::GraphManager& graph,
                                              const qvmpeg::MpegPacketSourcePtr& packets) const;
  qvmpeg::MpegPacketSplitterPtr BuildUncheckedSplitter(qvstream::GraphManager& graph,
                                                       const qvvob::VOBFileReaderPtr& reader) const;
  PacketPTSGetterPtr BuildStreamBranch(qvstream::GraphManager& graph,
                                       const qvmpeg::MpegPacketSplitterPtr& splitter,
                                       const qvmpeg::CID& cid) const;
  VideoTeePtr BuildVideoParser(qvstream::GraphManager& graph,
                               const qvmpeg::MpegPacketSourcePtr& packets) const;
  FirstIPDistancePtr BuildFirstIPDistance(qvstream::GraphManager& graph,
                                          const VideoTeePtr& tee) const;
  // The decoder and the field adjuster that gives its frames the chosen field order; `place`,
  // when given, receives the adjuster, and `decoder` the decoder of whole frames (none in
  // forced 24p).
  qvvideo::VideoSourcePtr BuildVideoDecoder(qvstream::GraphManager& graph,
                                            const qvmpeg::MpegVideoSourcePtr& source,
                                            VideoFieldAdjusterPtr* place = nullptr,
                                            qvmpeg::MpegVideoDecoderPtr* decoder = nullptr) const;
  // The caption pairs of the coded pictures on a branch of the parser's tee.
  CaptionSourcePtr BuildCaptionBranch(qvstream::GraphManager& graph, const VideoTeePtr& tee) const;
  // The sub-picture units of one stream of the cell, with the palette of the cell's program
  // chain.
  qvvob::SubPicSourcePtr BuildSubPicBranch(qvstream::GraphManager& graph,
                                           const qvmpeg::MpegPacketSplitterPtr& splitter,
                                           const qvmpeg::CID& cid,
                                           const qvvob::CellSelection& cell) const;
  // Silence of `duration` ticks (`FakeAudio`) for a stream this import does not decode or an
  // empty identifier; null for AC-3 without a decoder.
  qvpcm::IlvPcmSourcePtr BuildAudioSource(qvstream::GraphManager& graph,
                                          const qvmpeg::MpegPacketSourcePtr& packets,
                                          const qvmpeg::CID& cid, uint64_t duration = 0) const;

 private:
  friend class SUIBasicPane;
  friend class SUIVideoPane;
  friend class SUIAudioPane;
  friend class SUIAC3AudioPane;
  // The stream whose attributes describe the sound: the chosen one, else the first.
  int DescribedAudio() const;
  qvvob::VTSPtr TitleSet() const;
  qvvob::detail::TT_SRPPtr TitleEntry() const;
  qvvob::detail::PGCIPtr ProgramChain(int number) const;
  std::vector<CellEntry> CellsOf(int first, int last) const;
  // The selected title's first part's video info, when it can be read.
  std::shared_ptr<ST_VIDEO_INFO> FirstPartVideo() const;
  void SetUpAc3Decoders();
  bool TestAc3Decoder(const CellEntry& cell, const qvmpeg::CID& cid) const;
  // Drops the formats of the AC-3 streams, so the next question asks the decoder now chosen.
  void ResetAc3AudioInfo();
  // The chosen sound stream's format as its decoder gives it on the title's first cell.
  qvpcm::PcmInfoPtr DecodedAudioFormat() const;

  qvvob::VMGPtr vmg_;
  TPIConfigList* list_ = nullptr;
  int32_t result_ = TPI_CONFIG_UNCHANGED;
  std::vector<boost::intrusive_ptr<SUIPane>> panes_;
  int32_t title_ = 0;       // 0-based
  int32_t first_part_ = 0;  // 0-based
  int32_t last_part_ = 0;
  int32_t angle_ = 1;
  int32_t audio_ = 0;          // 0-based stream of the title set; -1 none
  bool audio_offered_ = true;  // the title has a stream this import decodes
  int32_t ignore_missing_ = 0;
  int32_t use_timestamp_ = 0;
  int32_t frame_mode_ = 2;
  int32_t force_24p_ = 1;
  mutable std::vector<std::shared_ptr<ST_TITLE_INFO>> title_infos_;
  int32_t ac3_index_ = 0;
  bool own_ac3_ = true;
  std::string settings_key_;
  std::vector<qvdolby::DShowFilterPtr> ac3_decoders_;
  std::string mpeg_path_, ac3_path_;
  std::string language_;
  char file_name_[260] = {};
};

}  // namespace vntsvob
