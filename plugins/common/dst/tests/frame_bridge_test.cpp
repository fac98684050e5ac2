/*
 * Runs the engine-backed video and audio sources against a scripted engine, so that bytes, end
 * results and stream descriptions can be checked without a real host. A test queues steps in the
 * fake, creates a source on it, activates it and pulls units until null comes back. The fake
 * records the bytes it hands out and counts samples not yet returned; the tests compare both with
 * what came out of the chain. For files, video passes through an adapter that turns frames into
 * plain byte units, while audio connects to the writer directly.
 */
#include "tpidst/frame_bridge.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <vector>

#include "qvstream/file_writer.h"
#include "tv3test/support.h"

namespace {

using namespace qvtransvue;

// An engine side that hands out samples it made itself and counts what comes back.
class FakeEngine : public TvuQvsInterface {
 public:
  // One scripted answer. The result and the sample are independent, so an end or an error can
  // carry a sample too.
  struct Step {
    int result;
    bool with_sample;
    uint32_t samples = 0;  // audio frames; video uses the fixed raster
  };
  std::deque<Step> video, audio;
  int width = 720, height = 486;
  uint32_t pixel_type = TPI_PIXEL_YUY2;
  std::vector<uint8_t> video_bytes, audio_bytes;  // everything handed out, in order
  int live = 0, released = 0;

  // Takes the next step of the queue for this kind. An empty queue answers as the end, so a script
  // may leave its last step out; without a sample the caller's pointer stays untouched.
  int RequestFrame(int kind, TPISample** sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& q = kind == 0 ? video : audio;
    if (q.empty()) return TPI_NO_MORE_SAMPLES;
    Step s = q.front();
    q.pop_front();
    if (s.with_sample) *sample = kind == 0 ? MakeVideo() : MakeAudio(s.samples);
    return s.result;
  }
  // Clears the caller's pointer, so releasing through it again returns early and cannot lower the
  // live count twice.
  void ReleaseSample(TPISample** sample) override {
    if (!sample || !*sample) return;
    std::lock_guard<std::mutex> lock(mutex_);
    delete[](*sample)->buffer->data;
    delete[](*sample)->buffer->audio_data;
    delete (*sample)->buffer;
    delete *sample;
    *sample = nullptr;
    --live;
    ++released;
  }

 private:
  // Call with mutex_ held, since it changes the live count; RequestFrame holds it.
  TPISample* NewSample(int kind) {
    auto* s = new TPISample{};
    s->stream_kind = kind;
    s->buffer = new TPISampleBuffer{};
    ++live;
    return s;
  }
  // Lines have no padding, so the recorded bytes equal what RawVideo writes. Changing pixel_type
  // alters only the label: the data stays at two bytes per pixel.
  TPISample* MakeVideo() {
    TPISample* s = NewSample(0);
    TPISampleBuffer& b = *s->buffer;
    b.pixel_type = pixel_type;
    b.width = width;
    b.height = height;
    b.stride = width * 2;
    b.bits_per_pixel = 16;
    b.data = new uint8_t[size_t(b.stride) * height];
    // The pattern shifts with the frame number, so a repeated or swapped frame shows up: byte 0 is
    // 0 in the first frame and 13 in the second.
    for (int i = 0; i < b.stride * height; ++i)
      b.data[i] = static_cast<uint8_t>(i * 7 + frame_ * 13);
    ++frame_;
    video_bytes.insert(video_bytes.end(), b.data, b.data + b.stride * height);
    return s;
  }
  TPISample* MakeAudio(uint32_t frames) {
    TPISample* s = NewSample(1);
    TPISampleBuffer& b = *s->buffer;
    b.channels = 2;
    b.bits_per_sample = 16;
    b.sample_rate = 48000;
    b.sample_count = frames;
    // Two channels of two bytes make 4 bytes a frame, so 1601 frames give 6404 bytes.
    b.audio_bytes = frames * 4;
    b.audio_data = new uint8_t[b.audio_bytes + 1];
    for (size_t i = 0; i < b.audio_bytes; ++i) b.audio_data[i] = static_cast<uint8_t>(i + tick_);
    ++tick_;
    audio_bytes.insert(audio_bytes.end(), b.audio_data, b.audio_data + b.audio_bytes);
    return s;
  }
  std::mutex mutex_;
  int frame_ = 0, tick_ = 0;
};

// Video units as byte units, line by line, for the file writer.
class RawVideo : public qvstream::ContinuousBufferSource {
 public:
  explicit RawVideo(qvvideo::VideoSourcePtr src) : src_(std::move(src)) {}
  class Bytes : public qvstream::ContinuousBufferUnit {
   public:
    std::vector<uint8_t> b;
    uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(b.data()); }
    uint32_t GetSize() const override { return static_cast<uint32_t>(b.size()); }
  };
  void GetSources(std::vector<qvstream::ElementPtr>& s) override { s.push_back(src_); }
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    // Cleared first, so the end of the source reaches the caller as a null unit.
    unit.reset();
    qvvideo::VideoUnitPtr v = src_->NextTypedUnit();
    if (!v) return;
    boost::intrusive_ptr<Bytes> out(new Bytes);
    qvvideo::VideoInfoPtr info;
    v->GetInfo(info);
    const int width = qvvideo::VideoInfoAccess(info).GetFrameSize().width;
    for (int y = 0; y < v->GetLineCount(); ++y) {
      // Steps by the stride but copies only width * 2 bytes, which drops any line padding. A
      // 720x486 frame becomes 1440 * 486 = 699840 bytes.
      const uint8_t* line = v->GetData() + y * v->GetStride();
      out->b.insert(out->b.end(), line, line + width * 2);
    }
    unit = out;
  }

 private:
  qvvideo::VideoSourcePtr src_;
};

