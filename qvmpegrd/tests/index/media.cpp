/*
 * Makes the sample streams for the index tests by handing ffmpeg argument lists to
 * tv3test::EnsureMedia, and reads back what ffprobe reports about a file. All makers except the
 * one for the bare video stream build their arguments with Source, which puts a test picture and a
 * sine tone in front of the codec options. The two packet probes share ProbeRows, which turns
 * ffprobe's text into maps, and then convert the rows they can use into ProbedPacket values.
 * Nothing is shared between calls except constant options, so the functions need no particular
 * order.
 */
#include "media.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tv3test/support.h"

namespace qvmpegrd_test {

namespace {
// Splits extra_video on white space, so "-g 12" becomes the two arguments "-g" and "12". There is
// no quoting, so an option value containing a space cannot be passed this way. The words land
// after both inputs, which makes them output options for ffmpeg.
std::vector<std::string> Source(const std::string& extra_video) {
  std::vector<std::string> a = {
      "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=20",
      "-f", "lavfi", "-i", "sine=frequency=440:duration=20:sample_rate=48000"};
  std::istringstream in(extra_video);
  for (std::string w; in >> w;) a.push_back(w);
  return a;
}
const char kMpeg2[] = "-c:v mpeg2video -g 12 -bf 2 -b:v 800k -c:a mp2 -b:a 128k";
}  // namespace

std::string ProgramStream() {
  return tv3test::EnsureMedia("idx_ps.mpg", Source(std::string(kMpeg2) + " -f vob"));
}
std::string TransportStream() {
  return tv3test::EnsureMedia("idx_ts.ts", Source(std::string(kMpeg2) + " -f mpegts"));
}
std::string ProgramStreamAc3() {
  return tv3test::EnsureMedia(
      "idx_ps_ac3.mpg", Source("-c:v mpeg2video -g 15 -bf 2 -b:v 800k -c:a ac3 -b:a 192k -f vob"));
}
std::string TransportStreamAc3() {
  return tv3test::EnsureMedia(
      "idx_ts_ac3.ts",
      Source("-c:v mpeg2video -g 15 -bf 2 -b:v 800k -c:a ac3 -b:a 192k -f mpegts"));
}
std::string ProgramStreamLpcm() {
  return tv3test::EnsureMedia("idx_ps_lpcm.mpg",
                              Source("-c:v mpeg2video -g 12 -bf 2 -b:v 800k -c:a pcm_dvd -f vob"));
}
std::string Mpeg1SystemStream() {
  return tv3test::EnsureMedia(
      "idx_mpeg1.mpg", Source("-c:v mpeg1video -g 12 -bf 2 -b:v 800k -c:a mp2 -b:a 128k -f mpeg"));
}
// Spells out its own arguments because a raw video stream has no place for the sine input that
// Source adds.
std::string VideoElementary() {
  return tv3test::EnsureMedia(
      "idx_es.m2v", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=20", "-c:v",
                     "mpeg2video", "-g", "12", "-bf", "2", "-b:v", "800k", "-f", "mpeg2video"});
}
// The 800k video and 128k audio need far less than the requested rate, so the muxer fills the rest
// with null packets.
std::string ConstantRateTransportStream() {
  return tv3test::EnsureMedia("idx_cbr.ts",
                              Source(std::string(kMpeg2) + " -muxrate 3000000 -f mpegts"));
}
std::string H264TransportStream() {
  return tv3test::EnsureMedia(
      "idx_h264.ts",
      Source("-c:v libx264 -preset ultrafast -g 25 -bf 2 -b:v 600k -c:a mp2 -f mpegts"));
}
// An infinite keyint together with scenecut=0 keeps the encoder from inserting another IDR picture
// after the first.
std::string H264OneIdrTransportStream() {
  return tv3test::EnsureMedia(
      "idx_h264_one_idr.ts",
      Source("-c:v libx264 -preset ultrafast -x264opts "
             "keyint=infinite:scenecut=0 -bf 0 -b:v 600k -c:a mp2 -f mpegts"));
}

namespace {

// ffprobe's compact rows of one stream's entries, each as its key=value fields; fields that are
// "N/A" are left out.
std::vector<std::map<std::string, std::string>> ProbeRows(const std::string& path,
                                                          const char* stream, const char* entries) {
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", entries,
                "-of", "compact=p=0", path},
               &out);
  std::vector<std::map<std::string, std::string>> rows;
  std::istringstream in(out);
  // With p=0 a line has no section name in front, so "pts=3600|pos=N/A" becomes a row holding just
  // pts = 3600. Empty output gives no rows.
  for (std::string line; std::getline(in, line);) {
    std::map<std::string, std::string>& row = rows.emplace_back();
    std::istringstream fields(line);
    for (std::string kv; std::getline(fields, kv, '|');) {
      const auto eq = kv.find('=');
      if (eq == std::string::npos || kv.substr(eq + 1) == "N/A") continue;
      row[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  return rows;
}

}  // namespace

std::vector<ProbedPacket> ProbeVideoPackets(const std::string& path) {
  // Decoded frames: ffprobe's best-effort time stamp also covers pictures whose packet carries
  // an earlier picture's PTS.
  std::vector<ProbedPacket> packets;
  for (const auto& row : ProbeRows(path, "v:0", "frame=key_frame,best_effort_timestamp,pkt_pos")) {
    const auto pts = row.find("best_effort_timestamp");
    // A frame without a time stamp is dropped, while a missing key flag or position just leaves
    // the ProbedPacket default, false or -1.
    if (pts == row.end()) continue;
    ProbedPacket p;
    p.pts = std::atoll(pts->second.c_str());
    if (auto key = row.find("key_frame"); key != row.end()) p.key = key->second == "1";
    if (auto pos = row.find("pkt_pos"); pos != row.end()) p.pos = std::atoll(pos->second.c_str());
    packets.push_back(p);
  }
  return packets;
}

std::vector<ProbedPacket> ProbeAudioPackets(const std::string& path) {
  std::vector<ProbedPacket> packets;
  for (const auto& row : ProbeRows(path, "a:0", "packet=pts,pos")) {
    const auto pts = row.find("pts"), pos = row.find("pos");
    if (pts == row.end() || pos == row.end()) continue;
    ProbedPacket p;
    p.pts = std::atoll(pts->second.c_str());
    p.pos = std::atoll(pos->second.c_str());
    packets.push_back(p);
  }
  return packets;
}

// The csv writer with p=0 prints the bare number; text that is not a number, such as "N/A", comes
// back as 0.
int64_t ProbeBitRate(const std::string& path) {
  std::string out;
  tv3test::Run(
      {"ffprobe", "-v", "error", "-show_entries", "format=bit_rate", "-of", "csv=p=0", path}, &out);
  return std::atoll(out.c_str());
}

}  // namespace qvmpegrd_test
