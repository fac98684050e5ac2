// Program-stream multiplexer: the records it hands the codec, and real multiplexes of
// ffmpeg-made elementary streams checked by pack layout, by ffprobe and by ffmpeg's demux and
// decode of the result.
#include "qvmpeg/mpeg_ps_muxer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

#include "qverror/exceptions.h"
#include "qvmpeg/ac3.h"
#include "qvmpeg/mpeg_audio.h"
#include "qvmpeg/mpeg_video.h"
#include "qvstream/graph_manager.h"
#include "tv3test/stream_doubles.h"
#include "tv3test/support.h"

namespace {

using qvmpeg::MpegPSMuxer;

// Muxer settings with public fields, so a test changes only the value it is about. The defaults
// are the DVD case: format 2 and packs of 2048 bytes, the size that ExpectWholePacks and
// ReplayTiming also assume.
class Param : public qvmpeg::MpegPSParam {
 public:
  int format = 2;
  bool o1 = true, o2 = true, o3 = false, o4 = false;
  int32_t pack = 2048;
  int GetStreamFormat() const override { return format; }
  bool GetOption1() const override { return o1; }
  bool GetOption2() const override { return o2; }
  bool GetOption3() const override { return o3; }
  bool GetOption4() const override { return o4; }
  bool GetOption5() const override { return false; }
  bool GetOption6() const override { return false; }
  bool GetOption7() const override { return true; }
  int32_t GetPackSize() const override { return pack; }
};

// Checks the numbering that FillParam translates: stream formats 2, 0 and 1 become codes 0, 1 and
// 2 in the record.
TEST(MpegPSMuxerRecord, DvdSettingsAndFormatCodes) {
  struct Case {
    int format;
    bool option1;
    uint32_t code;
  } cases[] = {{2, true, 0}, {0, true, 1}, {1, false, 2}};
  for (const Case& c : cases) {
    Param p;
    p.format = c.format;
    p.o1 = c.option1;
    qvmpeg::XqempegMuxExtension ext;
    qvmpeg::XqempegMuxStream streams[2];
    qvmpeg::XqempegMuxParam r;
    MpegPSMuxer::FillParam(p, &ext, streams, 2, r);
    EXPECT_EQ(r.format, c.code) << c.format;
    EXPECT_EQ(r.pack_size, 2048u);
    EXPECT_EQ(r.constant20, 1u);
    EXPECT_EQ(r.option2, 1u);
    EXPECT_EQ(r.option3, 0);
    EXPECT_EQ(r.option4, 0);
    EXPECT_EQ(r.constant30, 1);
    EXPECT_EQ(r.constant31, 1);
    EXPECT_EQ(r.stream_count, 2u);
    // This compares addresses: the record points at the caller's array and holds no copy, so the
    // array must live as long as the record is used. The same goes for the extension below.
    EXPECT_EQ(r.streams, streams);
    // Option 1 decides whether the extension is filled and linked at all; with it off the pointer
    // stays null even though an extension was passed in.
    if (c.option1) {
      ASSERT_EQ(r.extension, &ext);
      EXPECT_EQ(std::vector<int32_t>(ext.words, ext.words + 5),
                (std::vector<int32_t>{100, 0, 0, 0, 1}));
    } else {
      EXPECT_EQ(r.extension, nullptr);
    }
  }
}

TEST(MpegPSMuxerRecord, NoInputsAndInvalidFormat) {
  Param p;
  qvmpeg::XqempegMuxParam r;
  // Option 1 is on by default here while the extension pointer is null, so this call also covers a
  // caller that has no extension to fill.
  MpegPSMuxer::FillParam(p, nullptr, nullptr, 0, r);
  EXPECT_EQ(r.stream_count, 0u);
  EXPECT_EQ(r.streams, nullptr);
  // The accepted formats are 0 to 2, so these are the nearest values outside the range on either
  // side.
  for (int bad : {3, -1}) {
    p.format = bad;
    try {
      MpegPSMuxer::FillParam(p, nullptr, nullptr, 0, r);
      FAIL() << "format " << bad << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(),
                   "[MpegPSMuxer::InitParam] MpegPSParam::GetStreamFormat() returns invalid "
                   "stream format.");
    }
  }
}

