// The compile as the host sees it, with a loader that stands in for the engine's job: stream
// descriptions from the host's values, the render set-up, the pump's times and markers, and
// how failures end the compile.
#include "hostexport/compile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "test_host.h"

namespace {

using hostexport::CVNTLoader;
using hostexport::CVNTMsgHandler;

// Runs the compile against a scripted host and records what reaches the loader. Compile::Run
// builds a TestHost from a timeline and gives OnDoCompile a factory for FakeLoader, which writes
// samples, stream descriptions and stop calls into storage the fixture owns. FakeLoader also plays
// the engine: CreateJob starts the first pass, and a null SetSourceParam ends one and either
// starts the next or reports the end of the job. Records add up over several runs, so tests that
// loop clear those they check. The last two tests call the entry point and the frame-rate snapping
// directly.
struct Delivered {
  int kind;
  int64_t start, end;
  uint32_t flags;
  uint8_t first[4];  // first pixel of the top row
  uint8_t bottom_red;
  uint32_t frames;
  int16_t first_sound;
};

// Stands in for the engine: one pass per StartConversion (or none), the end of the pass
// finishes the job (or fails it).
class FakeLoader : public CVNTLoader {
 public:
  // The defaults describe a job of one pass that succeeds, so a test sets only what it wants to
  // differ.
  struct Script {
    bool start_pass = true;
    bool fail_at_end = false;
    int passes = 1;
    uint32_t audio_capacity_cut = 0;  // frames the audio buffers are short of
    int settings_result = 0;
  };
  // The three pointers are borrowed and must outlive the loader; the fixture's members do.
  FakeLoader(Script s, std::vector<Delivered>* out, std::vector<TPIStreamFormat>* descs, int* stops)
      : script_(s), out_(out), descs_(descs), stops_(stops) {}
  ~FakeLoader() override {
    // Samples are freed only here. ReleaseSample merely counts, so a sample stays readable until
    // the loader goes.
    for (auto& s : live_) Free(s);
  }
  int SetMsgHandler(CVNTMsgHandler* h) override {
    handler_ = h;
    return 1;
  }
  void SetOwnerWindow(win::HWND) override {}
  int SetStreamDesc(const TPIStreamFormat* d) override {
    descs_->push_back(*d);
    return 1;
  }
  int SetTitle(const char*) override { return 1; }
  int SetSharedValues(uint32_t, uint32_t) override { return 1; }
  int RunSettingsProgram(int) override { return script_.settings_result; }
  win::BOOL CreateJob(int* passes) override {
    *passes = script_.passes;
    // The pass begins inside CreateJob, so the handler must be set by then and gets its messages
    // before this call returns. With start_pass false the job is still reported as created, but no
    // pass ever begins.
    if (script_.start_pass) StartPass();
    return TRUE;
  }
  win::BOOL CollectBurnItems() override { return FALSE; }
  win::BOOL StopJob() override {
    ++*stops_;
    return TRUE;
  }
  win::BOOL AllocateSample(TPISample** out, const TPIStreamFormat* f) override {
    auto* s = new TPISample{};
    auto* b = new TPISampleBuffer{};
    s->buffer = b;
    s->stream_kind = f->kind;
    s->refs = 1;
    if (f->kind == 0) {
      b->width = f->video.width;
      b->height = f->video.height;
      b->bits_per_pixel = 32;
      b->stride = b->width * 4;
      b->data = new uint8_t[size_t(b->stride) * b->height]();
    } else {
      // Bytes for one frame over all channels: samples above 16 bits take 4 bytes each. Stereo at
      // 16 bits gives 2 * 2 = 4, stereo at 24 bits gives 2 * 4 = 8.
      const uint32_t align =
          f->audio.channels * (f->audio.bits_per_sample > 16 ? 4 : f->audio.bits_per_sample / 8);
      // The comparison keeps the unsigned subtraction from wrapping when the cut is as large as
      // the count or larger.
      b->capacity = f->audio.sample_count > script_.audio_capacity_cut
                        ? f->audio.sample_count - script_.audio_capacity_cut
                        : 0;
      b->audio_bytes = size_t(b->capacity) * align;
      // The extra byte keeps the allocation from being empty when the capacity is 0.
      b->audio_data = new uint8_t[b->audio_bytes + 1]();
      b->sample_rate = f->audio.sample_rate;
      b->channels = f->audio.channels;
      b->bits_per_sample = f->audio.bits_per_sample;
    }
    live_.push_back(s);
    *out = s;
    return TRUE;
  }
  win::BOOL SetSourceParam(void* v) override {
    // Null marks the end of a pass. With passes = 2, the first null makes pass_ 1 and starts
    // another pass; the second makes it 2 and ends the job.
    if (!v) {
      if (++pass_ < script_.passes) {
        StartPass();
      } else {
        // Message 0 ends the job: parameter 0 means success, and the nonzero value stands for an
        // error, which the failure test expects as result 4.
        handler_->OnMessage(0, script_.fail_at_end ? 0x40001 : 0);
      }
      return TRUE;
    }
    auto* s = static_cast<TPISample*>(v);
    TPISampleBuffer* b = s->buffer;
    Delivered d{s->stream_kind, s->start, s->end, s->flags, {}, 0, 0, 0};
    if (s->stream_kind == 0) {
      std::memcpy(d.first, b->data, 4);
      // Pixels are stored blue, green, red, alpha, so offset 2 in the last row is the red of its
      // first pixel.
      d.bottom_red = b->data[size_t(b->height - 1) * b->stride + 2];
    } else {
      d.frames = b->sample_count;
      // Takes the first two bytes as one 16-bit value, which fits the 16-bit sound whose values
      // are checked.
      std::memcpy(&d.first_sound, b->audio_data, 2);
    }
    out_->push_back(d);
    return TRUE;
  }
  win::BOOL BuildBurnArguments() override { return FALSE; }
  win::BOOL GetRequiredFormats(int, TPIStreamFormat*) override { return FALSE; }
  win::BOOL ReleaseSample(TPISample* s) override {
    ++released;
    return s != nullptr;
  }
  int released = 0;

