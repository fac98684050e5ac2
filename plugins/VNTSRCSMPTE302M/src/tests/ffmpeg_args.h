// ffmpeg arguments for the import's test streams.
#pragma once

#include <string>
#include <vector>

namespace importtest {

// ffmpeg's SMPTE 302M coding of the audio: 1920 samples a packet (25 frames per second), 16
// bits or 24 in 32-bit words; extra_af is appended to the audio filter chain.
inline std::vector<std::string> Smpte302mCoding(int bits, const std::string& extra_af = "") {
  std::string af = "asetnsamples=n=1920:p=1";
  if (!extra_af.empty()) af += "," + extra_af;
  return {"-af", af, "-c:a", "s302m", "-strict", "-2", "-sample_fmt", bits == 16 ? "s16" : "s32"};
}

// A transport stream of the lavfi `video` and `audio` sources, the video first: video_args
// after the mapping, then the audio as SMPTE 302M.
inline std::vector<std::string> VideoSmpte302mTsArgs(const std::string& video,
                                                     const std::string& audio,
                                                     const std::vector<std::string>& video_args,
                                                     int bits, const std::string& extra_af = "") {
  std::vector<std::string> args = {"-f", "lavfi", "-i",   video, "-f",   "lavfi",
                                   "-i", audio,   "-map", "0:v", "-map", "1:a"};
  args.insert(args.end(), video_args.begin(), video_args.end());
  const std::vector<std::string> coding = Smpte302mCoding(bits, extra_af);
  args.insert(args.end(), coding.begin(), coding.end());
  args.insert(args.end(), {"-f", "mpegts"});
  return args;
}

}  // namespace importtest
