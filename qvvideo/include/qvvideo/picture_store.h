// Decoders that decode into their user's memory: where the memory comes from, and the frames
// that lie in it.
#pragma once

#include <cstdint>

namespace qvvideo {

// Memory for decoded frames from the decoder's user (a host's samples, say), so a frame is
// decoded where its consumer reads it instead of being copied there.
class PictureStore {
 public:
  virtual ~PictureStore() = default;
  // Room for one packed 4:2:2 frame of width x height: its first line, its bytes per line (at
  // least two per pixel) and a token for Release; null when the store has none for that size,
  // and the decoder then uses memory of its own.
  virtual void* Acquire(int32_t width, int32_t height, uint8_t** data, int32_t* stride) = 0;
  virtual void Release(void* token) = 0;
  // Whether the store's frames are planar 4:2:2 instead (kXqempegPlanar422's layout, an even
  // stride of at least the width rounded up to even); then the decoder's own buffers are too.
  virtual bool Planar() const { return false; }
  // Whether 4:2:0 pictures may be decoded straight into the store's memory instead, as planar
  // 4:2:0 (VideoUnit::kPlanar420's layout) and handed on in it; the frames the decoder makes up
  // itself (fields of two pictures, repeated fields, 4:2:2 pictures) are then planar 4:2:2 in
  // memory of its own.
  virtual bool Planar420() const { return false; }
  // Room for one planar 4:2:0 frame of width x height: its planes, their strides, the luma
  // plane's lines and a token for Release; null when the store has none.
  virtual void* Acquire420(int32_t /*width*/, int32_t /*height*/, uint8_t* /*planes*/[3],
                           int32_t /*strides*/[3], int32_t* /*lines*/) {
    return nullptr;
  }
  // One more holder of a token; each holder gives it back with Release.
  virtual void Retain(void* /*token*/) {}
};

// A decoded frame in a store's memory; the token stays the unit's until the unit is gone.
class StoredPicture {
 public:
  virtual const PictureStore* GetStore() const = 0;
  virtual void* GetStoreToken() const = 0;

 protected:
  ~StoredPicture() = default;
};

}  // namespace qvvideo
