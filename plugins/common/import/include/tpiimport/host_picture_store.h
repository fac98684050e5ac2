// Host samples for a decoder to decode into: a frame decoded there is handed to the host as
// the sample it already is instead of being copied into a new one.
#pragma once

#include "qvmpeg/mpeg_video_decoder.h"
#include "tpi/plugin.h"

namespace tpiimport {

// Frames in host samples of one packed or planar 4:2:2 format, or planar 4:2:0 as decoded;
// the token is the sample.
class HostPictureStore : public qvmpeg::PictureStore {
 public:
  explicit HostPictureStore(const TPIStreamFormat& format) : format_(format) {}
  void* Acquire(int32_t width, int32_t height, uint8_t** data, int32_t* stride) override;
  void* Acquire420(int32_t width, int32_t height, uint8_t* planes[3], int32_t strides[3],
                   int32_t* lines) override;
  void Retain(void* token) override { static_cast<TPISample*>(token)->AddRef(); }
  void Release(void* token) override;
  bool Planar() const override { return format_.video.pixel_type == TPI_PIXEL_I422; }
  bool Planar420() const override { return format_.video.pixel_type == TPI_PIXEL_I420; }

  // The sample a frame was decoded into when it came from this store, else null.
  TPISample* HeldSample(const qvvideo::VideoUnit& frame) const;

 private:
  TPIStreamFormat format_;
};

}  // namespace tpiimport