TPIVideoFormat Format720x486() {
  TPIVideoFormat f{};
  f.width = 720;
  f.height = 486;
  f.aspect_num = 9;
  f.aspect_den = 10;
  f.field_order = 2;
  f.duration.Clear();
  // On a 27 MHz clock, 27000000 / 900900 is 30000/1001 frames per second, the rate the info test
  // expects.
  f.duration.Set(900900, 1);
  f.pixel_type = TPI_PIXEL_YUY2;
  f.flags = TPI_VF_SIZE | TPI_VF_PIXEL_TYPE | TPI_VF_FRAME_DURATION;
  return f;
}

TPIAudioFormat FormatStereo16() {
  TPIAudioFormat a{};
  a.sample_type = 1;
  a.sample_rate = 48000;
  a.channels = 2;
  a.bits_per_sample = 16;
  a.speaker_mask = 3;
  a.flags = TPI_AF_SAMPLE_RATE | TPI_AF_BITS | TPI_AF_CHANNELS;
  return a;
}

// Pulling the last element drives the whole chain; the units themselves are dropped here.
void Drain(qvstream::MediaSource& s) {
  while (s.GetNextUnit()) {
  }
}

TEST(FrameBridge, VideoAndAudioReachTheFileWriterByteExact) {
  SetRetryDelayForTesting(std::chrono::milliseconds(1));
  tv3test::TempDir dir;
  FakeEngine engine;
  const int frames = 5;
  for (int i = 0; i < frames; ++i) {
    // Frames 1 and 3 are preceded by a retry, which must neither end the stream nor add bytes.
    if (i % 2) engine.video.push_back({TPI_RETRY_LATER, false});
    engine.video.push_back({0, true});
  }
  engine.video.push_back({TPI_NO_MORE_SAMPLES, false});
  // The last 1602 frames arrive together with the end result and still have to be written: 4805
  // frames, 19220 bytes in all.
  engine.audio = {{0, true, 1601},
                  {TPI_RETRY_LATER, false},
                  {TPI_RETRY_LATER, false},
                  {0, true, 1602},
                  {TPI_NO_MORE_SAMPLES, true, 1602}};

  auto video = TransvueVideoSource::CreateInstance(&engine, Format720x486());
  boost::intrusive_ptr<RawVideo> raw(new RawVideo(video));
  auto vfile = qvstream::FileWriter::CreateInstance();
  vfile->SetFilename(dir.File("video.yuv"));
  vfile->Connect(raw);
  auto audio = TransvueAudioSource::CreateInstance(&engine, FormatStereo16());
  auto afile = qvstream::FileWriter::CreateInstance();
  afile->SetFilename(dir.File("audio.pcm"));
  afile->Connect(audio);
  // Elements are activated by hand, each source before the element that pulls from it.
  for (qvstream::Element* e : std::initializer_list<qvstream::Element*>{
           video.get(), raw.get(), vfile.get(), audio.get(), afile.get()})
    e->SafeActivate();
  // Video is drained completely before audio starts, which works because the engine keeps a
  // separate queue for each kind.
  Drain(*vfile);
  Drain(*afile);
  vfile->SafeInactivate();
  afile->SafeInactivate();
  EXPECT_EQ(video->EndResult(), TPI_NO_MORE_SAMPLES);
  EXPECT_EQ(tv3test::ReadFile(dir.File("video.yuv")), engine.video_bytes);
  EXPECT_EQ(tv3test::ReadFile(dir.File("audio.pcm")), engine.audio_bytes);
  EXPECT_EQ(engine.audio_bytes.size(), (1601u + 1602u + 1602u) * 4);
  // The sources still exist here, so samples must have gone back during the run and not just on
  // destruction.
  EXPECT_EQ(engine.live, 0);

  std::string out;
  // A raw file has no header, so size and pixel format are passed in. The run must succeed before
  // its output is parsed, as stoi throws on text without a number.
  ASSERT_EQ(tv3test::Run({"ffprobe", "-v", "error", "-f", "rawvideo", "-pixel_format", "yuyv422",
                          "-video_size", "720x486", "-count_frames", "-show_entries",
                          "stream=nb_read_frames", "-of", "csv=p=0", dir.File("video.yuv")},
                         &out),
            0);
  EXPECT_EQ(std::stoi(out), frames);
}