// The byte packs three fields: sample size in the top two bits (16, 20, 24 bits give 0, 1, 2),
// rate in bits 4 and 5 (96000 gives 1), and channels minus one in the low three. For 96000, 24, 6
// that is 0x80 + 0x10 + 5 = 0x95. A rate of 44100 gets the same rate bits as 48000.
TEST(MpegPSMuxerRecord, LpcmFormatByte) {
  struct Case {
    int rate, bits, channels;
    uint8_t expected;
  } cases[] = {{48000, 16, 2, 0x01},
               {96000, 24, 6, 0x95},
               {48000, 20, 1, 0x40},
               {44100, 16, 8, 0x07},
               {96000, 16, 2, 0x11}};
  for (const Case& c : cases)
    EXPECT_EQ(MpegPSMuxer::LpcmFormat(c.rate, c.bits, c.channels), c.expected)
        << c.rate << " " << c.bits << " " << c.channels;
}

// A unit with no data behind it: only the four fields vary, and the other getters return fixed
// values. An offset of -1 stands for a header that is absent, while 0 is a valid position.
class FakeVideoUnit : public qvmpeg::MpegVideoUnit {
 public:
  int type = 1, gop = -1;
  bool end = true, seq_end = false;
  uint8_t* GetBuffer() const override { return nullptr; }
  uint32_t GetSize() const override { return 0; }
  int GetTimeFlags() const override { return 0; }
  int64_t GetPTS() const override { return 0; }
  int64_t GetDTS() const override { return 0; }
  int64_t GetPTT() const override { return 0; }
  bool IsFrameStart() const override { return true; }
  bool IsFrameEnd() const override { return end; }
  bool HasSequenceEndCode() const override { return seq_end; }
  int GetSequenceHeaderOffset() const override { return -1; }
  int GetSequenceExtensionOffset() const override { return -1; }
  int GetGopHeaderOffset() const override { return gop; }
  int GetPictureHeaderOffset() const override { return 0; }
  int GetPictureCodingExtensionOffset() const override { return -1; }
  int GetPictureCodingType() const override { return type; }
  int GetDisplayFieldCount() const override { return 2; }
  int GetPictureStructure() const override { return 3; }
};

TEST(MpegPSMuxerRecord, VideoFlagByte) {
  struct Case {
    int type, gop;
    bool end, seq_end;
    uint8_t expected;
  } cases[] = {{3, -1, true, false, 0x21},   // B frame, no GOP
               {1, 0, true, false, 0x63},    // I frame after a GOP header
               {2, -1, false, false, 0x41},  // first field of a P frame
               {3, -1, true, true, 0x29}};
  for (const Case& c : cases) {
    FakeVideoUnit u;
    u.type = c.type, u.gop = c.gop, u.end = c.end, u.seq_end = c.seq_end;
    EXPECT_EQ(MpegPSMuxer::VideoFlags(u), c.expected) << c.type;
  }
}

// The codec library is needed as soon as the muxer is created, so a bad path shows here and not
// first at activation.
TEST(MpegPSMuxer, MissingCodecFailsCreation) {
  EXPECT_THROW(MpegPSMuxer::CreateInstance(new Param, "/nonexistent/xqempeg3.dll"),
               qverror::ModuleNotAvailableException);
}

// ---------------------------------------------------------------------------------------
// Real multiplexes.

std::string VideoMedia(const std::string& name, double seconds) {
  return tv3test::EnsureMedia(
      name, {"-f",       "lavfi",
             "-i",       "testsrc=size=720x480:rate=30000/1001:d=" + std::to_string(seconds),
             "-c:v",     "mpeg2video",
             "-pix_fmt", "yuv420p",
             "-b:v",     "5M",
             "-maxrate", "8M",
             "-bufsize", "1835k",
             "-g",       "15",
             "-bf",      "2",
             "-f",       "mpeg2video"});
}
std::string AudioMedia(const std::string& name, const std::string& codec, const std::string& rate,
                       double seconds, const std::string& format) {
  return tv3test::EnsureMedia(
      name, {"-f", "lavfi", "-i",
             "sine=frequency=1000:sample_rate=48000:duration=" + std::to_string(seconds), "-ac",
             "2", "-c:a", codec, "-b:a", rate, "-f", format});
}
// Left and right get different tones and levels, so swapped channels would change the bytes.
// Big-endian 16-bit samples are already in DVD order, which lets the file feed LpcmSource without
// conversion.
std::string RawPcmMedia(const std::string& name, double seconds) {
  return tv3test::EnsureMedia(name, {"-f", "lavfi", "-i",
                                     "aevalsrc=0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t):s=48000:d=" +
                                         std::to_string(seconds),
                                     "-f", "s16be", "-c:a", "pcm_s16be"});
}

