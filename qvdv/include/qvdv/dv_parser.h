// DV streams: a parser that cuts a raw DV byte stream into one unit per DIF frame and describes
// the stream from its first frame (compressed frame size, video format, audio format), and the
// binding of the DV codec module that answers the parser's information call and decodes.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_array.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "qvdv/xqedvh_abi.h"
#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"

namespace platform {
class LoadedModule;
}

namespace qvdv {

// The bound DV codec module. Entry points the module lacks are null.
class XqedvhModule {
 public:
  // Null with *error set when the module cannot be loaded from the (absolute) path.
  static std::unique_ptr<XqedvhModule> Load(const std::string& path, std::string* error);
  ~XqedvhModule();
  XqedvhModule(const XqedvhModule&) = delete;
  XqedvhModule& operator=(const XqedvhModule&) = delete;

  XqedvhDecodeFn dv_decode = nullptr;
  XqedvhDecodeFn dv_encode = nullptr;
  XqedvhContextFn mtdv_init_decode = nullptr;
  XqedvhContextFn mtdv_init_encode = nullptr;
  XqedvhContextFn mtdv_deinit_decode = nullptr;
  XqedvhContextFn mtdv_deinit_encode = nullptr;
  XqedvhContextFn mtdv_decode = nullptr;
  XqedvhContextFn mtdv_encode = nullptr;

  // The information call on `bytes` bytes of a frame: status word, picture size and the size
  // of one compressed frame.
  uint32_t Information(const uint8_t* frame, uint32_t bytes, int32_t& width, int32_t& height,
                       int32_t& frameSize) const;

 private:
  XqedvhModule() = default;
  std::unique_ptr<platform::LoadedModule> module_;
};

class DvVmuInfo : public virtual qvstream::Object {
 public:
  virtual int32_t GetDvClass() const = 0;         // 0 to 4
  virtual int32_t GetFieldStructure() const = 0;  // 0 progressive, 1 or 2 by field order
  virtual int32_t GetRatePackFlag() const = 0;    // only when HasRatePack
  virtual int32_t GetWidth() const = 0;
  virtual int32_t GetHeight() const = 0;
  virtual int32_t GetRateDenominator() const = 0;
  virtual int32_t GetRateNumerator() const = 0;
  virtual bool IsSystem525() const = 0;
  virtual bool IsSmpteFormat() const = 0;
  virtual bool IsWide() const = 0;
  virtual bool HasRatePack() const = 0;
};
using DvVmuInfoPtr = boost::intrusive_ptr<DvVmuInfo>;

class DvAmuInfo : public virtual qvstream::Object {
 public:
  virtual int32_t GetDvClass() const = 0;
  virtual bool IsSystem525() const = 0;
  virtual int32_t GetSampleRate() const = 0;  // 48000, 44100 or 32000
  virtual int32_t GetChannels() const = 0;    // 2, 4 or 8
  virtual int32_t GetBitsPerSample() const = 0;
  virtual int32_t GetChannelMask() const = 0;
};
using DvAmuInfoPtr = boost::intrusive_ptr<DvAmuInfo>;

class DvUnitInfo : public virtual qvstream::Object {
 public:
  virtual DvVmuInfoPtr GetVmuInfo() const = 0;
  virtual DvAmuInfoPtr GetAmuInfo() const = 0;  // null without audio
  virtual bool HasAudio() const = 0;
  virtual int32_t GetFrameSize() const = 0;  // bytes of one compressed frame
};
using DvUnitInfoPtr = boost::intrusive_ptr<DvUnitInfo>;

class DvUnit : public qvstream::ContinuousBufferUnit {
 public:
  DvUnit(boost::shared_array<uint8_t> buffer, uint32_t size, DvUnitInfoPtr info)
      : buffer_(std::move(buffer)), size_(size), info_(std::move(info)) {}
  uint8_t* GetBuffer() const override { return buffer_.get(); }
  uint32_t GetSize() const override { return size_; }
  virtual DvUnitInfoPtr GetInfo() const { return info_; }

 private:
  boost::shared_array<uint8_t> buffer_;
  uint32_t size_;
  DvUnitInfoPtr info_;
};
using DvUnitPtr = boost::intrusive_ptr<DvUnit>;

class DvSource : public virtual qvstream::ContinuousBufferSource {
 public:
  DvUnitPtr NextTypedUnit() { return PullAs<DvUnit>(); }
  virtual DvUnitInfoPtr GetInfo() = 0;
};

class DvParser : public DvSource {
 public:
  virtual void SetSource(const qvstream::ContinuousBufferSourcePtr& source) = 0;
  // Nothing is loaded until the first activation.
  static boost::intrusive_ptr<DvParser> CreateInstance(const std::string& libraryPath);
};
using DvParserPtr = boost::intrusive_ptr<DvParser>;

// The facts of the first frame of a stream, as the parser reads them (also for callers that
// hold a frame already). Null when the module does not recognise the frame or fewer bytes than
// one frame are given.
DvUnitInfoPtr ParseFirstFrame(const XqedvhModule& module, const uint8_t* frame, uint32_t bytes);

// The DIF sequences of a frame: 10 (525/60) or 12 (625/50) for each of its DIF channels.
int32_t FrameSequences(int32_t dvClass, bool system525);

// The time code of a frame's subcode: the first time-code pack among sync blocks 3, 5, 9 and
// 11 of its sequences, a sequence whose pack holds an unset digit passed over. Hours, minutes,
// seconds and frames; false when the frame holds none (or its bytes end first).
bool ReadSubcodeTimeCode(const uint8_t* frame, size_t size, int32_t sequences, int32_t out[4]);

}  // namespace qvdv
