// Professional AC-3 encoder element: one AC-3 frame per interleaved PCM unit of 1536 samples,
// through an encoder library configured parameter by parameter. Its frames come out as
// little-endian 16-bit words; a word swapper behind it restores the stream's byte order.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "qvdolby/ac3_encoder.h"
#include "qvpcm/pcm.h"
#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"

namespace platform {
// Declares an encoder element that turns interleaved PCM into AC-3 frames through a library
// reached by function pointers, together with the parameter interface it is configured from.
// Callers hold the abstract AC3Encoder made by CreateInstance and hand it a source and a parameter
// object, which Connect and SetParam merely store. The implementation keeps the loaded module, its
// entry points and the library handle side by side. ProAc3ParamAdaptor lets the DVD encoder's
// settings serve as the parameter object, with fixed values for nearly all of it.
class LoadedModule;
}

namespace qvac3professional {

// The getters are pure, so an implementation has to answer every one of them, including those it
// has no setting for; ProAc3ParamAdaptor returns constants there.
class AC3EncoderParam : public virtual qvstream::Object {
 public:
  ~AC3EncoderParam() override = default;
  virtual int GetDataRateCode() = 0;
  virtual bool GetParam10() = 0;
  virtual bool GetParam5() = 0;
  virtual bool GetParam6() = 0;
  virtual bool GetParam11() = 0;
  virtual bool GetParam9() = 0;
  virtual int GetParam7() = 0;
  virtual bool GetParam37() = 0;
  virtual int GetParam30() = 0;
  virtual int GetParam31() = 0;
  virtual bool GetParam12() = 0;
  virtual int GetDialogNormalization() = 0;  // 1..31: -1 .. -31 dB
  virtual int GetCenterMix() = 0;            // mix-level code 4, 5 or 6
  virtual int GetSurroundMix() = 0;          // mix-level code 4, 6 or 7
  virtual int GetParam36() = 0;
  virtual bool GetParam24() = 0;
  virtual int GetParam15() = 0;
  virtual int GetLoRoSurroundMixLevel() = 0;  // mix-level code, at least 3
  virtual int GetParam17() = 0;
  virtual int GetLtRtSurroundMixLevel() = 0;  // mix-level code, at least 3
  virtual int GetParam20() = 0;
  virtual int GetParam19() = 0;
  virtual bool GetParam28() = 0;
  virtual bool GetParam29() = 0;
  virtual int GetParam32() = 0;
  virtual bool GetParam33() = 0;
  virtual int GetMixLevel() = 0;  // 80..111 dB
  virtual int GetParam35() = 0;
};
using AC3EncoderParamPtr = boost::intrusive_ptr<AC3EncoderParam>;

class AC3Encoder : public qvstream::ContinuousBufferSource {
 public:
  // encoder_path: "quoac3enc.dll"; sub_encoder_path: "tarnenc.dll", handed to the encoder.
  static boost::intrusive_ptr<AC3Encoder> CreateInstance(const std::string& encoder_path,
                                                         const std::string& sub_encoder_path);
  virtual void Connect(const qvpcm::IlvPcmSourcePtr& source) = 0;
  virtual void SetParam(const AC3EncoderParamPtr& param) = 0;
};
using AC3EncoderPtr = boost::intrusive_ptr<AC3Encoder>;

// The entry points of the encoder library.
using ProInitFn = int (*)(const char* sub_encoder_path);
using ProSetValueFn = void (*)(int handle, int id, int value);
using ProSetChannelLocFn = void (*)(int handle, int position, int slot);
using ProBeginEncodingFn = int (*)(int handle);
using ProEncodeFrameFn = int (*)(int handle, double* samples, uint8_t* out);
using ProEndEncodingFn = void (*)(int handle);
using ProReleaseFn = void (*)(int handle);

constexpr int kProFrameSamples = 1536;
constexpr int kProFrameSlots = 6;
constexpr int kProOutputSize = 7680;

namespace detail {

// The block is shared, so its bytes live as long as this unit or another holder does. The size is
// kept apart because a shared_ptr does not know its array's length; the caller must pass a size
// the block really covers.
class AC3ContinuousBufferUnit : public qvstream::ContinuousBufferUnit {
 public:
  AC3ContinuousBufferUnit(std::shared_ptr<uint8_t[]> block, uint32_t size)
      : block_(std::move(block)), size_(size) {}
  uint8_t* GetBuffer() const override { return block_.get(); }
  uint32_t GetSize() const override { return size_; }