// DVD LPCM units cut from bytes already in the DVD sample order, 20 ms each, stamped by
// sample count.
class LpcmInfo : public qvmpeg::VobPcmInfo {
 public:
  LpcmInfo(int rate, int channels, int bits) : rate_(rate), channels_(channels), bits_(bits) {}
  int GetStreamType() const override { return qvmpeg::kStreamDvdLpcm; }
  // Uncompressed audio has a fixed rate: 48000 * 2 * 16 gives 1536000 bits per second.
  int GetBitRate() const override { return rate_ * channels_ * bits_; }
  int GetBufferSize() const override { return 0; }
  int GetSampleRate() const override { return rate_; }
  int GetChannels() const override { return channels_; }
  int GetBitsPerSample() const override { return bits_; }

 private:
  int rate_, channels_, bits_;
};
class LpcmUnit : public qvmpeg::VobPcmUnit {
 public:
  LpcmUnit(std::vector<uint8_t> b, int64_t t, qvmpeg::VobPcmInfoPtr info)
      : bytes_(std::move(b)), time_(t), info_(std::move(info)) {}
  // The interface hands out a writable pointer from a const method, hence the cast. The bytes
  // belong to the unit, so the pointer is good only while the unit is alive.
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }
  // Audio is not reordered, so both times are announced and both return the same value.
  int GetTimeFlags() const override { return qvmpeg::kTimePTS | qvmpeg::kTimeDTS; }
  int64_t GetPTS() const override { return time_; }
  int64_t GetDTS() const override { return time_; }
  int64_t GetPTT() const override { return 0; }
  qvmpeg::VobPcmInfoPtr GetInfo() const override { return info_; }

 private:
  std::vector<uint8_t> bytes_;
  int64_t time_;
  qvmpeg::VobPcmInfoPtr info_;
};
// Cuts its byte buffer into units on demand. The position is the only state that moves: Activate
// rewinds it and NextUnit advances it, so activating again replays the same units.
class LpcmSource : public qvmpeg::VobPcmSource {
 public:
  LpcmSource(std::vector<uint8_t> bytes, int rate = 48000, int channels = 2, int bits = 16)
      : bytes_(std::move(bytes)), info_(new LpcmInfo(rate, channels, bits)) {
    // Bytes for one sample of every channel: 2 channels of 16 bits give 4, and 2 channels of 24
    // bits give 6.
    frame_bytes_ = static_cast<size_t>(channels) * bits / 8;
    // A fiftieth of a second: 960 samples at 48000 Hz, 1920 at 96000 Hz. The count is even at both
    // rates, so a unit never splits the sample pairs of the 24-bit layout.
    unit_samples_ = static_cast<size_t>(rate) / 50;
  }
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override { pos_ = 0; }
  void Inactivate() override {}
  void GetInfo(qvmpeg::MpegElmInfoPtr& info) override { info = info_; }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    // The pointer was reset above, so returning here hands back null, which marks the end of the
    // stream.
    if (pos_ >= bytes_.size()) return;
    // The last unit takes whatever is left and may be shorter than 20 ms.
    const size_t n = std::min(unit_samples_ * frame_bytes_, bytes_.size() - pos_);
    // Time in 27 MHz ticks, worked out from the byte position so that rounding cannot add up over
    // units. The second unit of 48 kHz 16-bit stereo starts at byte 3840, sample 960, and gets 960
    // * 27000000 / 48000 = 540000 ticks.
    out = new LpcmUnit(
        std::vector<uint8_t>(bytes_.begin() + pos_, bytes_.begin() + pos_ + n),
        static_cast<int64_t>(pos_ / frame_bytes_) * 27000000 / info_->GetSampleRate(), info_);
    pos_ += n;
  }

 private:
  std::vector<uint8_t> bytes_;
  qvmpeg::VobPcmInfoPtr info_;
  size_t frame_bytes_ = 4, unit_samples_ = 960;
  size_t pos_ = 0;
};

