/*
 * Makes the movies and sounds that the tests read, mostly by running ffmpeg, and reads files back
 * by separate routes: ffprobe's text output, an ffmpeg decode, and a walk over the file's boxes.
 * Some movies build on others, so changing the options of one changes its dependants: the edited
 * movie is cut from the multi-track one, and the clean aperture movie is the "tb" ProRes file with
 * a box inserted. The walk yields chains of byte offsets, outermost box first, and the same chains
 * serve both to read a box's content and to correct the sizes around a change.
 */
#include "qt_media.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "tv3test/support.h"

namespace qttest {
namespace {

const std::vector<std::string> kVideo = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25"};

// Big-endian read; four bytes must be there. The casts come before the shifts because a uint8_t
// would otherwise be promoted to signed int, and a first byte of 0x80 or more shifted by 24 would
// not fit it.
uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Empty parts in the middle are kept, so columns hold their places: "a||b" gives three parts. A
// separator at the very end adds no empty part, and an empty string gives an empty vector.
std::vector<std::string> Split(const std::string& s, char c) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, c)) out.push_back(part);
  return out;
}

// Finds the first video sample entry of the file and returns the offsets of its box and of
// every box above it.
void Walk(const std::vector<uint8_t>& d, size_t from, size_t to, std::vector<std::string> path,
          size_t depth, std::vector<size_t>& chain, std::vector<std::vector<size_t>>& found,
          const std::vector<std::string>& want) {
  // Looks at the sibling boxes between from and to, and goes down only into those whose type
  // equals want[depth]. The search does not stop at the first match, so "moov/trak" yields one
  // chain per track, in file order.
  size_t at = from;
  // A box header takes 8 bytes, so a shorter rest cannot start another box.
  while (at + 8 <= to) {
    uint64_t size = Be32(&d[at]);
    std::string type(reinterpret_cast<const char*>(&d[at + 4]), 4);
    size_t header = 8;
    // A size of 1 says that the real size follows the type as 64 bits, which makes the header 16
    // bytes long.
    if (size == 1) {
      size = uint64_t(Be32(&d[at + 8])) << 32 | Be32(&d[at + 12]);
      header = 16;
    }
    // A size of 0 means that the box runs to the end of what encloses it.
    if (size == 0) size = to - at;
    // A size below the header's would stop the walk from moving on properly, and one past the end
    // would lead outside the parent. Either ends this level, while chains already found are kept.
    if (size < header || at + size > to) return;
    if (type == want[depth] || want[depth] == "*") {
      // The chain holds the offsets of the matched boxes from the top level down to this one. It
      // is popped after the visit, so a sibling's chain has only its own parents in it.
      chain.push_back(at);
      if (depth + 1 == want.size()) {
        found.push_back(chain);
      } else {
        size_t body = at + header;
        // The content of 'stsd' starts with 4 bytes of version and flags and a 4-byte entry count;
        // the sample entries, which are boxes themselves, come after these 8 bytes.
        if (type == "stsd") body += 8;
        Walk(d, body, at + size, path, depth + 1, chain, found, want);
      }
      chain.pop_back();
    }
    at += size;
  }
}

std::vector<std::vector<size_t>> Find(const std::vector<uint8_t>& d, const std::string& boxPath) {
  std::vector<std::string> want = Split(boxPath, '/');
  std::vector<size_t> chain;
  std::vector<std::vector<size_t>> found;
  Walk(d, 0, d.size(), {}, 0, chain, found, want);
  return found;
}

// Inserts a 'clap' box at the end of the first sample entry of the "tb" ProRes movie and writes
// the result to out. Returns false if there is no sample entry or the write fails.
bool MakeClap(const std::string& out) {
  std::vector<uint8_t> d = tv3test::ReadFile(ProResMovie("tb"));
  // The ProRes file has its movie box after the media data, so no chunk offset moves.
  auto found = Find(d, "moov/trak/mdia/minf/stbl/stsd/*");
  if (found.empty()) return false;
  const std::vector<size_t>& chain = found[0];
  // The last offset of the chain is the sample entry itself. Its size field leads to its end,
  // where a further child box can be added without moving the ones before it.
  size_t entry = chain.back();
  size_t end = entry + Be32(&d[entry]);
  // clap: width 300/1, height 220/1, horizontal offset -2/1, vertical offset 1/2.
  const int32_t values[8] = {300, 1, 220, 1, -2, 1, 1, 2};
  // 8 bytes of header and eight 32-bit numbers make 40. The numbers are stored big-endian, and a
  // negative one in two's complement: -2 becomes FF FF FF FE.
  std::vector<uint8_t> box(40);
  uint32_t v = 40;
  box[0] = 0, box[1] = 0, box[2] = 0, box[3] = uint8_t(v);
  std::memcpy(&box[4], "clap", 4);
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b)
      box[size_t(8 + 4 * i + b)] = uint8_t(uint32_t(values[i]) >> (24 - 8 * b));
  d.insert(d.begin() + long(end), box.begin(), box.end());
  // The new box lies inside each box of the chain, from 'moov' down to the sample entry, so all of
  // them grow by 40. Their offsets still hold after the insertion, since each box starts before
  // the place of the new bytes.
  for (size_t at : chain) {
    uint32_t size = Be32(&d[at]) + 40;
    for (int b = 0; b < 4; ++b) d[at + size_t(b)] = uint8_t(size >> (24 - 8 * b));
  }
  return tv3test::WriteFile(out, d.data(), d.size());
}

