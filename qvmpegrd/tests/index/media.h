// Small ffmpeg-made streams for the indexer tests, and ffprobe's view of their video packets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvmpegrd_test {

// 20 s of 320x240 25 fps MPEG-2 video with open GOPs (two B pictures) and MPEG audio.
std::string ProgramStream();
std::string TransportStream();
// The same with AC-3 audio (private stream 1, sub-stream 0x80; PMT type 0x81), GOPs of 15.
std::string ProgramStreamAc3();
std::string TransportStreamAc3();
// DVD LPCM audio (private stream 1, sub-stream 0xA0).
std::string ProgramStreamLpcm();
// MPEG-1 video and audio in an MPEG-1 system stream.
std::string Mpeg1SystemStream();
// The same video alone, as an elementary stream.
std::string VideoElementary();
// A transport stream at a constant 3 Mbit/s multiplex rate.
std::string ConstantRateTransportStream();
// H.264 in a transport stream.
std::string H264TransportStream();
// H.264 with one IDR picture, at the start, and MPEG audio.
std::string H264OneIdrTransportStream();

struct ProbedPacket {
  int64_t pts = 0;   // 90 kHz
  int64_t pos = -1;  // -1: ffprobe does not know it
  bool key = false;
};
// Video packets of the first video stream, in file order.
std::vector<ProbedPacket> ProbeVideoPackets(const std::string& path);
// Packets of the first audio stream with PTS and position known, in file order.
std::vector<ProbedPacket> ProbeAudioPackets(const std::string& path);
// ffprobe's format bit rate.
int64_t ProbeBitRate(const std::string& path);

}  // namespace qvmpegrd_test