// Samples (24-bit values) in the DVD order: 16-bit samples big-endian; 24-bit samples in pairs,
// the upper 16 bits of both samples of every channel first, then their low bytes.
std::vector<uint8_t> DvdOrder(const std::vector<int32_t>& samples, int channels, int bits) {
  std::vector<uint8_t> out;
  if (bits == 16) {
    for (int32_t v : samples) out.push_back(uint8_t(v >> 16)), out.push_back(uint8_t(v >> 8));
    return out;
  }
  const size_t pair = size_t(channels) * 2;
  // Only complete groups of two samples per channel are written; an odd sample at the end would be
  // left out.
  for (size_t g = 0; g + pair <= samples.size(); g += pair) {
    for (size_t i = 0; i < pair; ++i)
      out.push_back(uint8_t(samples[g + i] >> 16)), out.push_back(uint8_t(samples[g + i] >> 8));
    for (size_t i = 0; i < pair; ++i) out.push_back(uint8_t(samples[g + i]));
  }
  return out;
}

// Sets up one multiplex. A test adds its streams first and then calls Run, which registers the
// muxer, activates the graph and pulls the output until it ends.
struct Graph {
  qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
  qvmpeg::MpegPSMuxerPtr muxer;

  explicit Graph(qvmpeg::MpegPSParamPtr param = new Param) {
    muxer = MpegPSMuxer::CreateInstance(param, TV3_XQEMPEG_PATH);
  }
  // File bytes through a parser and its timer into the muxer as one stream.
  template <class Parser, class Timer>
  void AddParsed(const std::string& path, size_t chunk, const qvmpeg::MpegPSMuxer::StreamSpec& id) {
    auto bytes = new tv3test::BytesSource(tv3test::ReadFile(path), chunk);
    auto parser = Parser::CreateInstance();
    auto timer = Timer::CreateInstance();
    // The data path is bytes, parser, timer, muxer. Each element is connected to the one before
    // it, and the muxer pulls from the timer, the last in the chain.
    parser->Connect(bytes);
    timer->Connect(parser);
    // All three elements go into the graph, since connecting them does not by itself show the
    // graph that they are there.
    for (qvstream::ElementPtr e :
         {qvstream::ElementPtr(bytes), qvstream::ElementPtr(parser), qvstream::ElementPtr(timer)})
      graph->Register(e);
    muxer->AddStream(id, timer);
  }
  void AddVideo(const std::string& path) {
    AddParsed<qvmpeg::MpegVideoParser, qvmpeg::MpegVideoTimer>(path, 65536, {0, 0xE0, 0});
  }
  void AddMpegAudio(const std::string& path) {
    AddParsed<qvmpeg::MpegAudioParser, qvmpeg::MpegAudioTimer>(path, 4096, {0, 0xC0, 0});
  }
  void AddAc3(const std::string& path) {
    // Private stream 1 (0xBD) is shared by several kinds of audio, so the third value tells them
    // apart: 0x80 for AC-3 here and 0xA0 for LPCM below. Video and MPEG audio have stream ids of
    // their own and pass 0.
    AddParsed<qvmpeg::Ac3Parser, qvmpeg::Ac3Timer>(path, 4096, {0, 0xBD, 0x80});
  }
  void AddLpcm(const std::string& raw_path) { AddLpcmBytes(tv3test::ReadFile(raw_path)); }
  void AddLpcmBytes(std::vector<uint8_t> bytes, int rate = 48000, int channels = 2, int bits = 16) {
    auto source = new LpcmSource(std::move(bytes), rate, channels, bits);
    graph->Register(source);
    muxer->AddStream({0, 0xBD, 0xA0}, source);
  }
  // Multiplexes everything into path; returns the number of units.
  int Run(const std::string& path) {
    graph->Register(muxer);
    graph->Activate();
    std::vector<uint8_t> all;
    int units = 0;
    // Pulling the muxer drives the whole chain; a null unit ends the loop. The bytes are copied
    // out at once, because the unit is released at the end of each pass.
    while (auto u = muxer->NextTypedUnit()) {
      all.insert(all.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
      ++units;
    }
    graph->Inactivate();
    EXPECT_TRUE(tv3test::WriteFile(path, all.data(), all.size()));
    return units;
  }
};

// Every pack boundary starts with a pack header; the size is a whole number of packs.
void ExpectWholePacks(const std::string& path) {
  const std::vector<uint8_t> b = tv3test::ReadFile(path);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.size() % 2048, 0u);
  for (size_t i = 0; i + 4 <= b.size(); i += 2048)
    ASSERT_TRUE(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xBA) << "pack at " << i;
}

// Runs ffprobe with only errors logged and returns what it prints. A non-zero exit is recorded as
// a failure, but the output so far is still returned.
std::string Probe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  EXPECT_EQ(tv3test::Run(argv, &out), 0);
  return out;
}

