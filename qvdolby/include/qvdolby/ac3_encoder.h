// AC-3 encoder element: pulls PCM, hands it to the AC-3 encoder library loaded by path and
// hands out each finished syncframe as a byte unit. No time stamps: a parser behind it times
// the frames.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "qvdolby/ac3_encoder_library.h"
#include "qvpcm/pcm.h"
#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"

namespace platform {
// Declared only, so users of this header do not need the module loader's own header.
class LoadedModule;
}

namespace qvdolby {

// Adds no members; as a type of its own it lets a signature ask for a source of AC-3 instead of
// just any byte source.
class Ac3Source : public qvstream::ContinuousBufferSource {};
using Ac3SourcePtr = boost::intrusive_ptr<Ac3Source>;

class Ac3EncoderParam : public virtual qvstream::Object {
 public:
  ~Ac3EncoderParam() override = default;
  virtual int GetSampleRateCode() = 0;   // 0 48000, 1 44100, 2 32000
  virtual int GetAudioCodingMode() = 0;  // acmod 0-7
  virtual int GetDataRateCode() = 0;     // frmsizecod / 2: 0 32 kbit/s ... 18 640 kbit/s
  virtual bool HasLfe() = 0;
  virtual bool GetOptionFlag1() = 0;
  virtual bool GetOptionFlag2() = 0;
  virtual bool GetOptionFlag3() = 0;
};
using Ac3EncoderParamPtr = boost::intrusive_ptr<Ac3EncoderParam>;

class Ac3Unit : public qvstream::ContinuousBufferUnit {};
using Ac3UnitPtr = boost::intrusive_ptr<Ac3Unit>;

class Ac3Encoder : public Ac3Source {
 public:
  // path: the encoder library, UTF-8 ("qvac3e.dll" in the codec folder).
  static boost::intrusive_ptr<Ac3Encoder> CreateInstance(const std::string& path);
  virtual void Connect(const qvpcm::PcmSourcePtr& source) = 0;
  virtual void SetParam(const Ac3EncoderParamPtr& param) = 0;
};
using Ac3EncoderPtr = boost::intrusive_ptr<Ac3Encoder>;

namespace detail {

class Ac3Unit : public qvdolby::Ac3Unit {
 public:
  // Takes over the buffer, so the frame's bytes live exactly as long as the unit; size is trusted
  // to match it and is not checked.
  Ac3Unit(std::unique_ptr<uint8_t[]> buffer, uint32_t size)
      : buffer_(std::move(buffer)), size_(size) {}
  uint8_t* GetBuffer() const override { return buffer_.get(); }
  uint32_t GetSize() const override { return size_; }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t size_;
};

class Ac3Encoder : public qvdolby::Ac3Encoder {
 public:
  explicit Ac3Encoder(const std::string& path);
  // Must be defined where LoadedModule is a complete type, since module_ is a unique_ptr to a
  // class only declared here.
  ~Ac3Encoder() override;
  // Only stores the source, as SetParam does with the parameters; nothing is pulled or checked at
  // this point.
  void Connect(const qvpcm::PcmSourcePtr& source) override { source_ = source; }
  void SetParam(const Ac3EncoderParamPtr& param) override { param_ = param; }
  bool QueryCapability() override { return false; }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override;

 private:
  bool CheckUnit(const qvpcm::PcmUnit& unit) const;
  void Feed(const qvpcm::PcmUnit* unit);
  void ThrowIfFailed() const;

  std::string path_;
  std::unique_ptr<platform::LoadedModule> module_;
  // Entry points of the encoder library, null until they are set; they can be called only while
  // the library stays loaded.
  Ac3EncodeFn encode_ = nullptr;
  Ac3UpdateEncoderFn update_ = nullptr;
  // Kept as a member because the library stores its session in this record between calls. Its
  // pointers own nothing, so the memory behind them has to outlive each call.
  Ac3EncoderContext context_;
  std::unique_ptr<uint8_t[]> output_;
  Ac3EncoderParamPtr param_;
  qvpcm::PcmSourcePtr source_;
  bool nothing_fed_ = true;
  bool flushed_ = false;
};

}  // namespace detail
}  // namespace qvdolby
