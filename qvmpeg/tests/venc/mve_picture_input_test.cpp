// The codec module's reading of a packed 4:2:2 picture into the planes it encodes: luma as
// it is, chroma as the lines of each 4:2:0 chroma line average it (of one field when
// interlaced), at sizes whose lines end inside a vector and heights whose last chroma line
// has no second line of its own field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/module_loader.h"
#include "qvmpeg/xqempeg_abi.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using Entry = void* (*)(void*);
using Convert = void (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                         uintptr_t, uintptr_t);

struct Module {
  std::string error;
  // `error` has to stay declared above `module`: members are initialised in declaration order, and
  // this initialiser writes into it.
  std::unique_ptr<platform::LoadedModule> module =
      platform::LoadedModule::Load(TV3_XQEMPEG_PATH, &error);
  // The cast checks nothing, so F must match the export's real signature. Without a loaded module
  // the result is null, not a crash.
  template <class F>
  F Get(const char* name) const {
    return module ? reinterpret_cast<F>(module->Symbol(name)) : nullptr;
  }
};

// What the supply hands over and what it found in the encoder's picture.
struct Picture {
  Convert convert = nullptr;
  int width = 0, height = 0;
  ptrdiff_t stride = 0;
  std::vector<uint8_t> packed;
  std::vector<uint8_t> y, u, v;  // as the encoder holds them, without padding
  bool supplied = false;
};
// The callback receives only the context and the frame, so the current case reaches it through
// this pointer, which must be set before the encoder runs.
Picture* g_picture = nullptr;

// Only the first call converts a picture and returns 1; later calls return 0 and leave the frame
// alone. The planes are copied out before returning, so the checks don't depend on the encoder's
// buffers afterwards.
int32_t Supply(qvmpeg::MVE_CONTEXT* context, uintptr_t frame) {
  Picture& p = *g_picture;
  if (p.supplied) return 0;
  p.supplied = true;
  p.convert(reinterpret_cast<uintptr_t>(context), frame, 0,
            reinterpret_cast<uintptr_t>(p.packed.data()), uintptr_t(p.stride), uintptr_t(p.width),
            uintptr_t(p.height), 0);
  const AVFrame* f = reinterpret_cast<const AVFrame*>(frame);
  // Chroma height follows the frame's own format, not the case. A 720x480 4:2:0 case given a
  // full-height chroma frame would collect 360 * 480 samples, not 360 * 240, and fail the size
  // check.
  const int cw = p.width / 2, ch = f->format == AV_PIX_FMT_YUV420P ? p.height / 2 : p.height;
  // Rows are copied one at a time because linesize may exceed the width.
  for (int row = 0; row < p.height; ++row)
    p.y.insert(p.y.end(), f->data[0] + row * f->linesize[0],
               f->data[0] + row * f->linesize[0] + p.width);
  for (int row = 0; row < ch; ++row) {
    p.u.insert(p.u.end(), f->data[1] + row * f->linesize[1],
               f->data[1] + row * f->linesize[1] + cw);
    p.v.insert(p.v.end(), f->data[2] + row * f->linesize[2],
               f->data[2] + row * f->linesize[2] + cw);
  }
  return 1;
}