// One "0x1e0,mpeg2video" line per stream, in ffprobe's stream order.
std::vector<std::string> ProbeField(const std::string& path, const std::string& field) {
  std::istringstream in(Probe({"-show_entries", "stream=" + field, "-of", "csv=p=0", path}));
  std::vector<std::string> v;
  // Trailing commas and carriage returns are stripped and blank lines skipped, so that the index
  // in the result is the index of the stream.
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == ',' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) v.push_back(line);
  }
  return v;
}
// The two fields are asked for separately and joined by index. If a codec name is missing the text
// after the comma stays empty, so the comparison shows the gap instead of reading past the end.
std::string StreamIds(const std::string& path) {
  const std::vector<std::string> ids = ProbeField(path, "id");
  const std::vector<std::string> codecs = ProbeField(path, "codec_name");
  std::string s;
  for (size_t i = 0; i < ids.size(); ++i)
    s += ids[i] + "," + (i < codecs.size() ? codecs[i] : "") + "\n";
  return s;
}

// Seconds from the first packet's start to the last packet's end of one stream kind.
double StreamSpan(const std::string& path, const std::string& select) {
  const std::string out = Probe({"-select_streams", select, "-show_entries",
                                 "packet=pts_time,duration_time", "-of", "csv=p=0", path});
  std::istringstream in(out);
  std::string line;
  // Minimum and maximum are tracked because video packets come in decode order, where times go
  // back and forth at B frames. With no usable packet the result is -2e30, which cannot pass for a
  // short stream.
  double first = 1e30, last = -1e30;
  while (std::getline(in, line)) {
    double pts = 0, dur = 0;
    // A line without a leading number, such as N/A, is skipped. A line with a time but no duration
    // still counts, with a duration of 0.
    if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &dur) < 1) continue;
    first = std::min(first, pts);
    last = std::max(last, pts + dur);
  }
  return last - first;
}

// ffmpeg's demux of one stream, as bytes.
std::vector<uint8_t> Demux(const std::string& path, const std::string& map,
                           const std::string& format, const std::string& out) {
  std::string err;
  EXPECT_EQ(tv3test::Run({"ffmpeg", "-y", "-v", "error", "-i", path, "-map", map, "-c", "copy",
                          "-f", format, out},
                         nullptr, &err),
            0)
      << err;
  return tv3test::ReadFile(out);
}

// The exit code is not enough, since ffmpeg can report damaged data, carry on and still exit with
// 0. At this log level any text at all on the error output is a complaint.
void ExpectSilentDecode(const std::string& path) {
  std::string err;
  EXPECT_EQ(tv3test::Run({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}, nullptr, &err),
            0);
  EXPECT_EQ(err, "");
}

TEST(MpegPSMuxer, VideoAndMpegAudio) {
  const std::string m2v = VideoMedia("mux_video_3s.m2v", 3);
  const std::string mp2 = AudioMedia("mux_audio_3s.mp2", "mp2", "224k", 3, "mp2");
  tv3test::TempDir dir;
  const std::string out = dir.path() + "/out.mpg";
  Graph g;
  g.AddVideo(m2v);
  g.AddMpegAudio(mp2);
  EXPECT_GT(g.Run(out), 1);
  ExpectWholePacks(out);
  EXPECT_EQ(StreamIds(out), "0x1e0,mpeg2video\n0x1c0,mp2\n");
  // The allowed difference is one video frame, 1001 / 30000 or about 33 ms, because the two
  // streams end on frame boundaries of different lengths.
  EXPECT_NEAR(StreamSpan(out, "v"), StreamSpan(out, "a"), 1001.0 / 30000);
  // Three seconds hold 90 frames at 30000/1001 per second, which last 3.003 s, so an exact
  // comparison with 3 would fail.
  EXPECT_NEAR(StreamSpan(out, "v"), 3.0, 0.05);
  // Both streams start at time 0 of their inputs, so they start together in the multiplex.
  const std::vector<std::string> starts = ProbeField(out, "start_time");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NEAR(std::stod(starts[0]), std::stod(starts[1]), 0.001);
  ExpectSilentDecode(out);
  // Not a byte of either stream is lost, added or reordered.
  EXPECT_EQ(Demux(out, "0:v", "mpeg2video", dir.path() + "/v.m2v"), tv3test::ReadFile(m2v));
  EXPECT_EQ(Demux(out, "0:a", "mp2", dir.path() + "/a.mp2"), tv3test::ReadFile(mp2));
}

