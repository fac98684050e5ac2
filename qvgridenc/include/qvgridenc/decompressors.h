// The Yx and DV decompressors and the video units that decode through them: a compressed frame
// wrapped so that it looks like a decoded picture and is decoded on the consumer's thread the
// first time its pixels are asked for. Used where a segment is encoded: in the plug-in's own
// process and in the worker.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "qvcodec/xqewyec_abi.h"
#include "qvstream/media_unit.h"
#include "qvvideo/video.h"

namespace platform {
class LoadedModule;
}
namespace qvdv {
class XqedvhModule;
class DvUnit;
}  // namespace qvdv

namespace qvgridenc {
namespace detail {

// The Yx codec module, bound on the first decode.
class YxDecompressor {
 public:
  explicit YxDecompressor(std::string path);
  ~YxDecompressor();
  YxDecompressor(const YxDecompressor&) = delete;
  YxDecompressor& operator=(const YxDecompressor&) = delete;
  // Decodes one frame into `destination_size` bytes of `pitch` bytes per line. A frame the
  // module refuses, or one that does not decode to exactly that picture, is an error.
  void Decode(const uint8_t* frame, uint32_t size, uint8_t* destination, uint32_t pitch,
              size_t destination_size);

 private:
  void Bind();
  std::string path_;
  std::mutex bind_mutex_;  // units on several slot threads may be the first to decode
  std::unique_ptr<platform::LoadedModule> module_;
  qvcodec::XqewyecDecodeFn decode_ = nullptr;
};
using YxDecompressorPtr = boost::shared_ptr<YxDecompressor>;

// The DV codec module, bound on the first call.
class DvDecompressor {
 public:
  explicit DvDecompressor(std::string path);
  ~DvDecompressor();
  DvDecompressor(const DvDecompressor&) = delete;
  DvDecompressor& operator=(const DvDecompressor&) = delete;
  // The format code of the frame, 17 read as 2 where the frame's application ids say so.
  uint32_t GetFormat(const uint8_t* frame, uint32_t bytes);
  // Decodes one frame of `width` x `height` into `height` lines of `pitch` bytes; a frame that
  // does not decode to exactly that size is an error.
  void Decode(const uint8_t* frame, uint32_t bytes, int32_t width, int32_t height,
              uint8_t* destination, int32_t pitch);

 private:
  void Bind();
  std::string path_;
  std::mutex bind_mutex_;
  std::unique_ptr<qvdv::XqedvhModule> module_;
};
using DvDecompressorPtr = boost::shared_ptr<DvDecompressor>;

// A Yx frame as a picture of the frame size its info names; decoded once, under the unit's
// lock, when its data or stride is first asked for.
class YxCompressedVideoUnit : public qvvideo::VideoUnit {
 public:
  YxCompressedVideoUnit(qvstream::ContinuousBufferUnitPtr frame, qvvideo::VideoInfoPtr info,
                        YxDecompressorPtr decompressor);
  int32_t GetLineCount() const override;
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override;
  int32_t GetStride() const override;
  qvvideo::Region GetRegion() const override;
  void GetInfo(qvvideo::VideoInfoPtr& info) const override { info = info_; }

 private:
  qvvideo::FrameSize Size() const;
  void DecodeOnce() const;
  mutable std::mutex mutex_;
  mutable qvstream::ContinuousBufferUnitPtr frame_;
  mutable boost::shared_array<uint8_t> picture_;
  mutable int32_t stride_ = 0;
  qvvideo::VideoInfoPtr info_;
  YxDecompressorPtr decompressor_;
};

// A DV frame as a picture with one extra line of reference black below it.
class DvCompressedVideoUnit : public qvvideo::VideoUnit {
 public:
  // The size and rate from the DV unit's own info.
  DvCompressedVideoUnit(const boost::intrusive_ptr<qvdv::DvUnit>& frame,
                        DvDecompressorPtr decompressor);
  // The frame's bytes with the size and rate given (a worker has them from the unit's record).
  DvCompressedVideoUnit(qvstream::ContinuousBufferUnitPtr frame, qvvideo::FrameSize size,
                        qvvideo::Rational rate, DvDecompressorPtr decompressor);
  qvvideo::FrameSize GetFrameSize() const { return size_; }
  int32_t GetLineCount() const override { return size_.height + 1; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override;
  int32_t GetStride() const override;
  qvvideo::Region GetRegion() const override { return qvvideo::kRegionRecords[0]; }
  void GetInfo(qvvideo::VideoInfoPtr& info) const override { info = info_; }

 private:
  void DecodeOnce() const;
  mutable std::mutex mutex_;
  mutable qvstream::ContinuousBufferUnitPtr frame_;
  mutable boost::shared_array<uint8_t> picture_;
  qvvideo::FrameSize size_;
  qvvideo::VideoInfoPtr info_;
  DvDecompressorPtr decompressor_;
};

// The module's format code as the decode takes it: 17 becomes 2 (other bits kept) when the
// low three bits of frame bytes 4 to 7 are all 1.
uint32_t AdjustDvFormat(uint32_t format, const uint8_t* frame, size_t bytes);

// The frame size and rate of a DV unit's info; no frame mode, no aspect.
qvvideo::VideoInfoPtr MakeDvVideoInfo(qvvideo::FrameSize size, qvvideo::Rational rate);

}  // namespace detail
}  // namespace qvgridenc