TEST(FrameBridge, EngineResultsEndTheStreamAndSayWhy) {
  SetRetryDelayForTesting(std::chrono::milliseconds(1));
  struct Case {
    int result;
    bool quiet;
  };
  for (Case c : {Case{kSourceStopped, true}, Case{0x10F0C, false}, Case{0x40003, false},
                 Case{TPI_NO_MORE_SAMPLES, true}}) {
    SCOPED_TRACE(c.result);
    FakeEngine engine;
    // The second step carries a sample for every result, so a stop or failure must give back a
    // frame it does not deliver.
    engine.video = {{0, true}, {c.result, true}};
    auto v = TransvueVideoSource::CreateInstance(&engine, Format720x486());
    v->SafeActivate();
    EXPECT_TRUE(v->GetNextUnit());
    qvstream::MediaUnitPtr last = v->GetNextUnit();
    if (c.result == TPI_NO_MORE_SAMPLES) {
      EXPECT_TRUE(last);  // a frame may come with the end
      // Drops the unit before the live count is checked below.
      last.reset();
      EXPECT_FALSE(v->GetNextUnit());
    } else {
      EXPECT_FALSE(last);
      EXPECT_EQ(v->EndResult(), c.result);
    }
    EXPECT_EQ(IsQuietEnd(v->EndResult()), c.quiet);
    EXPECT_EQ(engine.live, 0);
  }
}

TEST(FrameBridge, InfoAndColourDescriptions) {
  struct Case {
    int width, height;
    uint32_t field_order;
    int32_t mode;
    int32_t region0;
  };
  // Field orders 2, 1 and 0 map to frame modes 0, 1 and 2. The first region value is 3 for heights
  // 480 and 486, and 4 for 1080.
  for (Case c : {Case{720, 480, 2, 0, 3}, Case{1920, 1080, 1, 1, 4}, Case{720, 486, 0, 2, 3}}) {
    FakeEngine engine;
    engine.width = c.width;
    engine.height = c.height;
    engine.video = {{0, true}};
    TPIVideoFormat f = Format720x486();
    f.width = c.width;
    f.height = c.height;
    f.field_order = c.field_order;
    auto v = TransvueVideoSource::CreateInstance(&engine, f);
    v->SafeActivate();
    qvvideo::VideoUnitPtr u = v->NextTypedUnit();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->GetRegion(), (qvvideo::Region{{c.region0, 1, 2, 0}}));
    qvvideo::VideoInfoAccess info(v->GetVideoInfo());
    EXPECT_EQ(info.GetFrameMode(), c.mode);
    EXPECT_EQ(info.GetFrameRate(), qvvideo::Rational(30000, 1001));
  }
  FakeEngine engine;
  // Only the sample's pixel type differs from the declared format. Activation must already notice
  // this, throw, and leave no sample behind.
  engine.pixel_type = TPI_PIXEL_YUVA32;
  engine.video = {{0, true}};
  auto v = TransvueVideoSource::CreateInstance(&engine, Format720x486());
  EXPECT_THROW(v->SafeActivate(), std::runtime_error);
  EXPECT_EQ(engine.live, 0);

  TPIAudioFormat a = FormatStereo16();
  // 24-bit samples are described with container size 4, not a packed 3. GetInfo answers without
  // activation.
  a.bits_per_sample = 24;
  boost::intrusive_ptr<qvpcm::PcmInfo> pi;
  TransvueAudioSource::CreateInstance(&engine, a)->GetInfo(pi);
  EXPECT_EQ(pi->GetContainerSize(), 4);
  // A zero rate is refused on creation, before any activation.
  a.sample_rate = 0;
  EXPECT_THROW(TransvueAudioSource::CreateInstance(&engine, a), std::invalid_argument);
}

}  // namespace