// Two chapters that meet at 800 ms and end at 2000 ms, which is the length that ChapterMovie gives
// its video. With a TIMEBASE of 1/1000, START and END are milliseconds.
bool MakeMetadata(const std::string& path) {
  const std::string text =
      ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=800\ntitle=Opening\n"
      "[CHAPTER]\nTIMEBASE=1/1000\nSTART=800\nEND=2000\ntitle=Second part\n";
  return tv3test::WriteFile(path, text.data(), text.size());
}

}  // namespace

// Inputs 0, 1 and 2 become the H.264 video, an AAC track and a PCM track; the two tones tell the
// sound tracks apart. -timecode adds the timecode track that the video track refers to. -g 12
// keeps key frames at most 12 frames apart, and EditedMovie's cut point relies on this.
std::string MultiTrackMovie() {
  return tv3test::EnsureMedia("qt_h264_multi.mov", {"-threads",
                                                    "1",
                                                    "-f",
                                                    "lavfi",
                                                    "-i",
                                                    "testsrc=size=320x240:rate=25",
                                                    "-f",
                                                    "lavfi",
                                                    "-i",
                                                    "sine=frequency=440:sample_rate=48000",
                                                    "-f",
                                                    "lavfi",
                                                    "-i",
                                                    "sine=frequency=880:sample_rate=48000",
                                                    "-map",
                                                    "0:v",
                                                    "-map",
                                                    "1:a",
                                                    "-map",
                                                    "2:a",
                                                    "-t",
                                                    "2",
                                                    "-c:v",
                                                    "libx264",
                                                    "-preset",
                                                    "veryfast",
                                                    "-bf",
                                                    "2",
                                                    "-g",
                                                    "12",
                                                    "-pix_fmt",
                                                    "yuv420p",
                                                    "-c:a:0",
                                                    "aac",
                                                    "-ac:a:0",
                                                    "2",
                                                    "-c:a:1",
                                                    "pcm_s16le",
                                                    "-ac:a:1",
                                                    "2",
                                                    "-disposition:a:0",
                                                    "default",
                                                    "-disposition:a:1",
                                                    "default",
                                                    "-timecode",
                                                    "01:00:00:00"});
}

std::string ChapterMovie() {
  // The chapter text must be there before ffmpeg runs, as it is the second input. -map_chapters 1
  // counts inputs from 0 and so takes the chapters from it.
  std::string meta = tv3test::EnsureFile("qt_chapters.txt", MakeMetadata);
  return tv3test::EnsureMedia("qt_chapters.mov", {"-threads",
                                                  "1",
                                                  "-f",
                                                  "lavfi",
                                                  "-i",
                                                  "testsrc=size=160x120:rate=25",
                                                  "-i",
                                                  meta,
                                                  "-map",
                                                  "0:v",
                                                  "-map_chapters",
                                                  "1",
                                                  "-t",
                                                  "2",
                                                  "-c:v",
                                                  "libx264",
                                                  "-preset",
                                                  "veryfast",
                                                  "-pix_fmt",
                                                  "yuv420p"});
}

// The field order is part of the file name, so each order has a file of its own. It goes to ffmpeg
// unchanged and must be a value that -field_order knows, such as "progressive" or "tb". The three
// bt709 options put the colour data in the file that the stream test compares.
std::string ProResMovie(const std::string& fieldOrder) {
  return tv3test::EnsureMedia("qt_prores_" + fieldOrder + ".mov",
                              {"-threads",
                               "1",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc=size=320x240:rate=25",
                               "-f",
                               "lavfi",
                               "-i",
                               "sine=frequency=440:sample_rate=48000",
                               "-t",
                               "1",
                               "-c:v",
                               "prores",
                               "-pix_fmt",
                               "yuv422p10le",
                               "-field_order",
                               fieldOrder,
                               "-aspect",
                               "16:9",
                               "-color_primaries",
                               "bt709",
                               "-color_trc",
                               "bt709",
                               "-colorspace",
                               "bt709",
                               "-c:a",
                               "pcm_s16be",
                               "-ac",
                               "2"});
}