 private:
  std::shared_ptr<uint8_t[]> block_;
  uint32_t size_;
};

// The base is written with its namespace because inside detail the plain name AC3Encoder means
// this class itself.
class AC3Encoder : public qvac3professional::AC3Encoder {
 public:
  AC3Encoder(const std::string& encoder_path, const std::string& sub_encoder_path);
  // Has to be defined where platform::LoadedModule is a complete type: module_ is a unique_ptr to
  // a class this header only declares, and deleting it needs the full definition.
  ~AC3Encoder() override;
  // Keeps the source without pulling from it or testing it; a later call replaces the earlier
  // source.
  void Connect(const qvpcm::IlvPcmSourcePtr& source) override { source_ = source; }
  void SetParam(const AC3EncoderParamPtr& param) override { param_ = param; }
  bool QueryCapability() override { return false; }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override;

 private:
  void Configure();
  void Unload();
  boost::intrusive_ptr<qvstream::MediaUnit> Encode(const qvpcm::IlvPcmUnit& unit);

  qvpcm::IlvPcmSourcePtr source_;
  bool ended_ = false;
  std::shared_ptr<double[]> frame_;
  // 1536 samples in each of 6 slots make 9216 doubles.
  int frame_length_ = kProFrameSamples * kProFrameSlots;
  AC3EncoderParamPtr param_;
  std::string encoder_path_;
  std::string sub_encoder_path_;
  std::unique_ptr<platform::LoadedModule> module_;
  // These pointers lead into the library held by module_, so they are valid only while it stays
  // loaded.
  ProSetValueFn set_value_ = nullptr;
  ProSetChannelLocFn set_channel_loc_ = nullptr;
  ProBeginEncodingFn begin_ = nullptr;
  ProEndEncodingFn end_ = nullptr;
  ProInitFn init_ = nullptr;
  ProReleaseFn release_ = nullptr;
  ProEncodeFrameFn encode_frame_ = nullptr;
  int handle_ = -1;
  int channels_ = 0, bits_per_sample_ = 0, container_size_ = 0, sample_rate_ = 0;
  bool begun_ = false;
};

}  // namespace detail
}  // namespace qvac3professional

// The professional encoder's parameters over the DVD AC-3 settings.
class ProAc3ParamAdaptor : public qvac3professional::AC3EncoderParam {
 public:
  // The settings object is kept, not copied out, so GetParam5 shows a later change of its flag at
  // the next call. It must not be null, because GetParam5 dereferences it directly.
  explicit ProAc3ParamAdaptor(const qvdolby::Ac3EncoderParamPtr& settings) : settings_(settings) {}
  int GetDataRateCode() override;
  bool GetParam10() override { return true; }
  bool GetParam5() override { return settings_->GetOptionFlag3(); }
  bool GetParam6() override { return true; }
  bool GetParam11() override { return true; }
  bool GetParam9() override { return false; }
  int GetParam7() override { return 1; }
  bool GetParam37() override { return true; }
  int GetParam30() override { return 1; }
  int GetParam31() override { return 1; }
  bool GetParam12() override { return false; }
  // On the interface's scale of 1 to 31 this is -27 dB.
  int GetDialogNormalization() override { return 27; }
  // Code 4 is allowed for the centre (4, 5 or 6) as well as for the surrounds (4, 6 or 7), so both
  // getters can return it.
  int GetCenterMix() override { return 4; }
  int GetSurroundMix() override { return 4; }
  int GetParam36() override { return 1; }
  bool GetParam24() override { return false; }
  int GetParam15() override { return 4; }
  int GetLoRoSurroundMixLevel() override { return 4; }
  int GetParam17() override { return 4; }
  int GetLtRtSurroundMixLevel() override { return 4; }
  int GetParam20() override { return 1; }
  int GetParam19() override { return 0; }
  bool GetParam28() override { return true; }
  bool GetParam29() override { return true; }
  int GetParam32() override { return 0; }
  bool GetParam33() override { return false; }
  // Has to stay within the interface's range of 80 to 111 dB.
  int GetMixLevel() override { return 105; }
  int GetParam35() override { return 0; }

 private:
  qvdolby::Ac3EncoderParamPtr settings_;
};