TEST(MpegPSMuxer, VideoAndLpcm) {
  const std::string m2v = VideoMedia("mux_video_3s.m2v", 3);
  const std::string raw = RawPcmMedia("mux_pcm_3s.s16be", 3);
  tv3test::TempDir dir;
  const std::string out = dir.path() + "/out.mpg";
  Graph g;
  g.AddVideo(m2v);
  g.AddLpcm(raw);
  g.Run(out);
  ExpectWholePacks(out);
  // For private stream 1 ffprobe shows the substream id, so 0xa0 appears here and not 0x1bd.
  EXPECT_EQ(StreamIds(out), "0x1e0,mpeg2video\n0xa0,pcm_dvd\n");
  EXPECT_NEAR(StreamSpan(out, "v"), StreamSpan(out, "a"), 1001.0 / 30000);
  ExpectSilentDecode(out);
  // The samples come back exactly as they went in.
  std::string err;
  const std::string pcm = dir.path() + "/a.raw";
  ASSERT_EQ(tv3test::Run({"ffmpeg", "-y", "-v", "error", "-i", out, "-map", "0:a", "-f", "s16be",
                          "-c:a", "pcm_s16be", pcm},
                         nullptr, &err),
            0)
      << err;
  EXPECT_EQ(tv3test::ReadFile(pcm), tv3test::ReadFile(raw));
}

// Packets of every LPCM layout hold whole sample groups, so ffmpeg's decode gives back every
// sample.
TEST(MpegPSMuxer, LpcmLayouts) {
  struct Case {
    int rate, channels, bits;
  } cases[] = {{96000, 2, 24}, {48000, 6, 16}, {48000, 1, 16}};
  const std::string m2v = VideoMedia("mux_video_1s.m2v", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.channels) + " " +
                 std::to_string(c.bits));
    const int frames = c.rate;  // one second
    std::vector<int32_t> samples;
    for (int i = 0; i < frames; ++i)
      for (int ch = 0; ch < c.channels; ++ch) {
        // Each channel has its own tone, 300 Hz for the first, 400 Hz for the second and so on, so
        // samples that land in the wrong channel are counted as wrong.
        const double v = 0.3 * std::sin(2 * M_PI * (300 + 100 * ch) * i / c.rate);
        int32_t s = static_cast<int32_t>(std::lround(v * 8388607));
        // A 16-bit layout cannot carry the low byte, so it is cleared here (0x123456 becomes
        // 0x123400); otherwise the comparison after decoding would fail on correct output.
        if (c.bits == 16) s &= ~0xFF;
        samples.push_back(s);
      }
    tv3test::TempDir dir;
    const std::string out = dir.File("out.mpg");
    Graph g;
    g.AddVideo(m2v);
    g.AddLpcmBytes(DvdOrder(samples, c.channels, c.bits), c.rate, c.channels, c.bits);
    g.Run(out);
    ExpectWholePacks(out);
    const std::string raw = dir.File("a.raw");
    std::string err;
    ASSERT_EQ(tv3test::Run({"ffmpeg", "-y", "-v", "error", "-i", out, "-map", "0:a", "-f", "s32le",
                            "-c:a", "pcm_s32le", raw},
                           nullptr, &err),
              0)
        << err;
    const std::vector<uint8_t> b = tv3test::ReadFile(raw);
    // Fatal on purpose: the loop below indexes the decoded bytes by the number of input samples
    // and would read past the end of a shorter result.
    ASSERT_EQ(b.size(), samples.size() * 4);
    // Mismatches are counted and checked once, so a shifted stream gives one failure and not one
    // for each sample.
    int wrong = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      int32_t v;
      std::memcpy(&v, &b[i * 4], 4);
      // The decoder puts the 24 bits at the top of each 32-bit sample, so shifting right by 8
      // brings back the input value with its sign.
      wrong += (v >> 8) != samples[i];
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(MpegPSMuxer, Ac3PrivateStream) {
  const std::string m2v = VideoMedia("mux_video_3s.m2v", 3);
  const std::string ac3 = AudioMedia("mux_audio_3s.ac3", "ac3", "384k", 3, "ac3");
  tv3test::TempDir dir;
  const std::string out = dir.path() + "/out.mpg";
  Graph g;
  g.AddVideo(m2v);
  g.AddAc3(ac3);
  g.Run(out);
  ExpectWholePacks(out);
  EXPECT_EQ(StreamIds(out), "0x1e0,mpeg2video\n0x80,ac3\n");
  ExpectSilentDecode(out);
  // AC-3 frames travel behind a substream header in private stream 1; equality with the source
  // file shows that the demuxer finds every frame whole again.
  EXPECT_EQ(Demux(out, "0:a", "ac3", dir.path() + "/a.ac3"), tv3test::ReadFile(ac3));
}

