/*
 * Converts pictures between packed 4:2:2 and BGRA through swscale and corrects their gamma by
 * table lookup. GammaExponent decides whether a correction is due, GammaTable turns its exponent
 * into 256 entries, and the Apply methods run a picture through them. A 4:2:2 picture makes a
 * round trip through the rgb_ scratch buffer for this. The two conversion directions keep a
 * context each, reused from picture to picture and freed by the destructor.
 */
#include "vntiqt3/picture_convert.h"

#include <cmath>

extern "C" {
#include <libswscale/swscale.h>
}

namespace vntiqt3 {

double GammaExponent(bool useGamma, double userGamma, double trackGamma) {
  if (!useGamma || trackGamma == -1.0 || !(userGamma > 0) || !(trackGamma > 0)) return 0;
  if (std::fabs(trackGamma - userGamma) <= 0.01) return 0;
  return userGamma / trackGamma;
}

std::array<uint8_t, 256> GammaTable(double exponent) {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    // With exponent 1.222, entry 128 is 255 * (128/255)^1.222 + 0.5 = 110.3, stored as 110.
    const double v = 255.0 * std::pow(i / 255.0, exponent) + 0.5;
    t[size_t(i)] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : int(v));
  }
  return t;
}

PictureConverter::~PictureConverter() {
  sws_freeContext(toBgra_);
  sws_freeContext(toYuy2_);
}

namespace {

bool Scale(SwsContext*& c, AVPixelFormat from, AVPixelFormat to, const uint8_t* src, int srcStride,
           uint8_t* dst, int dstStride, int w, int h) {
  if (w <= 0 || h <= 0 || !src || !dst) return false;
  // The converter's usual bicubic chroma, as the tools of this system convert.
  c = sws_getCachedContext(c, w, h, from, w, h, to, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!c) return false;
  const uint8_t* const in[4] = {src, nullptr, nullptr, nullptr};
  const int inStride[4] = {srcStride, 0, 0, 0};
  uint8_t* const out[4] = {dst, nullptr, nullptr, nullptr};
  const int outStride[4] = {dstStride, 0, 0, 0};
  return sws_scale(c, in, inStride, 0, h, out, outStride) == h;
}

}  // namespace

bool PictureConverter::Yuy2ToBgra(const uint8_t* from, int fromStride, uint8_t* to, int toStride,
                                  int width, int height) {
  return Scale(toBgra_, AV_PIX_FMT_YUYV422, AV_PIX_FMT_BGRA, from, fromStride, to, toStride, width,
               height);
}

bool PictureConverter::BgraToYuy2(const uint8_t* from, int fromStride, uint8_t* to, int toStride,
                                  int width, int height) {
  return Scale(toYuy2_, AV_PIX_FMT_BGRA, AV_PIX_FMT_YUYV422, from, fromStride, to, toStride, width,
               height);
}

void PictureConverter::ApplyToBgra(const std::array<uint8_t, 256>& table, uint8_t* data, int stride,
                                   int width, int height) {
  for (int y = 0; y < height; ++y) {
    uint8_t* p = data + ptrdiff_t(y) * stride;
    for (int x = 0; x < width; ++x, p += 4) {
      p[0] = table[p[0]];
      p[1] = table[p[1]];
      p[2] = table[p[2]];
    }
  }
}

bool PictureConverter::ApplyToYuy2(const std::array<uint8_t, 256>& table, uint8_t* data, int stride,
                                   int width, int height) {
  if (width <= 0 || height <= 0) return false;
  rgb_.resize(size_t(width) * 4 * size_t(height));
  if (!Yuy2ToBgra(data, stride, rgb_.data(), width * 4, width, height)) return false;
  ApplyToBgra(table, rgb_.data(), width * 4, width, height);
  return BgraToYuy2(rgb_.data(), width * 4, data, stride, width, height);
}

}  // namespace vntiqt3