// The DV encoder takes only fixed combinations of size, rate and pixel format; 720x480 at
// 30000/1001 with yuv411p is one of them, so these values can only change together.
std::string DvMovie() {
  return tv3test::EnsureMedia("qt_dv.mov", {"-threads",     "1",
                                            "-f",           "lavfi",
                                            "-i",           "testsrc=size=720x480:rate=30000/1001",
                                            "-f",           "lavfi",
                                            "-i",           "sine=frequency=440:sample_rate=48000",
                                            "-t",           "1",
                                            "-c:v",         "dvvideo",
                                            "-pix_fmt",     "yuv411p",
                                            "-field_order", "bt",
                                            "-c:a",         "pcm_s16le",
                                            "-ac",          "2"});
}

// 96000 Hz is above 65535, the highest whole rate that the 16.16 field of a classic QuickTime
// sound description can hold. A lower rate would no longer cover that case.
std::string Mpeg2LpcmMovie() {
  return tv3test::EnsureMedia("qt_mpeg2_lpcm.mov",
                              {"-threads", "1",
                               "-f",       "lavfi",
                               "-i",       "testsrc=size=352x288:rate=25",
                               "-f",       "lavfi",
                               "-i",       "sine=frequency=440:sample_rate=96000",
                               "-t",       "1",
                               "-c:v",     "mpeg2video",
                               "-bf",      "2",
                               "-g",       "12",
                               "-c:a",     "pcm_s16le",
                               "-ac",      "8"});
}

// 0.4 s at 25 frames a second gives 10 frames. uyvy422 takes 2 bytes a pixel, so each frame is 64
// x 48 x 2 = 6144 bytes.
std::string RawMovie() {
  return tv3test::EnsureMedia(
      "qt_raw.mov", {"-threads", "1", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-t",
                     "0.4", "-c:v", "rawvideo", "-pix_fmt", "uyvy422"});
}

// Copying cannot start between key frames, so the packets begin at an earlier key frame and an
// edit list skips the lead. 0.52 s at 25 frames a second is frame 13, just past the regular key
// frame at 12; a cut right on a key frame would leave no lead to skip.
std::string EditedMovie() {
  std::string source = MultiTrackMovie();
  return tv3test::EnsureMedia("qt_edit.mov",
                              {"-ss", "0.52", "-i", source, "-map", "0:v", "-c", "copy"});
}

std::string Mp4Movie() {
  return tv3test::EnsureMedia("qt_h264.mp4", {"-threads", "1",
                                              "-f",       "lavfi",
                                              "-i",       "testsrc=size=160x120:rate=25",
                                              "-f",       "lavfi",
                                              "-i",       "sine=sample_rate=44100",
                                              "-t",       "1",
                                              "-c:v",     "libx264",
                                              "-preset",  "veryfast",
                                              "-pix_fmt", "yuv420p",
                                              "-c:a",     "aac"});
}

std::string ThreeGpMovie() {
  return tv3test::EnsureMedia(
      "qt_h264.3gp", {"-threads", "1", "-f", "lavfi", "-i", "testsrc=size=176x144:rate=15", "-t",
                      "1", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
}

// 720x576 at 25 with yuv420p is the 625-line DV combination. -f dv writes the bare stream, in
// which the sound travels inside the DV frames and there are no movie boxes.
std::string RawDvStream() {
  return tv3test::EnsureMedia("qt_raw.dv", {"-threads", "1",
                                            "-f",       "lavfi",
                                            "-i",       "testsrc=size=720x576:rate=25",
                                            "-f",       "lavfi",
                                            "-i",       "sine=sample_rate=48000",
                                            "-t",       "0.4",
                                            "-c:v",     "dvvideo",
                                            "-pix_fmt", "yuv420p",
                                            "-c:a",     "pcm_s16le",
                                            "-ac",      "2",
                                            "-f",       "dv"});
}

// 0.7 s at 44100 Hz is 30870 sample frames, or 123480 bytes of 16-bit stereo. AIFF stores its
// samples big-endian, hence pcm_s16be.
std::string AiffSound() {
  return tv3test::EnsureMedia(
      "qt_sound.aiff", {"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100", "-t", "0.7",
                        "-ac", "2", "-c:a", "pcm_s16be"});
}

std::string Mp3Sound() {
  return tv3test::EnsureMedia(
      "qt_sound.mp3", {"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100", "-t", "0.7",
                       "-ac", "2", "-c:a", "libmp3lame"});
}

std::string CleanApertureMovie() {
  return tv3test::EnsureFile("qt_clap.mov", MakeClap);
}

// Gives one map per stream, placed at ffprobe's stream index, from field name to value as text. A
// field that ffprobe does not print is missing from the map.
std::vector<std::map<std::string, std::string>> ProbeStreams(const std::string& path) {
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-show_streams", "-of", "flat", path}, &out);
  std::vector<std::map<std::string, std::string>> streams;
  for (const std::string& line : Split(out, '\n')) {
    // streams.stream.0.codec_type="video"
    if (line.rfind("streams.stream.", 0) != 0) continue;
    // 15 is the length of "streams.stream.". From 0.codec_type="video" the first dot ends the
    // index 0, and the text between it and the first '=' is the key. Keys with further dots and
    // values with further '=' signs therefore stay whole.
    std::string rest = line.substr(15);
    size_t dot = rest.find('.');
    size_t eq = rest.find('=');
    if (dot == std::string::npos || eq == std::string::npos) continue;
    size_t index = std::stoul(rest.substr(0, dot));
    if (streams.size() <= index) streams.resize(index + 1);
    std::string value = rest.substr(eq + 1);
    // Text values come in quotes and numbers without; removing the outer pair lets tests compare
    // both as plain strings.
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    streams[index][rest.substr(dot + 1, eq - dot - 1)] = value;
  }
  return streams;
}

std::vector<std::vector<std::string>> ProbeCsv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  // p=0 leaves out the section names and nk=1 the field names, so a line holds only values with
  // '|' between them. Callers have to know the columns by their position.
  argv.insert(argv.end(), {"-of", "compact=p=0:nk=1"});
  std::string out;
  tv3test::Run(argv, &out);
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : Split(out, '\n'))
    if (!line.empty()) rows.push_back(Split(line, '|'));
  return rows;
}

