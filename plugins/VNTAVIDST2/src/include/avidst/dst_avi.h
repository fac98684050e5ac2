// The AVI target: the plug-in object, the settings block and its config items, the used-stream
// and split options, encoder discovery, the DirectShow graph (private source filters pulling
// from the instance's frame server, an optional video compressor and audio encoder, the AVI
// multiplexer and the file writer), the output-volume guard and the instance.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "avidst/audio_codecs.h"
#include "avidst/avi_mux.h"
#include "avidst/interfaces.h"
#include "avidst/vfw.h"
#include "avidst/video_codecs.h"
#include "dshow/filter_registry.h"
#include "qvtransvue/pixel_aspect_option.h"
#include "tpi/dst_instance.h"
#include "tpi/error_message.h"
#include "tpi/plugin.h"
#include "tpidst/file_naming.h"

namespace avidst {

// Result codes of this target.
constexpr uint32_t kErrGraphBuild = 0x2700001;
constexpr uint32_t kErrMp3Missing = 0x2700002;
constexpr uint32_t kErrVideoCodecAvi = 0x2700003;
constexpr uint32_t kErrAudioCodecAvi = 0x2700004;
constexpr uint32_t kErrVideoFormat = 0x2700005;
constexpr uint32_t kErrAudioFormat = 0x2700006;
constexpr uint32_t kErrSubtype = 0x2700007;
constexpr uint32_t kErrModule = 0x2700008;
constexpr uint32_t kErrTempFile = 0x2700009;
constexpr uint32_t kErrAcmUnspecified = 0x270000A;
constexpr uint32_t kErrAcmUnsupported = 0x270000B;
constexpr uint32_t kErrProfile = 0x270000C;
constexpr uint32_t kErrDiskFull = 0x270000D;
constexpr uint32_t kErrGraphStart = 0x270000E;
constexpr uint32_t kErrFileAccess = 0x270000F;
// Refusals at the start of a run.
constexpr uint32_t kErrInUse = 0x2700010;
constexpr uint32_t kErrNoStream = 0x2700011;

uint32_t MessageIdOf(uint32_t code);
uint32_t CodeOfHresult(HRESULT hr);

// An error inside the instance: a result code of the layer, with where it was raised.
class Exception : public std::runtime_error {
 public:
  Exception(HRESULT hr, const char* file, int line);
  HRESULT Result() const { return hr_; }

 private:
  HRESULT hr_;
};
// An error that carries one of this target's result codes.
class PLException : public Exception {
 public:
  PLException(uint32_t code, const char* file, int line)
      : Exception(static_cast<HRESULT>(code), file, line), code_(code) {}
  uint32_t Code() const { return code_; }

 private:
  uint32_t code_;
};

// ---- settings

#pragma pack(push, 1)
// Hidden items are stored as these bytes, little-endian.
struct EncoderState {
  int32_t size;
  uint8_t data[4096];
};
#pragma pack(pop)
static_assert(sizeof(EncoderState) == 4100);

struct AviParamBlock {
  int32_t use_video_stream;
  int32_t use_audio_stream;
  int32_t size_x;
  int32_t size_y;
  int32_t video_bitrate;
  int32_t video_frame_rate_code;
  int32_t video_interlace_mode;
  int32_t pixel_aspect[2];
  int32_t video_encoder;
  GUID video_encoder_type;
  char video_encoder_option[260];
  int32_t video_color_format;
  int32_t video_is_default_quality_used;
  float video_quality;
  int32_t video_is_default_keyframe_used;
  int32_t video_keyframe_interval;
  int32_t video_is_default_pframe_used;
  int32_t video_pframe_rate;
  int32_t audio_encoder_type;
  int32_t audio_acm_driver;
  int32_t audio_acm_format_tag;
  int32_t audio_acm_format;
  int32_t audio_ds_encoder;
  char audio_ds_encoder_option[260];
  GUID audio_encoder_subtype;
  int32_t audio_uc_format;
  int32_t audio_mp3_channels;
  int32_t audio_mp3_sample_rate;
  int32_t audio_mp3_bitrate;
  float audio_mp3_quality;
  int32_t mux_interleave;
  int32_t mux_index_type;
  EncoderState video_encoder_state;
  char video_encoder_name[260];
};

struct PcmEntry {
  uint32_t rate;
  uint16_t bits, channels;
  std::string text;
};

class Param {
 public:
  void Attach(AviParamBlock* block, bool reset);
  static int64_t FrameTicksOf(int32_t code);
  int64_t FrameTicks() const { return FrameTicksOf(b_->video_frame_rate_code); }
  int64_t InterleaveTime() const;
  int32_t KeyFrameRate() const;
  int32_t PFramesPerKey() const;
  double Quality() const;
  int32_t WindowSize() const { return 1024; }
  int32_t Mp3BitRate() const { return b_->audio_mp3_bitrate * 1000; }
  int32_t Mp3Quality() const { return static_cast<int32_t>(b_->audio_mp3_quality * 100); }
  // The encoder's quality code: 0 fast, 1 medium, 2 high.
  int32_t Mp3QualityCode() const;
  bool CompatibleIndex() const { return b_->mux_index_type == 0; }
  static const std::vector<PcmEntry>& PcmTable();
  AviParamBlock* Block() const { return b_; }

