// Pictures libavcodec decodes into memory its caller lends (a host's samples, say): the
// get_buffer2 that takes the caller's planar 4:2:0 memory where it suits the decoder, and the
// tokens of the buffers the decoder still holds. For the codec modules, which link libavcodec.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

namespace platform {

class LentFrames {
 public:
  // Planar 4:2:0 of width x height (the stream's picture size): the planes, their strides and
  // the luma plane's lines, and a token; null when there is none. Called from decoder threads.
  using Acquire = void* (*)(void* user, int32_t width, int32_t height, uint8_t* planes[3],
                            int32_t strides[3], int32_t* lines);
  using Release = void (*)(void* user, void* token);

  void Lend(void* user, Acquire acquire, Release release) {
    user_ = user, acquire_ = acquire, release_ = release;
  }
  bool Lending() const { return acquire_ && release_; }

  // get_buffer2's work for a frame of `c`: 8-bit 4:2:0 in the lent memory where its strides,
  // alignment and lines suit the decoder, else in libavcodec's own. `rows_past`: of the rows
  // libavcodec asks for, how many may lie past the luma plane's lines (only read, a line or two
  // of motion compensation, where the lender keeps its memory readable).
  int GetBuffer(AVCodecContext* c, AVFrame* f, int flags, int rows_past) {
    if (!Lending() || (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) ||
        f->width <= 0 || f->height <= 0 || c->width <= 0 || c->height <= 0)
      return avcodec_default_get_buffer2(c, f, flags);
    int w = f->width, h = f->height;
    int align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(c, &w, &h, align);
    uint8_t* planes[3] = {};
    int32_t strides[3] = {}, lines = 0;
    // The frame is asked for at the coded size; the lent pictures are of the display size.
    void* token = acquire_(user_, c->width, c->height, planes, strides, &lines);
    if (!token) return avcodec_default_get_buffer2(c, f, flags);
    bool fits = lines >= f->height && lines >= h - rows_past;
    for (int p = 0; p < 3 && fits; ++p) {
      const int least = p ? (w + 1) / 2 : w, a = std::max(align[p], 1);
      fits = planes[p] && strides[p] >= least && strides[p] % a == 0 &&
             reinterpret_cast<uintptr_t>(planes[p]) % 64 == 0;
    }
    auto* held = fits ? new (std::nothrow) Held{this, token, planes[0]} : nullptr;
    const size_t size = size_t(planes[2] - planes[0]) + size_t(strides[2]) * size_t(lines / 2);
    AVBufferRef* buf = held ? av_buffer_create(planes[0], size, Free, held, 0) : nullptr;
    if (!buf) {
      delete held;
      release_(user_, token);
      return avcodec_default_get_buffer2(c, f, flags);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_[planes[0]] = token;
    }
    f->buf[0] = buf;
    // The chroma planes live and die with the luma plane's buffer.
    f->buf[1] = av_buffer_ref(buf);
    f->buf[2] = av_buffer_ref(buf);
    if (!f->buf[1] || !f->buf[2]) {
      av_buffer_unref(&f->buf[1]);
      av_buffer_unref(&f->buf[2]);
      av_buffer_unref(&f->buf[0]);
      return AVERROR(ENOMEM);
    }
    for (int p = 0; p < 3; ++p) f->data[p] = planes[p], f->linesize[p] = strides[p];
    f->extended_data = f->data;
    return 0;
  }

  // The token of the lent buffer whose luma plane starts at `data`, while the decoder holds it;
  // null for memory of its own.
  void* Find(const uint8_t* data) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = held_.find(data);
    return it == held_.end() ? nullptr : it->second;
  }

 private:
  struct Held {
    LentFrames* owner;
    void* token;
    const uint8_t* data;
  };
  static void Free(void* opaque, uint8_t*) {
    auto* h = static_cast<Held*>(opaque);
    {
      std::lock_guard<std::mutex> lock(h->owner->mutex_);
      h->owner->held_.erase(h->data);
    }
    h->owner->release_(h->owner->user_, h->token);
    delete h;
  }

  void* user_ = nullptr;
  Acquire acquire_ = nullptr;
  Release release_ = nullptr;
  std::mutex mutex_;
  std::unordered_map<const uint8_t*, void*> held_;
};

}  // namespace platform
