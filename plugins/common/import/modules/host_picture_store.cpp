/*
 * Lends out picture memory that belongs to host samples, so a frame can be written straight into a
 * sample. Both acquire calls check the stored format first and then the sample the host really
 * returned, and hand out the sample itself as the token. Release gives that token back to the
 * host, and HeldSample finds it again from a frame stored here.
 */
#include "tpiimport/host_picture_store.h"

namespace tpiimport {

void* HostPictureStore::Acquire(int32_t width, int32_t height, uint8_t** data, int32_t* stride) {
  const TPIVideoFormat& v = format_.video;
  CTPIPlugin* plugin = CTPIPlugin::Get();
  if (format_.kind != 0 || (v.pixel_type != TPI_PIXEL_YUY2 && !Planar()) || v.width != width ||
      v.height != height || !plugin)
    return nullptr;
  TPISample* s = nullptr;
  if (!plugin->AllocateSample(&format_, &s) || !s) return nullptr;
  const TPISampleBuffer* b = s->GetBuffer();
  // Least stride in bytes: a planar picture 719 pixels wide needs 720, a YUY2 picture of 720
  // pixels needs 1440. A planar stride must also be even.
  const int32_t least = Planar() ? (width + 1) & ~1 : 2 * width;
  if (!b || !b->data || b->width != width || b->height != height || b->stride < least ||
      b->pixel_type != v.pixel_type || (Planar() && b->stride % 2)) {
    plugin->ReleaseSample(&s);
    return nullptr;
  }
  *data = b->data;
  *stride = b->stride;
  return s;
}

void* HostPictureStore::Acquire420(int32_t width, int32_t height, uint8_t* planes[3],
                                   int32_t strides[3], int32_t* lines) {
  const TPIVideoFormat& v = format_.video;
  CTPIPlugin* plugin = CTPIPlugin::Get();
  if (format_.kind != 0 || !Planar420() || v.width != width || v.height != height || !plugin)
    return nullptr;
  TPISample* s = nullptr;
  if (!plugin->AllocateSample(&format_, &s) || !s) return nullptr;
  const TPISampleBuffer* b = s->GetBuffer();
  // For a width of 720 a stride of 768 passes, being 6 * 128, while a stride of 720 is refused and
  // the sample goes back.
  if (!b || !b->data || b->width != width || b->height != height ||
      b->pixel_type != TPI_PIXEL_I420 || b->stride < width || b->stride % 128) {
    plugin->ReleaseSample(&s);
    return nullptr;
  }
  TPIPlanar420Planes(b->data, b->stride, height, planes);
  strides[0] = b->stride;
  strides[1] = strides[2] = b->stride / 2;
  *lines = TPIPlanar420Lines(height);
  return s;
}

void HostPictureStore::Release(void* token) {
  TPISample* s = static_cast<TPISample*>(token);
  if (CTPIPlugin* plugin = CTPIPlugin::Get()) plugin->ReleaseSample(&s);
}

// Null unless the frame's memory came from this very store, since another store's token need not
// be a TPISample. The frame keeps its hold on the sample; no reference is added here.
TPISample* HostPictureStore::HeldSample(const qvvideo::VideoUnit& frame) const {
  const auto* stored = dynamic_cast<const qvmpeg::StoredPicture*>(&frame);
  return stored && stored->GetStore() == this ? static_cast<TPISample*>(stored->GetStoreToken())
                                              : nullptr;
}

}  // namespace tpiimport
