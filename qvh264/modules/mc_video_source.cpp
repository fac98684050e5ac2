// Binding of the outside H.264 decoder library. All calls, and the callbacks made from inside
// them, run on the thread that owns the decoder element.
#include "qvh264/mc_video_source.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "qverror/exceptions.h"

namespace qvh264 {
namespace detail {

namespace {

// Drives an outside H.264 decoder, loaded at run time, and turns its status bits into callbacks on
// the caller's settings. Open comes first, since it stores the settings and opens the stream that
// later calls use. Feed scans for a sequence header and then decodes the bytes that follow; an
// empty Feed drains the pictures still held. The stream format is kept here, copied to the
// settings before callback code 1, and corrected when the decoder reports another size. Pictures
// go out under code 2 as a plain buffer or code 3 as a held picture.
constexpr const char* kModule = "qvh264\\modules\\mc_video_source";
constexpr uint32_t kStatusError = 0x80000000u;
constexpr uint32_t kCmdEndOfInput = 0x10011;

void Silent(const char*, ...) {}

// The resources the library asks for by name.
void* Resource(const char* name) {
  if (!name) return nullptr;
  if (!std::strcmp(name, "malloc")) return reinterpret_cast<void*>(&std::malloc);
  if (!std::strcmp(name, "free")) return reinterpret_cast<void*>(&std::free);
  if (!std::strcmp(name, "err_printf") || !std::strcmp(name, "prg_printf") ||
      !std::strcmp(name, "wrn_printf") || !std::strcmp(name, "inf_printf"))
    return reinterpret_cast<void*>(&Silent);
  return nullptr;
}

// Durations count ticks of the 27000000 time base that ScanSequence sets on a match: code 3 gives
// 27000000 / 1080000 = 25 pictures a second.
struct FrameCode {
  int32_t code;
  int32_t duration;
};
constexpr FrameCode kFrameCodes[] = {{1, 1126125}, {2, 1125000}, {3, 1080000}, {4, 900900},
                                     {5, 900000},  {6, 540000},  {7, 450450},  {8, 450000}};

}  // namespace

mc_video_source::mc_video_source(const std::string& path) {
  std::string error;
  module_ = platform::LoadedModule::Load(path, &error);
  if (!module_)
    throw qverror::ModuleNotAvailableException(path, "h264 encoder dll not found", kModule, 61);
  open_ = module_->Function<H264OpenFn>("open_h264in_Video_stream_ex");
  if (!open_)
    throw qverror::ModuleNotAvailableException(
        path, "h264 encoder dll: some functions were not loaded", kModule, 66);
}

mc_video_source::~mc_video_source() {
  Close();
}

// The library takes argument second, ahead of command, though it comes last here.
uintptr_t mc_video_source::Control(uint32_t command, void* data, uintptr_t size,
                                   uintptr_t argument) {
  return stream_->control(stream_, argument, command, data, size);
}

void mc_video_source::Publish() {
  if (!settings_) return;
  settings_->sequence = sequence_;
  if (settings_->callback) settings_->callback(settings_, 1, nullptr);
}

// The settings pointer is kept, not copied, so it must outlive the decoding. A second call reuses
// the open stream and sends the options and the reset again. If the library gives no stream, this
// still returns 0 and Feed reports kOutOfMemory.
int32_t mc_video_source::Open(DecoderSettings* settings) {
  if (!settings) return kInvalidArg;
  settings_ = settings;
  if (!stream_ && open_) stream_ = open_(&Resource, 0, 0);
  if (stream_) {
    // Options sit above a fixed low byte of 0x10: options 3 gives 0x310.
    Control(kH264CmdOptions, nullptr, 0, uintptr_t(settings->options) * 256 + 0x10);
    if (settings->allocator.acquire)
      Control(kH264CmdSetAllocator, &settings->allocator, sizeof settings->allocator);
    Control(kH264CmdReset);
    need_setup_ = true;
  }
  return 0;
}

int32_t mc_video_source::Feed(const uint8_t* data, uint32_t count) {
  if (!stream_) return kOutOfMemory;
  if (!data) count = 0;
  int32_t outcome = 0;
  uint32_t at = 0;
  if (count > 0 && !header_found_) {
    uint32_t taken = 0;
    const int32_t r = StartSequence(data, count, &taken);
    if (r != 0 && r != 1) return kInvalidArg;
    at = taken;
    // All bytes went to the scan: the stream goes on, so nothing is drained here.
    if (at >= count) return 0;
  }
  if (count == 0) {
    // End of the input: the library gives out the pictures it still holds.
    Control(kCmdEndOfInput);
    if (!header_found_) return 0;
    // With no data, DecodeChunk returns 0 while the library still makes progress and 1 once it is
    // idle or asks for input, which ends the drain.
    for (;;) {
      uint32_t taken = 0;
      const int32_t r = DecodeChunk(nullptr, 0, &taken);
      if (r < 0) return r;
      if (r != 0) break;
    }
    return 0;
  }
  // A result of 1 is normal here, as a call with data returns it unless a picture came out. When a
  // picture came out and no bytes were taken, the same bytes are offered again.
  while (outcome >= 0 && at < count) {
    uint32_t taken = 0;
    outcome = DecodeChunk(data + at, count - at, &taken);
    if (outcome < 0) break;
    // Nothing taken and nothing given out: the library takes no more.
    if (taken == 0 && outcome == 1) break;
    at += taken;
  }
  return outcome == 1 ? 0 : outcome;
}

// Returns 0 once output has started, 1 when more bytes are needed, and other codes on failure,
// which Feed turns into kInvalidArg. If the start command fails after a good scan, complete stays
// set, so the next call with four bytes or more skips the scan and tries the command again.
int32_t mc_video_source::StartSequence(const uint8_t* data, uint32_t count, uint32_t* taken) {
  *taken = 0;
  if (count < 4) {
    // A short first run is kept by the library for the scan of the next one.
    *taken = uint32_t(stream_->push_bytes(stream_, data, count));
    return 1;
  }
  if (!sequence_.complete) {
    const int32_t r = ScanSequence(data, count, taken);
    first_call_ = false;
    if (r != 0) return r;
    Publish();
  }
  if (Control(kH264CmdStartOutput) != 0) return 6;
  header_found_ = true;
  return 0;
}

int32_t mc_video_source::ScanSequence(const uint8_t* data, uint32_t count, uint32_t* taken) {
  if (count == 0) return 4;
  if (first_call_) {
    Control(kH264CmdReset);
    Control(kH264CmdScanMode);
  }
  uint32_t at = 0;
  uintptr_t status = 0;
  // The library may take part of a run, so the status is read after each push. A push that takes
  // nothing ends the loop, which would otherwise spin on the same bytes.
  while (at < count) {
    const uintptr_t n = stream_->push_bytes(stream_, data + at, count - at);
    at += uint32_t(n);
    status = Control(kH264CmdScanStatus);
    if (status & kStatusError) {
      *taken = at;
      return 5;
    }
    if ((status & kH264StatusHeader) || n == 0) break;
  }
  *taken = at;
  if (!(status & kH264StatusHeader)) return 1;
  uintptr_t address = 0;
  Control(kH264CmdSequence, &address, sizeof address);
  const auto* record = reinterpret_cast<const H264SequenceRecord*>(address);
  if (!record) return 1;
  const int32_t* w = record->words;
  sequence_.size_known = 1;
  sequence_.complete = 1;
  sequence_.width = w[0];
  sequence_.height = w[1];
  sequence_.buffer_size = int32_t(int64_t{w[5]} * 16384);
  // Rounds up to a multiple of 65536: w[5] of 5 gives 81920, rounded to 131072.
  sequence_.buffer_size_rounded = (sequence_.buffer_size + 65535) & ~65535;
  sequence_.bit_rate = w[4] == 0x3FFFF ? 0 : int32_t(int64_t{w[4]} * 400);
  switch (w[2]) {
    case 2:
      sequence_.aspect_num = 4, sequence_.aspect_den = 3;
      break;
    case 3:
      sequence_.aspect_num = 16, sequence_.aspect_den = 9;
      break;
    case 4:
      sequence_.aspect_num = 221, sequence_.aspect_den = 100;
      break;
    default:
      sequence_.aspect_num = w[0], sequence_.aspect_den = w[1];
  }
  sequence_.time_base = w[9];
  sequence_.frame_duration = w[10];
  for (const FrameCode& c : kFrameCodes)
    if (c.code == w[3]) {
      sequence_.time_base = 27000000;
      sequence_.frame_duration = c.duration;
    }
  if (settings_) {
    settings_->sequence.frame_duration = sequence_.frame_duration;
    settings_->sequence.time_base = sequence_.time_base;
  }
  return 0;
}

// Runs one decode command, so a call gives out at most one picture. Returns 0 for a picture or
// other progress, 1 when more input is wanted, or an error code; taken tells how many bytes the
// library accepted, even when the decode then fails.
int32_t mc_video_source::DecodeChunk(const uint8_t* data, uint32_t count, uint32_t* taken) {
  *taken = 0;
  if (need_setup_) {
    if (!stream_) return kOutOfMemory;
    FrameTarget blank{};
    Control(kH264CmdSetTarget, &blank, sizeof blank);
    need_setup_ = false;
  }
  if (data && count) *taken = uint32_t(stream_->push_bytes(stream_, data, count));
  const uintptr_t status = Control(kH264CmdDecode);
  // The library conceals damaged input itself; its error is that it has no memory left.
  if (status & kStatusError) return kOutOfMemory;
  int32_t result =
      (data && count) || (status & (kH264StatusSkipped | kH264StatusNeedData)) || status == 0 ? 1
                                                                                              : 0;
  // Done ahead of the picture, because the buffer below is sized from sequence_.
  if (status & kH264StatusHeader) CheckFrameSize();
  if (status & kH264StatusPicture) {
    uintptr_t address = 0;
    Control(kH264CmdPicture, &address, sizeof address);
    const auto* picture = reinterpret_cast<const H264PictureRecord*>(address);
    if (picture) {
      settings_->not_progressive = picture->words[22] == 0 ? 1 : 0;
      settings_->top_field_first = picture->words[14] != 0 ? 1 : 0;
    }
    const bool wanted =
        settings_->deliver_every_picture ||
        ((status & kH264StatusShown) && !(status & (kH264StatusSkipped | kH264StatusDropped)));
    if ((status & kH264StatusRendered) && wanted && picture) {
      const int32_t width = sequence_.width < 0 ? -sequence_.width : sequence_.width;
      const int32_t height = sequence_.height < 0 ? -sequence_.height : sequence_.height;
      const uint32_t f = settings_->fourcc;
      const bool packed = !settings_->planar && (f == MakeFourCC('Y', 'U', 'Y', 'V') ||
                                                 f == MakeFourCC('Y', 'U', 'Y', '2'));
      // Planar 4:2:0 goes out in the layout of pictures handed on as decoded, where the
      // library decoded it when that was the caller's memory.
      const bool as_decoded = !settings_->planar && f == MakeFourCC('I', '4', '2', '0');
      // Lent memory serves one picture at most: the pointer is cleared as soon as it is taken,
      // even if the memory turns out not to fit, and has to be set again for the next picture.
      uint8_t* lent = settings_->next_memory;
      settings_->next_memory = nullptr;
      H264HeldPicture held{};
      if (as_decoded && settings_->allocator.acquire &&
          Control(kH264CmdHeldPicture, &held, sizeof held) == 0 && held.token) {
        DeliverHeld(held, picture);
        // This return passes by the shared ending below, so it sets the flag itself.
        need_setup_ = true;
        return 0;
      }
      // Lent memory is used only for an exact size match and a wide enough stride: at width 720,
      // 1440 for packed and 720 for planar, where it must also be even because chroma uses half of
      // it. Otherwise a buffer is allocated.
      const int32_t stride = settings_->next_stride;
      if (!(packed || as_decoded) || settings_->next_width != width ||
          settings_->next_height != height || stride < (as_decoded ? width : 2 * width) ||
          (as_decoded && stride % 2))
        lent = nullptr;
      // kPlanar420's layout: the luma plane of the height rounded up to 32 lines, then the
      // chroma planes of half its stride and lines.
      const int32_t own_stride = Planar420Stride(width);
      const size_t luma = size_t(own_stride) * size_t((height + 31) & ~31);
      const size_t bytes = as_decoded ? luma + luma / 2 : size_t(width) * size_t(height) * 4;
      uint8_t* buffer = lent ? lent : new (std::nothrow) uint8_t[bytes];
      if (!buffer) return kOutOfMemory;
      FrameTarget target{};
      if (as_decoded) {
        const int32_t s = lent ? stride : own_stride;
        target.width = width, target.height = height, target.fourcc = f;
        target.planes[0] = buffer;
        // With a stride of 1920 and a height of 1080, luma takes 1088 lines, so the chroma planes
        // start at 2088960 and 2611200.
        target.planes[1] = buffer + size_t(s) * size_t((height + 31) & ~31);
        target.planes[2] = target.planes[1] + size_t(s / 2) * size_t(((height + 31) & ~31) / 2);
        target.strides[0] = s, target.strides[1] = target.strides[2] = s / 2;
      } else {
        DescribeFrame(&target, buffer, width, height, settings_->fourcc, settings_->planar != 0);
        if (lent) target.strides[0] = stride;
      }
      // A picture the library cannot write into this buffer (another size) is refused.
      if (Control(kH264CmdRender, &target, sizeof target) != 0) {
        if (!lent) delete[] buffer;
        return kDecodeFailed;
      }
      DeliverPicture(buffer, picture, lent != nullptr);
    }
    result = 0;
    need_setup_ = true;
  }
  return result;
}

// The buffer passes to the callback for kinds 1 to 3. For other kinds, or with no callback, an
// allocated buffer is freed here and a lent one is left to its owner.
void mc_video_source::DeliverPicture(uint8_t* buffer, const H264PictureRecord* picture, bool lent) {
  const int32_t kind = picture->words[1];
  if (kind >= 1 && kind <= 3 && settings_ && settings_->callback) {
    settings_->damaged = picture->words[kPictureDamagedWord] != 0;
    settings_->callback(settings_, 2, buffer);
    return;
  }
  if (!lent) delete[] buffer;
}

// The callback gets a pointer to a local copy, so it must copy the token if it needs it after
// returning, and releasing the token becomes its duty. A picture that is not delivered is released
// here at once.
void mc_video_source::DeliverHeld(const H264HeldPicture& held, const H264PictureRecord* picture) {
  const int32_t kind = picture->words[1];
  if (kind >= 1 && kind <= 3 && settings_ && settings_->callback) {
    settings_->damaged = picture->words[kPictureDamagedWord] != 0;
    H264HeldPicture taken = held;
    settings_->callback(settings_, 3, &taken);
    return;
  }
  settings_->allocator.release(settings_->allocator.user, held.token);
}

// Publishes only on a change, so callback code 1 comes before the first picture of the new size.
// Nothing is compared until a scan has set size_known.
void mc_video_source::CheckFrameSize() {
  uintptr_t address = 0;
  Control(kH264CmdFrameSize, &address, sizeof address);
  const auto* size = reinterpret_cast<const H264SizeRecord*>(address);
  if (!size || !sequence_.size_known) return;
  if (size->width != sequence_.width || size->height != sequence_.height) {
    sequence_.width = size->width;
    sequence_.height = size->height;
    Publish();
  }
}

// For a fourcc it does not know, planes and strides stay as passed in; DecodeChunk hands in a
// zeroed target, so there they stay null and zero.
void mc_video_source::DescribeFrame(FrameTarget* t, uint8_t* buffer, int32_t w, int32_t h,
                                    uint32_t fourcc, bool planar) {
  t->width = w;
  t->height = h;
  t->fourcc = fourcc;
  const bool yuv420 = fourcc == MakeFourCC('I', '4', '2', '0') ||
                      fourcc == MakeFourCC('Y', 'V', '1', '2') || planar;
  if (yuv420) {
    t->planes[0] = buffer;
    t->planes[1] = buffer + size_t(w) * h;
    t->planes[2] = buffer + size_t(w) * h + size_t(w / 2) * (h / 2);
    t->strides[0] = w;
    t->strides[1] = w / 2;
    t->strides[2] = w / 2;
  } else if (fourcc == MakeFourCC('Y', 'U', 'Y', '2') || fourcc == MakeFourCC('Y', 'U', 'Y', 'V') ||
             fourcc == MakeFourCC('U', 'Y', 'V', 'Y')) {
    t->planes[0] = buffer;
    t->strides[0] = 2 * w;
  } else {
    // Rows are padded to four bytes. For 16-bit pixels 2 * w is even, so adding 2 is enough: w of
    // 5 gives 10, then 12.
    int32_t s = 0;
    if (fourcc == MakeFourCC('B', 'G', 'R', '3'))
      s = (3 * w + 3) & ~3;
    else if (fourcc == MakeFourCC('B', 'G', 'R', '4') || fourcc == MakeFourCC('B', 'G', 'R', 'A'))
      s = 4 * w;
    else if (fourcc == MakeFourCC('R', '5', '5', '5') || fourcc == MakeFourCC('R', '5', '6', '5'))
      s = (2 * w + 2) & ~3;
    // Bottom-up layout: plane 0 points at the last row and the stride is negative. At 640 by 480
    // with 4 bytes a pixel, that is offset 479 * 2560 = 1226240.
    if (s && h > 0) {
      t->planes[0] = buffer + size_t(h - 1) * s;
      t->strides[0] = -s;
    }
  }
}

void mc_video_source::Close() {
  if (stream_) {
    // The stream must go before the module, since its functions live in the loaded code.
    stream_->finish(stream_, 1);
    stream_->release(stream_);
    stream_ = nullptr;
  }
  module_.reset();
}

}  // namespace detail
}  // namespace qvh264
