// What the grid benchmarks share: their 1080 scenes, each stored twice side by side, the
// source that scrolls through them, the grid encode of it, and the check of the joined stream.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../common/encode_setup.h"
#include "hd_param.h"
#include "qvgridenc/mpeg_video_encoder.h"
#include "qvvideo/video.h"

namespace gridbench {

constexpr int kWidth = 1920, kHeight = 1080, kSceneFrames = 67;

inline std::vector<std::vector<uint8_t>> g_scenes;  // each 1080 lines of 2 x 1920 YUYV pixels
inline int g_frames = 0;

class ScrollSource : public qvvideo::VideoSource {
 public:
  ScrollSource() : info_(new benchenc::FrameInfo({kWidth, kHeight}, {30000, 1001}, 0)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override { next_ = 0; }
  void Inactivate() override {}
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info = info_; }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    if (next_ >= g_frames) return;
    const auto& scene = g_scenes[size_t(next_ / kSceneFrames) % g_scenes.size()];
    const size_t shift = size_t(next_ * 4 % kWidth) * 2;  // 4 pixels a frame, whole pairs
    unit = new benchenc::Picture(scene.data() + shift, kHeight, kWidth * 4, info_);
    ++next_;
  }

 private:
  qvvideo::VideoInfoPtr info_;
  int next_ = 0;
};

// Stores each picture of bytes (YUYV, kWidth x kHeight) twice side by side.
inline void LoadScenes(const std::vector<uint8_t>& bytes) {
  const size_t picture = size_t{kWidth} * 2 * kHeight;
  for (size_t at = 0; at + picture <= bytes.size(); at += picture) {
    std::vector<uint8_t> twice(picture * 2);
    for (int line = 0; line < kHeight; ++line)
      for (int copy = 0; copy < 2; ++copy)
        std::copy(bytes.begin() + long(at + size_t(line) * kWidth * 2),
                  bytes.begin() + long(at + size_t(line + 1) * kWidth * 2),
                  twice.begin() + long(size_t(line) * kWidth * 4 + size_t(copy) * kWidth * 2));
    g_scenes.push_back(std::move(twice));
  }
}

// Reads the scenes file (YUYV pictures of kWidth x kHeight) and scrolls through them for
// `seconds`; false when the file does not hold one picture.
inline bool LoadScenesFile(const std::string& path, int seconds) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
  if (path.empty() || bytes.size() < size_t{kWidth} * 2 * kHeight) return false;
  LoadScenes(bytes);
  g_frames = static_cast<int>(int64_t{seconds} * 30000 / 1001);
  return true;
}

// The joined stream of a grid encode of the scrolling scenes with the modules at `paths` (as
// DllLocation takes them), once `start(ctrl)` has started the encoders; `slots` and
// `read_ahead` above 0 set the grid's, as the program sets them.
template <typename Start>
std::vector<uint8_t> Encode(const std::string* paths, int32_t count, Start start, int32_t slots = 0,
                            int32_t read_ahead = 0) {
  qvgridenc::MpegVideoEncoderPtr grid = qvgridenc::MpegVideoEncoder::CreateInstance();
  grid->SetDllLocation(qvgridenc::DllLocation::CreateInstance(paths, count));
  grid->SetParam(HdParam());
  if (slots > 0) grid->SetSlotCount(slots);
  if (read_ahead > 0) grid->SetReadAhead(read_ahead);
  start(grid->PrepareActivation());
  qvvideo::VideoSourcePtr source(new ScrollSource);
  source->SafeActivate();
  grid->Connect(source);
  grid->SafeActivate();
  std::vector<uint8_t> out;
  while (qvmpeg::MpegVideoUnitPtr u = grid->NextTypedUnit())
    out.insert(out.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
  grid->SafeInactivate();
  source->SafeInactivate();
  return out;
}

// What the stream's start codes say; empty when all is well.
inline std::string Check(const std::vector<uint8_t>& s) {
  int pictures = 0, end_codes = 0, gops = 0;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    if (s[i + 3] == 0x00) ++pictures;
    if (s[i + 3] == 0xB7) ++end_codes;
    if (s[i + 3] == 0xB8 && i + 7 < s.size()) {
      const uint8_t* t = &s[i + 4];
      const int hours = (t[0] >> 2) & 0x1f, minutes = ((t[0] & 3) << 4) | (t[1] >> 4);
      const int seconds = ((t[1] & 7) << 3) | (t[2] >> 5),
                frames = ((t[2] & 0x1f) << 1) | (t[3] >> 7);
      const int frame = ((hours * 60 + minutes) * 60 + seconds) * 30 + frames;
      if (frame != pictures)
        return "GOP " + std::to_string(gops) + " names frame " + std::to_string(frame) + " at " +
               std::to_string(pictures);
      ++gops;
    }
  }
  if (pictures != g_frames)
    return std::to_string(pictures) + " pictures of " + std::to_string(g_frames);
  if (end_codes != 1 || s.size() < 4 || s[s.size() - 1] != 0xB7)
    return "not one end code at the end";
  return "";
}

}  // namespace gridbench