// Lists the packets of one stream in the order in which ffprobe prints them. A packet without a
// time stamp ("N/A") gets pts -1; other times are in the stream's time base.
std::vector<Packet> ProbePackets(const std::string& path, const std::string& stream) {
  std::vector<Packet> out;
  for (auto& row : ProbeCsv({"-select_streams", stream, "-show_packets", "-show_data_hash",
                             "SHA256", "-show_entries", "packet=pts,size,flags,data_hash", path})) {
    if (row.size() < 4) continue;
    Packet p;
    p.pts = row[0] == "N/A" ? -1 : std::stoll(row[0]);
    p.size = uint32_t(std::stoul(row[1]));
    p.flags = row[2];
    // The hash comes as "SHA256:" and the digits, and only the digits are kept. Without a colon,
    // find gives npos, which plus 1 wraps to 0, so the whole text is taken.
    p.hash = row[3].substr(row[3].find(':') + 1);
    out.push_back(p);
  }
  return out;
}

std::vector<uint8_t> Decode(const std::string& path, const std::string& map,
                            const std::vector<std::string>& outputArgs) {
  tv3test::TempDir dir;
  std::string out = dir.File("decoded.raw");
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-threads", "1",
                                   "-i",     path, "-map",  map};
  // ffmpeg applies options to the file named after them, so outputArgs must stand between the
  // input and the output path. They have to settle the output format, as the name "decoded.raw" is
  // the same for each call.
  argv.insert(argv.end(), outputArgs.begin(), outputArgs.end());
  argv.push_back(out);
  // A failed run is recorded and the function goes on; an ASSERT cannot be used here because the
  // function returns a value.
  EXPECT_EQ(tv3test::Run(argv), 0);
  return tv3test::ReadFile(out);
}

// Gives the chain of the first match only: back() is the offset of the box, and the offsets before
// it are its parents. Empty if nothing matches.
std::vector<size_t> FindBox(const std::vector<uint8_t>& file, const std::string& boxPath) {
  auto found = Find(file, boxPath);
  return found.empty() ? std::vector<size_t>() : found[0];
}

// Corrects the sizes after bytes were added to or, with a negative delta, taken from the innermost
// box: 1000 with -40 becomes 960. The offsets must still be valid in d, and each box must have a
// plain 32-bit size. Chunk offsets are not touched, so the media data must not have moved.
void GrowBoxes(std::vector<uint8_t>& d, const std::vector<size_t>& chain, int64_t delta) {
  for (size_t at : chain) {
    uint32_t size = uint32_t(int64_t(Be32(&d[at])) + delta);
    for (int b = 0; b < 4; ++b) d[at + size_t(b)] = uint8_t(size >> (24 - 8 * b));
  }
}

std::vector<std::vector<uint8_t>> Boxes(const std::string& path, const std::string& boxPath) {
  std::vector<uint8_t> d = tv3test::ReadFile(path);
  std::vector<std::vector<uint8_t>> out;
  for (auto& chain : Find(d, boxPath)) {
    size_t at = chain.back();
    uint32_t size = Be32(&d[at]);
    // Only the content is copied, without the 8 bytes of size and type. For an 'elst' box, byte 0
    // is thus its version, the entry count is at 4 and the entries start at 8.
    out.emplace_back(d.begin() + long(at) + 8, d.begin() + long(at) + long(size));
  }
  return out;
}

}  // namespace qttest