// An input that ends early leaves the other to go on to its own end.
TEST(MpegPSMuxer, InputEndingEarly) {
  const std::string m2v = VideoMedia("mux_video_1s.m2v", 1);
  const std::string mp2 = AudioMedia("mux_audio_3s.mp2", "mp2", "224k", 3, "mp2");
  tv3test::TempDir dir;
  const std::string out = dir.path() + "/out.mpg";
  Graph g;
  g.AddVideo(m2v);
  g.AddMpegAudio(mp2);
  g.Run(out);
  ExpectWholePacks(out);
  // Each stream must keep its own length: the video is neither stretched to the audio's end nor
  // the audio cut at the video's.
  EXPECT_NEAR(StreamSpan(out, "v"), 1.0, 0.05);
  EXPECT_NEAR(StreamSpan(out, "a"), 3.0, 0.05);
  EXPECT_EQ(Demux(out, "0:v", "mpeg2video", dir.path() + "/v.m2v"), tv3test::ReadFile(m2v));
  EXPECT_EQ(Demux(out, "0:a", "mp2", dir.path() + "/a.mp2"), tv3test::ReadFile(mp2));
}

// Replays the clock references and the PES times: packets whose unit is decoded before the
// pack arrives, and the mux rate of the first pack header.
struct Timing {
  int late = 0;
  uint32_t mux_rate = 0;
};
// Walks the file pack by pack and looks only at the first PES packet of each. The clock reference
// must rise strictly from one pack to the next; a packet counts as late when its decode time lies
// before the clock of its own pack.
Timing ReplayTiming(const std::vector<uint8_t>& b) {
  Timing t;
  int64_t last_scr = -1;
  for (size_t i = 0; i + 2048 <= b.size(); i += 2048) {
    const int64_t scr = qvmpeg::MpegPackUnit::ComposeScr(&b[i], 2048);
    EXPECT_GT(scr, last_scr) << "pack " << i / 2048;
    last_scr = scr;
    // The pack header is taken as 14 bytes, the MPEG-2 size without stuffing.
    size_t p = i + 14;
    // A system header (0xBB) may come before the packet. Its 16-bit big-endian length does not
    // count the first 6 bytes, so these are added to step over it.
    if (b[p + 3] == 0xBB) p += 6 + (b[p + 4] << 8 | b[p + 5]);
    const uint8_t id = b[p + 3];
    if (id != 0xE0 && id != 0xC0 && id != 0xBD) continue;
    // Without the DTS flag (0x40) the decode time equals the presentation time, so the PTS is used
    // in its place.
    const int64_t dts =
        (b[p + 7] & 0x40) ? qvmpeg::pes::Dts(&b[p], 2048) : qvmpeg::pes::Pts(&b[p], 2048);
    // The 0x80 flag says that a PTS is present. Packets that only continue a unit have none, and
    // the value read above means nothing for them.
    if ((b[p + 7] & 0x80) && dts < scr) ++t.late;
  }
  // The rate is a 22-bit field in units of 50 bytes per second, followed by two marker bits. The
  // bytes 01 89 C3 give 16384 + 8768 + 48 = 25200, or 10.08 Mbit/s.
  if (b.size() >= 13) t.mux_rate = (b[10] << 14) | (b[11] << 6) | (b[12] >> 2);
  return t;
}

