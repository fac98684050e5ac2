/*
 * Turns the stored DVD settings into frame sizes, rates, aspect ratios and AC-3 codes. The getters
 * read the shared settings through p_ at call time, so a later call follows a changed setting. A
 * setting outside the known choices throws std::logic_error instead of yielding a default, so
 * callers have to catch it.
 */
#include "vntdstdvd/dvd_params.h"

#include <stdexcept>

DVDFrameSize DVDVideoConfig::GetFrameSize() const {
  switch (p_->frame_size) {
    case 0:
      return {720, 480};
    case 1:
      return {720, 576};
  }
  throw std::logic_error("[DVDVideoConfig::GetFrameSize] unknown frame size");
}

DVDFraction DVDVideoConfig::GetFrameRate() const {
  switch (p_->frame_rate) {
    case 0:
    case 2:
      return {30000, 1001};  // the pulldown choice reports the rate of the coded stream
    case 1:
      return {25, 1};
  }
  throw std::logic_error("[DVDVideoConfig::GetFrameRate] unknown frame rate");
}

// 1/1 is a marker and not a rate: BuildWantedVideoFormat tests for it and then takes GetFrameRate
// instead. With setting 0, four pictures at 24000/1001 fill the time of five stream frames at
// 30000/1001.
DVDFraction DVDVideoConfig::GetEncodeFrameRate() const {
  switch (p_->frame_rate) {
    case 0:
      return {24000, 1001};
    case 1:
    case 2:
      return {1, 1};  // the frames come at the stream's own rate
  }
  throw std::logic_error("[DVDVideoConfig::GetEncodeFrameRate] unknown frame rate");
}

uint32_t DVDVideoConfig::GetModeFlags() const {
  uint32_t f = 0x400;
  if (p_->is_closed_gop) f |= 0x10;
  if (p_->is_stable_ip_distance) f |= 0x48;
  if (p_->is_constant_gop_rate) f |= 0x200;
  return f;
}

DVDFrameSize DVDVideoConfig::GetHostFrameSize() const {
  DVDFrameSize s = GetFrameSize();
  if (s.height == 480) s.height = 486;  // what the engine delivers for 525-line material
  return s;
}

DVDFraction DVDVideoConfig::GetPixelAspectRatio() const {
  const int32_t code = p_->aspect_ratio_code;
  // Checked first because the conditionals below treat every code other than 2 as 3.
  if (code != 2 && code != 3)
    throw std::logic_error("[DVDVideoConfig::GetPixelAspectRatio] unknown aspect ratio code");
  switch (p_->frame_size) {
    case 0:
      return code == 2 ? DVDFraction{9, 10} : DVDFraction{6, 5};
    case 1:
      // 720 * 16 / 15 = 768, and 768:576 is 4:3; 720 * 64 / 45 = 1024, and 1024:576 is 16:9.
      return code == 2 ? DVDFraction{16, 15} : DVDFraction{64, 45};
  }
  throw std::logic_error("[DVDVideoConfig::GetPixelAspectRatio] unknown frame size");
}

int32_t DVDAc3Config::GetAudioCodingMode() const {
  switch (p_->ac3_acm) {
    case 0:
      return 1;
    case 1:
      return 0;
    case 2:
      return 2;
    case 3:
    // Both settings share mode 7, since AC-3 signals the LFE channel apart from the coding mode.
    case 4:
      return 7;
  }
  throw std::logic_error("[DVDAc3Config::GetAudioCodingMode] unknown ACM.");
}

int32_t DVDAc3Config::GetDataRateCode() const {
  switch (p_->ac3_data_rate) {
    case 64:
      return 4;
    case 96:
      return 6;
    case 128:
      return 8;
    case 192:
      return 10;
    case 256:
      return 12;
    case 384:
      return 14;
    case 448:
      return 15;
    case 640:
      return 18;
  }
  throw std::logic_error("[DVDAc3Config::GetDataRateCode] unknown data rate.");
}