 private:
  AviParamBlock* b_ = nullptr;
};

class CDestUsedStreamHandler {
 public:
  explicit CDestUsedStreamHandler(int kind);
  virtual ~CDestUsedStreamHandler() = default;
  virtual void AllowAll();
  virtual int32_t DefaultMode() const;
  void Register(TPIConfigList& list);
  int Allow(bool allow, int32_t mode);
  int RefreshItem();
  int32_t GetMode() const { return mode_; }
  int32_t* ModeAddress() { return &mode_; }
  int IsOwnItem(const TPIConfigItem* item) const;

 private:
  void Fill(TPIConfigItem* item) const;
  std::string Texts() const;
  int kind_;
  uint32_t cat_, label_, help_;
  const char* key_;
  int32_t mode_ = 1;
  std::vector<int32_t> allowed_;
  TPIConfigList* list_ = nullptr;
};

class CDestSplitterHandler {
 public:
  virtual ~CDestSplitterHandler() = default;
  // Ticks of 27 MHz per output file; 0 while not splitting.
  virtual int64_t SplitLength() const;
  virtual int OnChange(TPIConfigItem* item);
  void Register(TPIConfigList& list);
  uint32_t Minutes() const { return minutes_; }
  int32_t Selection() const { return selection_; }
  uint32_t* MinutesAddress() { return &minutes_; }
  int32_t* SelectionAddress() { return &selection_; }

 private:
  void Validate();
  int OnSelectionChange();
  uint8_t option_ = 0;
  uint32_t minutes_ = 10;
  int32_t selection_ = 0;
  uint32_t largest_ = 0;
  TPIConfigList* list_ = nullptr;
};

// ---- encoder discovery

class DSManager;

struct NameRules {
  int32_t width_max = 4096, width_min = 8, width_def = 320, width_step = 2;
  int32_t height_max = 4096, height_min = 8, height_def = 240, height_step = 2;
  int32_t rate_max = 100000, rate_min = 10, rate_def = 1000, rate_step = 1;
  int32_t field_flags = 7;
  int32_t rate_flags = 0xF;
  bool usable = true;
};
NameRules NameRulesOf(const std::string& name);
// Names the lists never offer.
bool IsAcceptableName(const std::string& name);

class FilterInfo {
 public:
  FilterInfo(std::string name, int32_t index, dshow::Moniker moniker, int kind, DSManager* ds);
  const std::string& Name() const { return name_; }
  int32_t Index() const { return index_; }
  int Kind() const { return kind_; }
  dshow::ComPtr<dshow::BaseFilter> GetFilter();
  int32_t GetCompressionCaps();
  double GetDefaultQuality();
  int32_t GetDefaultKeyFrameRate();
  int32_t GetDefaultPFramesPerKey();
  bool HasConfigDialog();
  const NameRules& GetNameRules();
  int32_t GetPreferredColour();
  GUID GetOutputSubtype();
  bool Analyse();  // false when the entry is not usable

 private:
  void ReadInfo();
  void RunAnalysis();
  std::string name_;
  int32_t index_;
  dshow::Moniker moniker_;
  int kind_;
  DSManager* ds_;
  dshow::ComPtr<dshow::BaseFilter> filter_;
  bool info_read_ = false;
  int32_t caps_ = 0, key_ = 0, pframes_ = 0;
  double quality_ = -1.0;
  bool dialog_known_ = false, has_dialog_ = false;
  bool rules_made_ = false;
  NameRules rules_;
  bool analysed_ = false, usable_ = false;
  int32_t colour_ = 0;
  GUID subtype_{};
};

class FilterManager {
 public:
  FilterManager(DSManager* ds, int kind) : ds_(ds), kind_(kind) {}
  virtual ~FilterManager() = default;
  std::vector<std::unique_ptr<FilterInfo>>& GetList();
  FilterInfo* FindByIndex(int32_t index);
  FilterInfo* Find(const GUID& subtype, const std::string& name);
  int GetKind() const { return kind_; }