// The DVD rate carries DVD streams in time; streams that need more get a faster rate instead
// of packs that come too late.
TEST(MpegPSMuxer, MuxRateAndTiming) {
  const std::string m2v = VideoMedia("mux_video_3s.m2v", 3);
  // Moving noise is hard to compress, which keeps the encoder near its 9 Mbit/s target. With 1.536
  // Mbit/s of LPCM on top the streams need more than the 10.08 Mbit/s of the DVD rate.
  const std::string fast = tv3test::EnsureMedia(
      "mux_video_fast_2s.m2v",
      {"-f",       "lavfi",
       "-i",       "testsrc2=size=720x480:rate=30000/1001:d=2,noise=alls=30:allf=t",
       "-c:v",     "mpeg2video",
       "-pix_fmt", "yuv420p",
       "-b:v",     "9M",
       "-minrate", "9M",
       "-maxrate", "9.8M",
       "-bufsize", "1835k",
       "-g",       "15",
       "-bf",      "2",
       "-f",       "mpeg2video"});
  const std::string mp2 = AudioMedia("mux_audio_3s.mp2", "mp2", "224k", 3, "mp2");
  const std::string raw = RawPcmMedia("mux_pcm_3s.s16be", 3);
  struct Case {
    const char* what;
    std::string video;
    bool lpcm;
    bool dvd_rate;
  } cases[] = {{"DVD rates", m2v, false, true}, {"9.8 Mbit/s video with LPCM", fast, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tv3test::TempDir dir;
    const std::string out = dir.File("out.mpg");
    Graph g;
    g.AddVideo(c.video);
    if (c.lpcm)
      g.AddLpcm(raw);
    else
      g.AddMpegAudio(mp2);
    g.Run(out);
    const Timing t = ReplayTiming(tv3test::ReadFile(out));
    // This holds in both cases: the faster rate is only right if it also brings every packet in on
    // time.
    EXPECT_EQ(t.late, 0);
    if (c.dvd_rate)
      EXPECT_EQ(t.mux_rate, 25200u);  // 10.08 Mbit/s
    else
      EXPECT_GT(t.mux_rate, 25200u);
    ExpectSilentDecode(out);
  }
}

// Inputs a real job can hand over: a video stream cut in the middle of a picture, audio alone,
// and nothing at all. Each gives whole packs that ffprobe reads, and ends.
TEST(MpegPSMuxer, CutAndMissingInputs) {
  const std::string m2v = VideoMedia("mux_video_1s.m2v", 1);
  const std::string mp2 = AudioMedia("mux_audio_3s.mp2", "mp2", "224k", 3, "mp2");
  tv3test::TempDir dir;
  std::vector<uint8_t> cut = tv3test::ReadFile(m2v);
  // Keeps the first three fifths of the bytes, with no regard for where a picture or start code
  // ends.
  cut.resize(cut.size() * 3 / 5);
  const std::string cut_path = dir.File("cut.m2v");
  ASSERT_TRUE(tv3test::WriteFile(cut_path, cut.data(), cut.size()));
  struct Case {
    const char* what;
    std::string video, audio;
    size_t streams;
  } cases[] = {{"cut video", cut_path, mp2, 2}, {"audio only", "", mp2, 1}, {"nothing", "", "", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir.File("out.mpg");
    Graph g;
    // An empty path means that the stream is not added at all, so the last case runs the muxer
    // without any input.
    if (!c.video.empty()) g.AddVideo(c.video);
    if (!c.audio.empty()) g.AddMpegAudio(c.audio);
    g.Run(out);
    ExpectWholePacks(out);
    if (c.streams > 0) {
      // For the cut video only its presence is checked, while the audio must still come back byte
      // for byte: damage in one input must not spread to the other.
      EXPECT_EQ(ProbeField(out, "id").size(), c.streams);
      EXPECT_EQ(Demux(out, "0:a", "mp2", dir.File("a.mp2")), tv3test::ReadFile(mp2));
    } else {
      // One pack: header, system header, padding and the end code.
      const std::vector<uint8_t> b = tv3test::ReadFile(out);
      // Fatal, because the next check steps back 4 bytes from the end and needs them to exist.
      ASSERT_EQ(b.size(), 2048u);
      EXPECT_EQ(std::vector<uint8_t>(b.end() - 4, b.end()), (std::vector<uint8_t>{0, 0, 1, 0xB9}));
    }
  }
}

TEST(MpegPSMuxer, CodecRefusalIsReported) {
  auto p = new Param;
  p->pack = 100;  // too small for a pack
  Graph g(p);
  g.AddVideo(VideoMedia("mux_video_1s.m2v", 1));
  // Run is not used here: the graph is registered and activated by hand so that the exception can
  // be caught right at activation. Creating the muxer with the bad pack size has already succeeded
  // by then.
  g.graph->Register(g.muxer);
  try {
    g.graph->Activate();
    FAIL() << "activation succeeded";
  } catch (const qverror::InvalidParameterException& e) {
    EXPECT_EQ(e.GetParameterName(), "PS Parameter");
    EXPECT_EQ(e.GetValue(), "N/A");
    // Only part of the message is compared, so other text around it does not matter; the codec's
    // error code and status flags must be in it.
    EXPECT_NE(std::string(e.what()).find("xqempeg3 failed to initialize muxer with error_code: 2, "
                                         "status_flags: 0x80000000."),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
