// The MP3 target: the plug-in object that describes it to the engine, its settings record and
// their config items, and the instance that takes 16-bit PCM from the engine and writes an
// MPEG Layer III file on a worker thread of its own:
//   host audio source -> MP3 encoder element -> file writer
#pragma once

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/output_lock.h"
#include "qvmp3/mp3_audio_encoder.h"
#include "tpi/dst_instance.h"
#include "tpi/error_message.h"
#include "tpi/plugin.h"
#include "tpidst/file_naming.h"
#include "tpidst/frame_bridge.h"

namespace vntdstfhmp3 {

// Result codes of this target; each has its own text.
constexpr uint32_t kErrThread = 0x2F00000;
constexpr uint32_t kErrThreadCreate = 0x2F00001;
constexpr uint32_t kErrParameter = 0x2F00002;
constexpr uint32_t kErrString = 0x2F00003;
constexpr uint32_t kErrUtility = 0x2F00008;
constexpr uint32_t kErrFormat = 0x2F0000B;
constexpr uint32_t kErrSettings = 0x2F0000C;
constexpr uint32_t kErrNameChars = 0x2F0000D;
constexpr uint32_t kErrNameLength = 0x2F0000E;
constexpr uint32_t kErrInUse = 0x2F0000F;  // another run writes the same output

// The string of a result code (900 for codes without their own).
uint32_t MessageIdOf(uint32_t code);

}  // namespace vntdstfhmp3

// Settings of one MP3 target.
struct CDstMP3Options {
  struct OptionList {
    std::vector<int32_t> values;
    std::vector<std::string> labels;
    int32_t value = 0, def = 0;
    bool enabled = true, hidden = false;
    void Clear() { values.clear(), labels.clear(); }
    void Add(int32_t v, const std::string& label) { values.push_back(v), labels.push_back(label); }
  };
  struct OptionNumber {
    int32_t value = 0, maximum = 0, minimum = 0, def = 0;
    bool enabled = true, hidden = false;
  };
  struct OptionFloat {
    float value = 0, maximum = 0, minimum = 0, def = 0;
    bool enabled = true, hidden = false;
  };
  struct OptionBool {
    int32_t value = 0, def = 0;  // bound to a check box item
    bool enabled = true, hidden = false;
  };

  CDstMP3Options();

  OptionList channel_mode;
  OptionList quality;
  OptionList sample_rate;
  OptionList bit_rate;
  OptionNumber max_bit_rate;  // kbit/s
  OptionList bit_rate_mode;   // 1 CBR, 0 VBR
  OptionFloat audio_quality;
  OptionBool copyright_bit;
  OptionBool original_bit;
};

// The settings as the encoder reads them, and the builder of their config items.
class CDstMP3Config : public qvmp3::MP3EncoderParam {
 public:
  int Attach(CDstMP3Options* options, TPIConfigList* list);
  void BuildConfigItems();
  int OnConfigChanged(TPIConfigItem* item);
  int Refresh() {
    OnConfigChanged(nullptr);
    return TPI_CONFIG_CHANGED;
  }

  int32_t GetQuality() const override { return options_->quality.value; }
  uint32_t GetBitRate() const override;
  int32_t GetSampleRate() const override { return options_->sample_rate.value; }
  int32_t GetChannels() const override { return options_->channel_mode.value == 1 ? 1 : 2; }
  bool IsDualMono() const override { return options_->channel_mode.value == 0; }
  int32_t GetPaddingMode() const override { return 0; }
  int32_t GetVbrQuality() const override;
  bool HasPrivateBit() const override { return false; }
  bool HasCopyrightBit() const override { return options_->copyright_bit.value != 0; }
  bool HasOriginalBit() const override { return options_->original_bit.value != 0; }

 private:
  void RebuildBitRates();
  CDstMP3Options* options_ = nullptr;
  TPIConfigList* list_ = nullptr;
};
using CDstMP3ConfigPtr = boost::intrusive_ptr<CDstMP3Config>;

class CDstMP3 : public CTPIBaseDstInstance, public qvtransvue::TvuQvsInterface {
 public:
  CDstMP3();
  ~CDstMP3() override;

  int OnInitialize() override;
  int OnGetInputFormat(int kind, int index, TPIStreamFormat* format) override;
  int OnSetInputFormat(TPIStreamFormat* format) override;
  int OnGetCurrentInputFormat(int kind, TPIStreamFormat* format) override;
  int OnSetInputStream(int index, void* descriptor) override;
  int OnGetErrorInfo(int code, TPIErrorInfo* record) override;
  int GetIcon(void** icon) override;
  int OnConfigChanged(TPIConfigItem* item) override;
  int OnApplyConfig() override;
  int OnStart(uint32_t* start_record) override;
  int OnStop(int mode) override;
  int OnGetTargetInfo(TPITargetInfo* record) override;
  int OnGetTargetStreamInfo(int index, TPITargetStreamInfo* record) override;
  int OnSetStatusCallback(TPIHostStatusFn fn, uintptr_t context) override;
  int OnSetSampleCallback(TPIDstSampleFn fn, uintptr_t context) override;
  void BeforeDestroy() override;

  int RequestFrame(int kind, TPISample** sample) override;
  void ReleaseSample(TPISample** sample) override;

  int FillInputFormat(TPIAudioFormat& format, uint8_t& flag) const;
  int AcceptInputFormat(const TPIAudioFormat& format, uint8_t flag);

 private:
  void EncodeThread();
  void DrainHostSamples();
  void JoinWorker();
  // Ends the run's file: renamed to its final name when the run is whole and no stop was
  // asked, else removed. Called once the worker is joined.
  void FinishOutput();
  void Report(uint32_t code);

  CDstMP3Options options_;
  CDstMP3ConfigPtr config_mp3_;
  std::unique_ptr<CDestFileNaming> naming_;
  TPIAudioFormat format_{};
  uint8_t format_flag_ = 0;
  TPIHostStatusFn status_fn_ = nullptr;
  uintptr_t status_ctx_ = 0;
  TPIDstSampleFn sample_fn_ = nullptr;
  uintptr_t sample_ctx_ = 0;
  std::mutex worker_mutex_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  // The run's file until it is whole (a hidden name beside the final one) and the final name;
  // whole_ once the worker wrote all of it.
  std::mutex output_mutex_;
  std::string partial_, final_;
  bool whole_ = false;
  platform::OutputLock lock_;  // keeps another run off the output while this one writes it
  TPIErrorMessage error_message_;
};

class CMyPlugin : public CTPIPlugin {
 public:
  CMyPlugin();
  int GetPluginInfo(uintptr_t index, TPIPluginInfo* info) override;
  int GetPluginNames(uintptr_t index, TPIPluginNames* names) override;
  int CreateInstance(uintptr_t index, CTPIInstance** out) override;
};
