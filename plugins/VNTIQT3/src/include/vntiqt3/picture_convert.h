// Picture conversions the import does after decoding: packed 4:2:2 (Y0 U Y1 V) to 32-bit
// B, G, R, A and back, and gamma correction through a 256-entry table.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

struct SwsContext;

namespace vntiqt3 {

// The exponent the pictures are corrected with, 0 for none: only when the user asks for a
// gamma and the track states one that differs from it.
double GammaExponent(bool useGamma, double userGamma, double trackGamma);

// table[i] = 255 x (i / 255)^e + 0.5, truncated and clamped to 0..255.
std::array<uint8_t, 256> GammaTable(double exponent);

class PictureConverter {
 public:
  PictureConverter() = default;
  ~PictureConverter();
  PictureConverter(const PictureConverter&) = delete;
  PictureConverter& operator=(const PictureConverter&) = delete;

  // False when the conversion cannot be set up for the size.
  bool Yuy2ToBgra(const uint8_t* from, int fromStride, uint8_t* to, int toStride, int width,
                  int height);
  bool BgraToYuy2(const uint8_t* from, int fromStride, uint8_t* to, int toStride, int width,
                  int height);
  // Every B, G and R byte through the table; the fourth byte stays.
  static void ApplyToBgra(const std::array<uint8_t, 256>& table, uint8_t* data, int stride,
                          int width, int height);
  // The same on packed 4:2:2, through 32-bit RGB and back.
  bool ApplyToYuy2(const std::array<uint8_t, 256>& table, uint8_t* data, int stride, int width,
                   int height);

 private:
  SwsContext* toBgra_ = nullptr;
  SwsContext* toYuy2_ = nullptr;
  std::vector<uint8_t> rgb_;
};

}  // namespace vntiqt3
