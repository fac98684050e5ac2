// Movies the QuickTime import tests read, made once per build with ffmpeg, and small helpers
// to read ffprobe's answers and the boxes of a movie file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qttest {

// H.264 with B pictures, AAC and PCM sound (both enabled) and a timecode track.
std::string MultiTrackMovie();
// Small H.264 with two chapters (the video track refers to the chapter track).
std::string ChapterMovie();
// ProRes, top field first, 16:9 pixel aspect, BT.709 colour, big-endian PCM.
std::string ProResMovie(const std::string& fieldOrder);
// DV NTSC, bottom field first, little-endian PCM.
std::string DvMovie();
// MPEG-2 video with eight channels of PCM at 96 kHz ('lpcm').
std::string Mpeg2LpcmMovie();
// Uncompressed 4:2:2 video.
std::string RawMovie();
// The H.264 track of the multi-track movie cut with -ss and stream copy (an edit list).
std::string EditedMovie();
// The ProRes movie with a 'clap' box added to its video description.
std::string CleanApertureMovie();

// ffprobe's streams: one key=value map per stream.
std::vector<std::map<std::string, std::string>> ProbeStreams(const std::string& path);
// ffprobe's packets of one stream in file order: size and SHA-256 of the data.
struct Packet {
  uint32_t size = 0;
  std::string hash;
  std::string flags;
  int64_t pts = 0;
};
std::vector<Packet> ProbePackets(const std::string& path, const std::string& stream);
// Lines "a|b|c" of ffprobe's compact output for the given arguments.
std::vector<std::vector<std::string>> ProbeCsv(const std::vector<std::string>& args);
// ffmpeg's decode of one stream as raw bytes (-f fmt).
std::vector<uint8_t> Decode(const std::string& path, const std::string& map,
                            const std::vector<std::string>& outputArgs);

// Other containers: MP4 and 3GP (box reader), a raw DV stream, AIFF and MP3 (libavformat).
std::string Mp4Movie();
std::string ThreeGpMovie();
std::string RawDvStream();
std::string AiffSound();
std::string Mp3Sound();

// A box walk of our own: the bodies of every box on a path such as
// "moov/trak/mdia/minf/stbl/stsd", in file order.
std::vector<std::vector<uint8_t>> Boxes(const std::string& path, const std::string& boxPath);

// The offsets of the boxes on a path (every box above the last one first), for the first
// match; empty when there is none. Sizes are 32-bit in the files the tests make.
std::vector<size_t> FindBox(const std::vector<uint8_t>& file, const std::string& boxPath);
// Adds delta to the 32-bit size of every box of a chain.
void GrowBoxes(std::vector<uint8_t>& file, const std::vector<size_t>& chain, int64_t delta);

}  // namespace qttest