TEST(MvePictureInput, PlanesFollowThePackedPicture) {
  Module m;
  ASSERT_NE(m.module, nullptr) << m.error;
  const auto initialize = m.Get<Entry>("xqempeg_mve_initialize");
  const auto encode = m.Get<Entry>("xqempeg_mve_encode");
  const auto deinitialize = m.Get<Entry>("xqempeg_mve_deinitialize");
  const auto convert = m.Get<Convert>("xqempeg_mve_convert");
  ASSERT_TRUE(initialize && encode && deinitialize && convert);

  struct Case {
    int width, height;
    bool interlaced;
    int chroma;  // 1 4:2:0, 2 4:2:2
  } cases[] = {
      {720, 480, true, 1}, {720, 480, false, 1}, {712, 480, true, 1},  {714, 480, false, 1},
      {720, 482, true, 1}, {720, 486, true, 1},  {352, 288, false, 1}, {720, 480, true, 2},
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.interlaced ? "i" : "p")
                                    << " chroma " << c.chroma);
    Picture p;
    p.convert = convert;
    p.width = c.width;
    p.height = c.height;
    p.stride = ptrdiff_t{c.width} * 2 + 64;  // lines of the host's, with bytes past the picture
    p.packed.resize(size_t(p.stride) * c.height);
    // The 64 bytes after each line are random too, so a conversion that strays into them or steps
    // by width * 2 shows up as mismatches.
    for (uint8_t& b : p.packed) b = uint8_t(random());
    g_picture = &p;

    qvmpeg::MVE_MPEG2 mpeg2;
    mpeg2.profile = c.chroma == 2 ? 6 : 4;  // 4:2:2 or Main profile
    mpeg2.level = 8;
    mpeg2.progressive_seq = c.interlaced ? 0 : 1;
    mpeg2.top_field_first = 1;
    mpeg2.chrom_format = c.chroma;
    qvmpeg::MVE_SETUP setup;
    setup.oem_code = qvmpeg::kMveOemCode;
    // The set-up only points at `mpeg2`, which lives until the end of the iteration and so
    // outlasts the run.
    setup.ext_param = &mpeg2;
    setup.mode_flags = qvmpeg::kMveModeDefault;
    setup.frame_xs = c.width;
    setup.frame_ys = c.height;
    setup.aspect_ratio_code = 2;
    setup.vbv_buffer_size = 229376;
    setup.bit_rate = 8000000;
    setup.frame_rate_code = 4;
    setup.max_gop_frames = 15;
    setup.max_ip_distance = 1;
    setup.thread_count = 1;
    setup.get_video_frame = Supply;
    void* run = initialize(&setup);
    ASSERT_NE(run, nullptr);
    auto* ctx = static_cast<qvmpeg::MVE_CONTEXT*>(run);
    ASSERT_EQ(ctx->error_code, 0);
    // The limit of 16 stops a run that never reports finished from hanging the test.
    for (int calls = 0; calls < 16 && !(ctx->status_flags & qvmpeg::kMveFinished); ++calls)
      encode(run);
    deinitialize(run);
    ASSERT_TRUE(p.supplied);

    const int cw = c.width / 2, ch = c.chroma == 1 ? c.height / 2 : c.height;
    ASSERT_EQ(p.y.size(), size_t(c.width) * c.height);
    ASSERT_EQ(p.u.size(), size_t(cw) * ch);
    // Counting mismatches gives at most two failures a case instead of one for each wrong sample.
    int wrong_y = 0, wrong_c = 0;
    for (int row = 0; row < c.height; ++row)
      for (int x = 0; x < c.width; ++x)
        wrong_y += p.y[size_t(row) * c.width + x] != p.packed[size_t(row) * p.stride + 2 * x];
    for (int line = 0; line < ch; ++line) {
      int first = line, second = line;
      if (c.chroma == 1 && c.interlaced) {
        first = (line / 2) * 4 + (line & 1);
        second = std::min(first + 2, c.height - 1);
      } else if (c.chroma == 1) {
        first = 2 * line;
        second = first + 1;
      }
      const uint8_t* a = p.packed.data() + size_t(first) * p.stride;
      const uint8_t* b = p.packed.data() + size_t(second) * p.stride;
      for (int x = 0; x < cw; ++x) {
        // Halves round up: 10 and 13 give 12. The sum is an int, so 255 + 255 + 1 doesn't wrap.
        // For 4:2:2 both pointers are the same line and the formula returns the sample unchanged.
        wrong_c += p.u[size_t(line) * cw + x] != uint8_t((a[4 * x + 1] + b[4 * x + 1] + 1) / 2);
        wrong_c += p.v[size_t(line) * cw + x] != uint8_t((a[4 * x + 3] + b[4 * x + 3] + 1) / 2);
      }
    }
    EXPECT_EQ(wrong_y, 0);
    EXPECT_EQ(wrong_c, 0);
  }
  g_picture = nullptr;
}

}  // namespace