 private:
  void Enumerate();
  DSManager* ds_;
  int kind_;
  bool enumerated_ = false;
  std::vector<std::unique_ptr<FilterInfo>> list_;
};

// ---- graph

class OutputVolumeGuard {
 public:
  enum Room { kEnough, kLow, kNone };
  static constexpr int64_t kReserve = 0xA00000;
  void SetPath(const std::string& path);
  Room Check() const;
  int Kind() const { return kind_; }
  int64_t Remaining() const;
  // File-system kind of a folder: 0 unknown, 1 other, 3 the 4 GiB kind (FAT), 4 NTFS.
  static int KindOf(const std::string& folder);

 private:
  std::string path_, folder_;
  int kind_ = 0;
};

class AppNotifiee {
 public:
  virtual ~AppNotifiee() = default;
  virtual void Notify(int type, int value) = 0;
};

// Watches the graph's events on a thread of its own; an aborted graph is told to the instance.
class DSEventListener : public IGraphEvents {
 public:
  explicit DSEventListener(AppNotifiee* notifiee) : notifiee_(notifiee) {}
  ~DSEventListener() override { Stop(); }
  void Start();
  // Until the graph has completed, or no packet has been written for `idle` seconds.
  void WaitForCompletion(const std::function<int64_t()>& progress, int idle_seconds);
  void Stop();
  void NotifyEvent(int32_t code, intptr_t p1, intptr_t p2) override;
  bool Completed() const { return completed_; }

 private:
  void Loop();
  AppNotifiee* notifiee_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<int32_t, intptr_t>> events_;
  bool stop_ = false;
  std::atomic<bool> completed_{false};
  std::thread thread_;
};

// The codec folder's filter modules, by DLL name and class id; null when it cannot be had.
dshow::ComPtr<dshow::BaseFilter> LoadPrivateFilter(const char* dll, const GUID& clsid);

class DSManager {
 public:
  DSManager();  // throws Exception when a private source filter cannot be loaded
  ~DSManager();
  void RemoveAllFilters();
  void SetVideoEncoder(dshow::ComPtr<dshow::BaseFilter> f) { video_encoder_ = std::move(f); }
  void SetAudioEncoder(dshow::ComPtr<dshow::BaseFilter> f) { audio_encoder_ = std::move(f); }
  dshow::BaseFilter* VideoSource() const { return video_source_.get(); }
  dshow::BaseFilter* AudioSource() const { return audio_source_.get(); }
  dshow::BaseFilter* VideoEncoder() const { return video_encoder_.get(); }
  dshow::BaseFilter* AudioEncoder() const { return audio_encoder_.get(); }
  AviMux* Mux() const { return mux_.get(); }
  dshow::FilterGraph* Graph() const { return graph_.get(); }
  FileWriter* Writer() const { return writer_.get(); }
  void SetVideoSourceFormat(int32_t w, int32_t h, int64_t ticks, int colour);
  void SetAudioSourceFormat(uint32_t rate, uint16_t bits, uint16_t channels);
  void ConfigureVideoSource(int32_t w, int32_t h, int64_t ticks, int colour,
                            IVideoFrameServer* server);
  // Split parts start with a key frame of the compressor that takes the request.
  void SetVideoKeyFrameEvery(int64_t length);
  void ConfigureVideoCompression(int32_t key, int32_t pframes, double quality, int32_t window,
                                 int32_t bit_rate);
  void SetOutputFile(const std::string& path);
  void ConfigureMux(bool compatible, int64_t preroll, int64_t interleave);
  // 0 or a result code.
  uint32_t BuildGraph(bool video, bool audio, bool to_file);
  HRESULT Run(IGraphEvents* sink);
  void Stop();
  bool Running() const { return running_; }

 private:
  void BuildGraphOrThrow(bool video, bool audio, bool to_file);
  std::unique_ptr<dshow::FilterGraph> graph_;
  std::vector<dshow::ComPtr<dshow::BaseFilter>> in_graph_;
  dshow::ComPtr<dshow::BaseFilter> video_source_, audio_source_;
  dshow::ComPtr<dshow::BaseFilter> video_encoder_, audio_encoder_;
  dshow::ComPtr<AviMux> mux_;
  dshow::ComPtr<FileWriter> writer_;
  dshow::ComPtr<dshow::BaseFilter> video_null_, audio_null_;
  int32_t video_bit_rate_ = -1;
  bool running_ = false;
};

}  // namespace avidst