 private:
  // Every pass sends the same three messages in this order, and they are handled before the call
  // that started the pass returns.
  void StartPass() {
    handler_->OnMessage(1, 0);
    handler_->OnMessage(1, 1);
    handler_->OnMessage(2, 0);
  }
  static void Free(TPISample* s) {
    // A sample holds either picture or sound data; the other pointer is null, and delete[] ignores
    // null.
    delete[] s->buffer->data;
    delete[] s->buffer->audio_data;
    delete s->buffer;
    delete s;
  }
  Script script_;
  std::vector<Delivered>* out_;
  std::vector<TPIStreamFormat>* descs_;
  int* stops_;
  CVNTMsgHandler* handler_ = nullptr;
  int pass_ = 0;
  std::vector<TPISample*> live_;
};

class Compile : public ::testing::Test {
 protected:
  // The host stays in host_ after the compile so that tests can inspect what was asked of it.
  // wait_ms limits the wait for a pass, and the failure test shortens it.
  int Run(tvexhost::Timeline t, FakeLoader::Script s = {}, int wait_ms = 120000) {
    host_ = std::make_unique<tvexhost::TestHost>(t);
    hostexport::CompileOptions o;
    o.pass_wait_ms = wait_ms;
    o.create_loader = [&](CVNTLoader** out, int client) {
      client_ = client;
      *out = new FakeLoader(s, &delivered_, &descs_, &stops_);
      return 1;
    };
    return hostexport::OnDoCompile(hostexport::kStandardBuild, host_->params(), host_->record(),
                                   host_->range(), o);
  }
  // Keeps the order of delivery, so an index into the result is the frame number within a single
  // pass.
  std::vector<Delivered> Of(int kind) const {
    std::vector<Delivered> r;
    for (const Delivered& d : delivered_)
      if (d.kind == kind) r.push_back(d);
    return r;
  }
  std::unique_ptr<tvexhost::TestHost> host_;
  std::vector<Delivered> delivered_;
  std::vector<TPIStreamFormat> descs_;
  int stops_ = 0;
  int client_ = 0;
};

// Durations are in units of 1/27000000 second: 1001 ticks at 30000 per second give 27000000 * 1001
// / 30000 = 900900. A time base of 0 counts as 100, so 4 ticks give 1080000. Aspects come out
// reduced, 20/22 as 10/11, and one with a zero numerator becomes 1/1.
TEST_F(Compile, StreamDescriptionsFollowTheHostsValues) {
  struct Case {
    const char* name;
    int fields, stereo, sixteen, per_frame, time_base, an, ad;
    uint32_t field_order, channels, mask, bits;
    int64_t num, den;
    int32_t aspect[2];
  } cases[] = {
      {"NTSC interlaced upper", 1, 1, 1, 1001, 30000, 10, 11, 2, 2, 3, 16, 900900, 1, {10, 11}},
      {"PAL lower, mono 8-bit", 2, 0, 0, 1, 25, 20, 22, 1, 1, 4, 8, 1080000, 1, {10, 11}},
      {"field value 3", 3, 1, 1, 1, 25, 8, 9, 1, 2, 3, 16, 1080000, 1, {8, 9}},
      {"progressive 25, time base 0 taken as 100",
       0,
       1,
       1,
       4,
       0,
       0,
       5,
       3,
       2,
       3,
       16,
       1080000,
       1,
       {1, 1}},
      {"field value 4, no aspect", 4, 1, 1, 1, 50, 0, 0, 3, 2, 3, 16, 540000, 1, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tvexhost::Timeline t;
    t.fields = c.fields;
    t.stereo = c.stereo;
    t.sixteen_bit = c.sixteen;
    t.ticks_per_frame = c.per_frame;
    t.time_base = c.time_base;
    t.aspect_num = c.an;
    t.aspect_den = c.ad;
    t.frames = 1;
    descs_.clear();
    delivered_.clear();
    ASSERT_EQ(Run(t), 0);
    // One description for each stream, the picture first and the sound second.
    ASSERT_EQ(descs_.size(), 2u);
    const TPIVideoFormat& v = descs_[0].video;
    EXPECT_EQ(descs_[0].kind, 0);
    EXPECT_EQ(v.width, 64);
    EXPECT_EQ(v.height, 48);
    EXPECT_EQ(v.pixel_type, TPI_PIXEL_BGRA32);
    EXPECT_EQ(v.bits_per_pixel, 32u);
    EXPECT_EQ(v.field_order, c.field_order);
    EXPECT_EQ(v.duration.Num(), c.num);
    EXPECT_EQ(v.duration.Den(), c.den);
    EXPECT_EQ(v.aspect_num, c.aspect[0]);
    EXPECT_EQ(v.aspect_den, c.aspect[1]);
    EXPECT_EQ(v.area[2], 64);
    EXPECT_EQ(v.area[3], 48);
    // Bit 4 tells that the timeline has markers; the next test sets some and expects the bit.
    EXPECT_EQ(v.reserved & 4, 0u) << "no markers";
    const TPIAudioFormat& a = descs_[1].audio;
    EXPECT_EQ(descs_[1].kind, 1);
    // Packed fields are read by value.
    EXPECT_EQ(uint32_t{a.channels}, c.channels);
    EXPECT_EQ(uint32_t{a.speaker_mask}, c.mask);
    EXPECT_EQ(uint32_t{a.bits_per_sample}, c.bits);
    EXPECT_EQ(uint32_t{a.sample_rate}, 48000u);
  }
  EXPECT_EQ(client_, VNT_CLIENT_EXPORT);
}

TEST_F(Compile, PicturesAndSoundAreTimedWithoutDriftAndMarked) {
  tvexhost::Timeline t;
  t.frames = 12;
  // At a frame's end time, between two frames' ends, and past the last frame.
  t.markers = {3003, 7000, 999999};
  ASSERT_EQ(Run(t), 0);
  EXPECT_EQ(descs_[0].video.reserved & 4, 4u);
  const auto video = Of(0), audio = Of(1);
  ASSERT_EQ(video.size(), 12u);
  ASSERT_EQ(audio.size(), 12u);
  std::vector<int> marked;
  int64_t sound = 0;
  for (int n = 0; n < 12; ++n) {
    SCOPED_TRACE(n);
    // Each time comes from the frame number rather than from adding up durations, so no rounding
    // error can build up. Frame 2 runs from 1801800 to 2702700.
    EXPECT_EQ(video[n].start, int64_t(n) * 2702700 / 3);
    EXPECT_EQ(video[n].end, int64_t(n + 1) * 2702700 / 3);
    // Top-down in the sample: the host's top row (white) comes first.
    EXPECT_EQ(video[n].first[0], 255);
    EXPECT_EQ(video[n].bottom_red, n);
    if (video[n].flags & TPISample::kMarker) marked.push_back(n);
    // A picture need not last a whole number of sound frames: at 30000/1001 pictures and 48000
    // sound frames per second it is 1601.6. The difference between two start positions gives the
    // count for this picture.
    const int64_t frames = tvexhost::SoundStart(t, n + 1) - tvexhost::SoundStart(t, n);
    EXPECT_EQ(audio[n].frames, uint32_t(frames));
    EXPECT_EQ(audio[n].start, sound);
    // The product is divided last and rounded down for each piece: 1601 frames would give 900562,
    // not 900562.5. The expected times add up these rounded lengths, so each piece starts where
    // the last one ended.
    sound += frames * 27000000 / 48000;
    EXPECT_EQ(audio[n].end, sound);
    EXPECT_EQ(audio[n].first_sound, tvexhost::SoundValue(tvexhost::SoundStart(t, n), 0));
  }
  // 3003 host ticks are frame 2's end; 7000 lie inside frame 6, the first whose end reaches it.
  EXPECT_EQ(marked, (std::vector<int>{2, 6}));
  EXPECT_EQ(host_->FolderText(), "C:\\Transvue 3");
  ASSERT_FALSE(host_->setups.empty());
  EXPECT_EQ(host_->setups[0].first, 0);
  // The end is exclusive: frames 0 to 11 make up the range.
  EXPECT_EQ(host_->setups[0].end, 12);
  EXPECT_EQ(host_->setups[0].width, 64u);
  EXPECT_EQ(host_->setups[0].per_frame, 1001u);
  // A job that finishes by itself must not be stopped as well.
  EXPECT_EQ(stops_, 0);
}

TEST_F(Compile, EveryPassFetchesTheWholeRangeAgain) {
  tvexhost::Timeline t;
  t.frames = 3;
  FakeLoader::Script s;
  s.passes = 2;
  ASSERT_EQ(Run(t, s), 0);
  EXPECT_EQ(host_->frames_fetched, (std::vector<int>{0, 1, 2, 0, 1, 2}));
  ASSERT_EQ(Of(0).size(), 6u);
  // Index 3 is the first picture of the second pass, as each pass has three.
  EXPECT_EQ(Of(0)[3].start, 0) << "times start again with each pass";
}

// Codes from the host's fetches come back unchanged, while failures found in the compile or the
// engine give 4. The job is stopped once if it was still open, and not at all if it had ended
// itself or the compile failed before creating it. A fail_frame or fail_audio of -1 means no such
// failure.
TEST_F(Compile, FailuresEndTheCompileAndStopTheJob) {
  struct Case {
    const char* name;
    int fail_frame, fail_audio, fail_code, row_bytes, per_frame;
    uint32_t capacity_cut;
    bool start_pass, fail_at_end;
    int settings;
    int result, stops;
  } cases[] = {
      {"frame fetch answers 2", 4, -1, 2, 0, 1001, 0, true, false, 0, 2, 1},
      {"frame fetch answers 7", 4, -1, 7, 0, 1001, 0, true, false, 0, 7, 1},
      {"audio fetch answers 5", -1, 2, 5, 0, 1001, 0, true, false, 0, 5, 1},
      {"rows shorter than the picture", -1, -1, 0, 63 * 4, 1001, 0, true, false, 0, 4, 1},
      {"sound larger than its sample", -1, -1, 0, 0, 1001, 1, true, false, 0, 4, 1},
      {"job ends on an error", -1, -1, 0, 0, 1001, 0, true, true, 0, 4, 0},
      {"engine never begins the pass", -1, -1, 0, 0, 1001, 0, false, false, 0, 4, 1},
      {"no settings came back", -1, -1, 0, 0, 1001, 0, true, false, 2, 2, 0},
      {"no length of a frame", -1, -1, 0, 0, 0, 0, true, false, 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tvexhost::Timeline t;
    t.frames = 8;
    t.fail_frame = c.fail_frame;
    t.fail_audio = c.fail_audio;
    t.fail_code = c.fail_code;
    t.row_bytes = c.row_bytes;
    t.ticks_per_frame = c.per_frame;
    FakeLoader::Script s;
    s.start_pass = c.start_pass;
    s.fail_at_end = c.fail_at_end;
    s.audio_capacity_cut = c.capacity_cut;
    s.settings_result = c.settings;
    stops_ = 0;
    delivered_.clear();
    // The short wait matters for the case where the engine never begins: the compile gives up
    // after 300 ms instead of two minutes.
    EXPECT_EQ(Run(t, s, 300), c.result);
    EXPECT_EQ(stops_, c.stops);
    if (c.fail_frame >= 0) {
      // Frames count from 0, so when frame 4 fails exactly four pictures, 0 to 3, have been
      // delivered.
      EXPECT_EQ(Of(0).size(), size_t(c.fail_frame));
    }
  }
}

TEST(CompileEntry, StartupAndFolderAnswersOfEachBuild) {
  struct Case {
    const hostexport::BuildVariant* build;
    const char* codes;
    const char* name;
    const char* folder;
  } cases[] = {
      {&hostexport::kStandardBuild, "S2TVTVS2", "Transvue 3 Exporter", "C:\\Transvue 3"},
      {&hostexport::kWizardBuild, "W2TVTVW2", "Transvue 3 Wizard Exporter",
       "C:\\Transvue 3 Wizard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hostexport::HostStdParams p{};
    p.version = 2;
    hostexport::HostStartupRecord r;
    // The fill pattern shows whether a byte was written: version 2 must leave it in place, and
    // with version 3 the fields expected to be 0 have to be set explicitly.
    std::memset(&r, 0xAB, sizeof r);
    EXPECT_EQ(hostexport::CompileEntry(*c.build, 0, &p, reinterpret_cast<uintptr_t>(&r), 0), 9);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&r)[4], 0xAB) << "left untouched";
    p.version = 3;
    EXPECT_EQ(hostexport::CompileEntry(*c.build, 0, &p, reinterpret_cast<uintptr_t>(&r), 0), 0);
    // The code is compared by its length of 8 and not as a zero-ended string.
    EXPECT_EQ(std::string(r.code1, 8), c.codes);
    EXPECT_STREQ(r.module_name, c.name);
    EXPECT_EQ(r.v12 + r.v24 + r.v28 + r.v36 + r.v300, 0);
    EXPECT_EQ(r.v16 + r.v20 + r.v32 + r.v304, 4);
    EXPECT_EQ(r.v296, 3);
    // Filling with 'x' makes the comparison fail if the text at offset 636 is written without its
    // closing zero.
    std::vector<char> folder(1000, 'x');
    EXPECT_EQ(
        hostexport::CompileEntry(*c.build, 15, &p, reinterpret_cast<uintptr_t>(folder.data()), 0),
        0);
    EXPECT_STREQ(folder.data() + 636, c.folder);
    // Selector 7 is answered with 0 even when no record is passed.
    EXPECT_EQ(hostexport::CompileEntry(*c.build, 7, &p, 0, 0), 0);
  }
}

// A duration moves to a standard one close by, and otherwise stays as it is. 1126000 lies between
// 1125000 and 1126125 and goes to the latter, 125 away instead of 1000; 1234567 has no standard
// rate near it and is kept.
TEST(FrameRate, DurationsNearAStandardRateSnapToIt) {
  struct Case {
    int64_t num, den, want_num, want_den;
  } cases[] = {
      // The durations are kept reduced: 29.97 is 2702700/3, that is 900900.
      {900950, 1, 900900, 1}, {1080100, 1, 1080000, 1}, {1125100, 1, 1125000, 1},
      {450500, 1, 450450, 1}, {1801500, 1, 1801800, 1}, {1126000, 1, 1126125, 1},
      {900010, 1, 900000, 1}, {540000, 1, 540000, 1},   {1234567, 1, 1234567, 1},
  };
  for (const Case& c : cases) {
    FrameDuration d;
    d.Clear();
    d.Set(c.num, c.den);
    hostexport::SnapToStandardFrameRate(&d);
    EXPECT_EQ(d.Num(), c.want_num) << c.num;
    EXPECT_EQ(d.Den(), c.want_den) << c.num;
  }
}

}  // namespace
