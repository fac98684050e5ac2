// The engine's filter chains on sources and targets: what they do to previews and to the
// pictures and sound a conversion hands the target, pixel by pixel and sample by sample.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conversion_waiter.h"
#include "engine_module.h"
#include "tv3test/support.h"
#include "win/gdi.h"

namespace {

using namespace std::chrono_literals;

using Waiter = enginetest::ConversionWaiter;

// The ramp of the pattern source at (x, y): luma and chroma byte.
int RampY(int x, int y) {
  // Luma runs from 16 to 235, growing by 1 for each pixel to the right and by 2 for each line
  // down, then wraps. A picture shifted by one pixel or one line therefore gives wrong values. At
  // (16, 8) it is 16 + 32 = 48; at (300, 10) it is 16 + 320 % 220 = 116.
  return 16 + (x + 2 * y) % 220;
}
int RampC(int y) {
  // Chroma depends on the line alone, so it tells apart lines whose luma happens to agree.
  return y % 256;
}

// Each test loads the module and makes a custom job manager that reports to waiter_. Source() and
// Sink() put a generated pattern and a file-writing target into the job, and filters are added to
// either. The result is read in two ways: PreviewPicture() takes single pictures from a preview,
// while Convert() runs the whole job, waits for its end and loads the sink's files into yuv_ and
// pcm_.
class EngineFilters : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::make_unique<tv3test::TempDir>();
    // A fatal failure inside a helper only returns from that helper. The macro ends SetUp as well,
    // so the next step does not dereference a module that failed to load.
    ASSERT_NO_FATAL_FAILURE(enginetest::LoadEngine(module_));
    ASSERT_NO_FATAL_FAILURE(
        enginetest::CreateCustomJobMgr(*module_, &waiter_, VNT_CLIENT_EXPORT, jm_));
  }
  void TearDown() override {
    // The manager goes first, while the module whose code it runs is still loaded and the waiter
    // it reports to still exists.
    jm_.reset();
    unsetenv("VNT_SINK_WANT");
  }
  CVNTSrcModule* Source(const std::string& name) {
    CVNTSrcModule* src = nullptr;
    // EXPECT and not ASSERT, because a function that returns a value cannot hold a fatal
    // assertion.
    EXPECT_EQ(jm_->AddSourceFile(("/patterns/" + name).c_str(), &src, nullptr, 0), 0);
    return src;
  }
  CVNTDstModule* Sink() {
    EXPECT_EQ(jm_->SetDefaultTargetDir(out_->path().c_str()), 0);
    VNTPresetInfo sink{};
    for (int i = 0; i < jm_->GetTemplateCount(); ++i) {
      EXPECT_EQ(jm_->GetTemplate(i, &sink), 0);
      // Stops with the matching template still in sink, which is then used to make the target.
      if (std::string(sink.name) == "Sink") break;
    }
    CVNTDstModule* t = nullptr;
    EXPECT_EQ(jm_->AddTargetsFromTemplate(&sink, &t), 0);
    return t;
  }
  // The shipped filter preset of that name.
  VNTPresetInfo Shipped(int kind, const char* name) {
    VNTPresetInfo p{};
    // Indices count within one kind. The tests use kind 0 for picture filters and kind 1 for sound
    // filters.
    for (int i = 0; i < jm_->GetFilterPresetCount(kind); ++i) {
      EXPECT_EQ(jm_->GetFilterPreset(kind, i, &p), 0);
      if (std::string(p.name) == name) return p;
    }
    ADD_FAILURE() << "no filter preset " << name;
    return p;
  }
  // Finds the setting by its key and writes the text in the setting's own type. A failure here
  // ends only this function, and the test goes on with a failure recorded.
  static void Set(CVNTFltModule* f, const char* key, const char* value) {
    CVNTPropertyList* list = nullptr;
    ASSERT_EQ(f->GetPropertyList(&list), 0);
    for (int i = 0; i < list->count; ++i) {
      CVNTProperty* p = list->items[i];
      if (std::strcmp(p->GetKey(), key) != 0) continue;
      // Type 2 takes the text as it is, type 6 a double and the others a whole number. The type
      // matters: atoi would cut "0,5" to 0 and "-6.0206" to -6.
      int r = p->GetValueType() == 2   ? p->SetString(value)
              : p->GetValueType() == 6 ? p->SetDouble(std::atof(value))
                                       : p->SetLong(std::atoi(value));
      ASSERT_EQ(r, 0) << key;
      return;
    }
    FAIL() << "no setting " << key;
  }
  // Adds the filter behind those the source already has, so the order of these calls is the order
  // of the chain.
  CVNTFltModule* AddSourceFilter(CVNTSrcModule* src, int kind, const char* name) {
    VNTPresetInfo p = Shipped(kind, name);
    CVNTFltModule* f = nullptr;
    EXPECT_EQ(jm_->ApplySourceFilterPreset(src, &p, &f), 0) << Message(VNT_E_BAD_ARGUMENT);
    return f;
  }
  // The picture of the preview at a time: w x h YUY2 bytes.
  std::vector<uint8_t> PreviewPicture(CVNTPreview* preview, int64_t time, int* w, int* h) {
    TPISample* s = nullptr;
    const int r = preview->GetSample(time, &s);
    EXPECT_EQ(r, 0) << Message(r);
    // On failure the result is empty, and w and h keep what the caller put in them.
    if (r != 0 || !s) return {};
    const TPISampleBuffer* b = s->GetBuffer();
    *w = b->width, *h = b->height;
    std::vector<uint8_t> out;
    // Copied line by line because stride may be larger than the width * 2 bytes of picture. The
    // result has no padding, so callers can index it as (y * w + x) * 2.
    for (int y = 0; y < b->height; ++y)
      out.insert(out.end(), b->data + size_t(y) * b->stride,
                 b->data + size_t(y) * b->stride + size_t(b->width) * 2);
    // The sample goes back through the module's own release function, after its bytes have been
    // copied.
    module_->Function<VNTReleaseSampleFn>("ReleaseSampleMFC")(s);
    return out;
  }
  // Runs the job to its end and returns the message it ended with. The environment is set before
  // the start, and TearDown removes it again.
  int Convert(const char* want) {
    setenv("VNT_SINK_WANT", want, 1);
    EXPECT_EQ(jm_->StartConversion(FALSE), 0);
    // The files are read only after the end is reported; before that the sink may still be writing
    // them.
    const int end = waiter_.Wait();
    yuv_ = tv3test::ReadFile(out_->File("sink.yuv"));
    std::vector<uint8_t> pcm = tv3test::ReadFile(out_->File("sink.pcm"));
    // The bytes are taken as 16-bit samples. Dividing by 2 and multiplying again drops an odd last
    // byte: 5 bytes would give 2 samples.
    pcm_.assign(reinterpret_cast<const int16_t*>(pcm.data()),
                reinterpret_cast<const int16_t*>(pcm.data() + pcm.size() / 2 * 2));
    return end;
  }
  std::string Message(int status) {
    VNTErrorInfo info{};
    return jm_->GetErrorInfo(status, &info) == 0 ? info.message : "";
  }

  tv3test::ScopedRegistry registry_;
  std::unique_ptr<tv3test::TempDir> out_;
  std::unique_ptr<platform::LoadedModule> module_;
  Waiter waiter_;
  std::unique_ptr<JobManager> jm_;
  std::vector<uint8_t> yuv_;
  std::vector<int16_t> pcm_;
};

TEST_F(EngineFilters, CropCutsExactlyItsRectangleInPreviewAndConversion) {
  CVNTSrcModule* src = Source("720-480-3-1080000-48000-ramp.pat");
  CVNTFltModule* crop = AddSourceFilter(src, 0, "Crop");
  ASSERT_NE(crop, nullptr);
  // The four edges leave 720 - 16 - 32 = 672 pixels by 480 - 8 - 24 = 448 lines.
  Set(crop, "VNT_F_CropLeft", "16");
  Set(crop, "VNT_F_CropTop", "8");
  Set(crop, "VNT_F_CropRight", "32");
  Set(crop, "VNT_F_CropBottom", "24");
  CVNTPreview* preview = jm_->OpenFilterVideoPreview(src);
  ASSERT_NE(preview, nullptr);
  // Counts wrong pixels instead of checking each one, so a broken crop gives one failure and not
  // 301,056. The top left pixel must be the source's (16, 8), with luma 48 and chroma 8.
  auto expect_cropped = [](const uint8_t* p, int frame_first_byte) {
    int bad = 0;
    for (int y = 0; y < 448; ++y)
      for (int x = 0; x < 672; ++x) {
        const uint8_t* px = p + (size_t(y) * 672 + x) * 2;
        bad += px[0] != RampY(x + 16, y + 8) || px[1] != RampC(y + 8);
      }
    (void)frame_first_byte;
    return bad;
  };
  int w = 0, h = 0;
  std::vector<uint8_t> pic = PreviewPicture(preview, 0, &w, &h);
  ASSERT_EQ(w, 672);
  ASSERT_EQ(h, 448);
  EXPECT_EQ(expect_cropped(pic.data(), 0), 0);

  // The conversion hands the target the same rectangle in every picture.
  Sink();
  ASSERT_EQ(Convert("672 448 3 1080000 48000 2 16 1 1"), VNT_MSG_CNV_FINISHED)
      << Message(static_cast<int>(waiter_.status));
  // 602,112 bytes a picture. The source has 50 pictures, and the first and the last of them are
  // compared.
  const size_t frame = size_t(672) * 448 * 2;
  ASSERT_EQ(yuv_.size(), frame * 50);
  for (size_t n : {size_t{0}, size_t{49}}) EXPECT_EQ(expect_cropped(yuv_.data() + n * frame, 0), 0);

  // Without the filter the preview shows the whole picture again.
  ASSERT_EQ(jm_->RemoveSourceFilter(src, crop), 0);
  EXPECT_EQ(jm_->GetSourceFilter(src, 0), nullptr);
  // One second in, at 1,080,000 ticks a picture, is picture 25, so this is not the picture fetched
  // at time 0.
  pic = PreviewPicture(preview, 27000000, &w, &h);
  ASSERT_EQ(w, 720);
  ASSERT_EQ(h, 480);
  // The pixel at (0, 0) is left out below because the pattern puts its frame number there. The
  // cropped check needed no exception, as its rectangle starts at (16, 8).
  int bad = 0;
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 720; ++x)
      if (x + y > 0) bad += pic[(size_t(y) * 720 + x) * 2] != RampY(x, y);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(preview->Release(), 0);
}

TEST_F(EngineFilters, LetterboxPutsAWidePictureIntoAFourByThreeFrame) {
  CVNTSrcModule* src = Source("720-480-3-1080000-48000-wide-ramp.pat");
  CVNTDstModule* sink = Sink();
  VNTPresetInfo resize = Shipped(0, "Resize and letterbox");
  CVNTFltModule* box = nullptr;
  ASSERT_EQ(jm_->ApplyTargetFilterPreset(sink, &resize, &box), 0);
  Set(box, "VNT_F_Aspect", "1");  // 4:3
  // A 16:9 picture in a 4:3 frame keeps its shape in 360 of the 480 lines: bars of 60 lines.
  auto check = [](const uint8_t* p, const char* where) {
    int bar = 0, picture = 0;
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 720; ++x) {
        const uint8_t* px = p + (size_t(y) * 720 + x) * 2;
        // Black in YUY2 is luma 16 with both chroma bytes at 128.
        const bool black = px[0] == 16 && px[1] == 128;
        if (y < 60 || y >= 420)
          bar += !black;
        else
          picture += black;
      }
    EXPECT_EQ(bar, 0) << where << ": the bars are not black";
    // The ramp itself holds a few pixels that look black, where its luma wraps to 16 and its
    // chroma is 128. Up to four lines' worth is allowed; a missing picture would give 360 lines.
    EXPECT_LT(picture, 720 * 4) << where << ": the picture is missing";
  };
  CVNTPreview* preview = jm_->OpenTargetVideoPreview(src, sink);
  ASSERT_NE(preview, nullptr);
  int w = 0, h = 0;
  std::vector<uint8_t> pic = PreviewPicture(preview, 0, &w, &h);
  ASSERT_EQ(w, 720);
  ASSERT_EQ(h, 480);
  check(pic.data(), "preview");
  // The source's own preview knows nothing of the target's chain.
  CVNTPreview* plain = jm_->OpenFilterVideoPreview(src);
  std::vector<uint8_t> unboxed = PreviewPicture(plain, 0, &w, &h);
  EXPECT_EQ(unboxed[(size_t(10) * 720 + 300) * 2], RampY(300, 10));
  plain->Release();

  // The last two numbers are the pixel shape that goes with a 4:3 frame of this size: (4/3) /
  // (720/480) = 8/9.
  ASSERT_EQ(Convert("720 480 3 1080000 48000 2 16 8 9"), VNT_MSG_CNV_FINISHED)
      << Message(static_cast<int>(waiter_.status));
  const size_t frame = size_t(720) * 480 * 2;
  ASSERT_EQ(yuv_.size(), frame * 50);
  check(yuv_.data() + 10 * frame, "conversion");
  preview->Release();
}

TEST_F(EngineFilters, PictureFiltersChangeTheLevelsTheyShould) {
  // One filter with its settings, and the levels it must make of a pattern whose lines alternate
  // between luma 200 and 100.
  struct Case {
    const char* what;
    const char* source;
    const char* filter;
    std::vector<std::pair<const char*, const char*>> settings;
    int even_line, odd_line;  // luma the pattern's 200 and 100 lines become
    int chroma;
  };
  // Blending averages neighbouring lines: (200 + 100) / 2 = 150. Interpolating rebuilds the odd
  // lines from the even ones, so both become 200. Levels stretches 100..200 to 16..235. A contrast
  // of 50 halves the distance from a middle near 126: 200 becomes 163 and 100 becomes 113.
  const Case cases[] = {
      {"blend deinterlace", "720-480-2-1080000-48000.pat", "Deinterlace", {}, 150, 150, 128},
      {"interpolating deinterlace",
       "720-480-2-1080000-48000.pat",
       "Deinterlace",
       {{"VNT_F_Deinterlace", "1"}},
       200,
       200,
       128},
      {"brightness",
       "720-480-3-1080000-48000.pat",
       "Colour and levels",
       {{"VNT_F_Brightness", "10"}},
       210,
       110,
       128},
      {"levels",
       "720-480-3-1080000-48000.pat",
       "Colour and levels",
       {{"VNT_F_BlackLevel", "100"}, {"VNT_F_WhiteLevel", "200"}},
       235,
       16,
       128},
      {"contrast",
       "720-480-3-1080000-48000.pat",
       "Colour and levels",
       {{"VNT_F_Contrast", "50"}},
       163,
       113,
       128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes the source and filter of the previous case out, so that each filter is measured alone.
    ASSERT_EQ(jm_->ClearProject(), 0);
    CVNTSrcModule* src = Source(c.source);
    CVNTFltModule* f = AddSourceFilter(src, 0, c.filter);
    ASSERT_NE(f, nullptr);
    for (const auto& [key, value] : c.settings) Set(f, key, value);
    CVNTPreview* preview = jm_->OpenFilterVideoPreview(src);
    ASSERT_NE(preview, nullptr);
    int w = 0, h = 0;
    std::vector<uint8_t> pic = PreviewPicture(preview, 0, &w, &h);
    ASSERT_EQ(w, 720);
    // Lines well inside the picture; the first pixel carries the frame number.
    EXPECT_EQ(pic[(size_t(100) * 720 + 5) * 2], c.even_line);
    EXPECT_EQ(pic[(size_t(101) * 720 + 5) * 2], c.odd_line);
    // In YUY2 the byte after a luma byte is chroma. It stays at the neutral 128, since none of
    // these cases may tint the picture.
    EXPECT_EQ(pic[(size_t(101) * 720 + 5) * 2 + 1], c.chroma);
    preview->Release();
  }
}

TEST_F(EngineFilters, GainAndChannelMappingReachTheTarget) {
  CVNTSrcModule* src = Source("64-36-3-1080000-48000.pat");
  CVNTFltModule* gain = AddSourceFilter(src, 1, "Gain");
  // -6.0206 dB is a factor of 10^(-6.0206 / 20) = 0.5, which takes the tone's peak from 16384 to
  // 8192.
  Set(gain, "VNT_F_GainDb", "-6.0206");
  CVNTFltModule* map = AddSourceFilter(src, 1, "Channel mapping");
  // The map lists the source channels to hand on, so a single entry turns the sound into one
  // channel.
  Set(map, "VNT_F_ChannelMap", "0");
  Sink();
  ASSERT_EQ(Convert("64 36 3 1080000 48000 1 16 1 1"), VNT_MSG_CNV_FINISHED)
      << Message(static_cast<int>(waiter_.status));
  // 48000 samples a second for two seconds in one channel.
  ASSERT_EQ(pcm_.size(), size_t{96000});  // two seconds, one channel
  int peak = 0;
  for (int16_t v : pcm_) peak = std::max(peak, std::abs(int(v)));
  EXPECT_NEAR(peak, 8192, 2);  // half of the tone's 16384

  // A map naming a channel the sound lacks stops the start with the filter's reason.
  ASSERT_EQ(jm_->ClearProject(), 0);
  src = Source("64-36-3-1080000-48000.pat");
  map = AddSourceFilter(src, 1, "Channel mapping");
  // The sound has two channels, so an entry of 5 names none of them.
  Set(map, "VNT_F_ChannelMap", "0,5");
  Sink();
  // The waiter still holds the end of the first conversion. It is cleared so that the second wait
  // cannot take the old result for the new one.
  waiter_.end = 0;
  ASSERT_EQ(Convert("64 36 3 1080000 48000 2 16 1 1"), VNT_MSG_CNV_STOPWITHERROR);
  EXPECT_NE(Message(static_cast<int>(waiter_.status)).find("Channel mapping"), std::string::npos)
      << Message(static_cast<int>(waiter_.status));
}

TEST_F(EngineFilters, ChainsMoveRemoveAndKeepTheirKindsApart) {
  CVNTSrcModule* src = Source("64-36-3-1080000-48000.pat");
  CVNTFltModule* crop = AddSourceFilter(src, 0, "Crop");
  CVNTFltModule* gain = AddSourceFilter(src, 1, "Gain");
  CVNTFltModule* colour = AddSourceFilter(src, 0, "Colour and levels");
  // Lists the whole chain of the source as text. The loop ends at the null that GetSourceFilter
  // gives past the last filter.
  auto order = [&] {
    std::string out;
    for (int i = 0; CVNTFltModule* f = jm_->GetSourceFilter(src, i); ++i) {
      VNTPresetInfo d{};
      f->GetDescription(&d);
      out += std::string(d.name) + ";";
    }
    return out;
  };
  EXPECT_EQ(order(), "Crop;Gain;Colour and levels;");
  // Indices count among the filters of the same kind.
  ASSERT_EQ(jm_->MoveSourceFilter(src, colour, 0), 0);
  EXPECT_EQ(order(), "Colour and levels;Crop;Gain;");
  ASSERT_EQ(jm_->MoveSourceFilter(src, colour, 1), 0);
  EXPECT_EQ(order(), "Crop;Colour and levels;Gain;");
  // The chain holds three filters but only two for pictures, so 2 is out of range here. For the
  // same reason the only sound filter below cannot move to 1.
  EXPECT_NE(jm_->MoveSourceFilter(src, colour, 2), 0);
  EXPECT_NE(jm_->MoveSourceFilter(src, gain, 1), 0);
  // The crop belongs to the source, so a target's chain must refuse to remove it.
  EXPECT_NE(jm_->RemoveTargetFilter(Sink(), crop), 0);
  ASSERT_EQ(jm_->RemoveSourceFilter(src, crop), 0);
  EXPECT_NE(jm_->RemoveSourceFilter(src, crop), 0);
  EXPECT_EQ(order(), "Colour and levels;Gain;");
  // The sound chain has a preview of its own, which gives no pictures.
  CVNTPreview* sound = jm_->OpenFilterAudioPreview(src);
  ASSERT_NE(sound, nullptr);
  TPISample* none = nullptr;
  EXPECT_NE(sound->GetSample(0, &none), 0);
  EXPECT_EQ(none, nullptr);
  sound->Release();
}

TEST_F(EngineFilters, FilterPresetsOfTheUserCarryTheirSettings) {
  CVNTSrcModule* src = Source("720-480-3-1080000-48000-ramp.pat");
  CVNTFltModule* crop = AddSourceFilter(src, 0, "Crop");
  Set(crop, "VNT_F_CropLeft", "100");
  Set(crop, "VNT_F_CropBottom", "40");
  const int shipped = jm_->GetFilterPresetCount(0);
  ASSERT_EQ(jm_->SaveFilterPreset(crop, "Mine", "Side crop", "left 100", FALSE, 0), 0);
  // The name differs from the saved one only in case and still counts as taken. A shipped name is
  // refused in the next line even though that call passes TRUE.
  EXPECT_EQ(jm_->SaveFilterPreset(crop, "Mine", "side CROP", "", FALSE, 0), VNT_E_PRESET_EXISTS);
  EXPECT_EQ(jm_->SaveFilterPreset(crop, "Mine", "Crop", "", TRUE, 0), VNT_E_PRESET_READ_ONLY);
  ASSERT_EQ(jm_->GetFilterPresetCount(0), shipped + 1);
  EXPECT_EQ(jm_->GetFilterPresetCount(1), 2);  // sound presets stay apart
  VNTPresetInfo mine{};
  // The user's presets follow the shipped ones, so the old count is the index of the new preset.
  ASSERT_EQ(jm_->GetFilterPreset(0, shipped, &mine), 0);
  EXPECT_STREQ(mine.name, "Side crop");
  EXPECT_EQ(mine.kind, VNT_PRESET_KIND_FILTER);

  CVNTDstModule* sink = Sink();
  CVNTFltModule* applied = nullptr;
  ASSERT_EQ(jm_->ApplyTargetFilterPreset(sink, &mine, &applied), 0);
  ASSERT_EQ(jm_->GetTargetFilter(sink, 0), applied);
  VNTPresetInfo d{};
  applied->GetDescription(&d);
  EXPECT_STREQ(d.name, "Side crop");
  CVNTPreview* preview = jm_->OpenTargetVideoPreview(src, sink);
  int w = 0, h = 0;
  // Both crops: the source's and the preset's on the target.
  std::vector<uint8_t> pic = PreviewPicture(preview, 0, &w, &h);
  // The crop applies twice: 100 pixels on the left and 40 lines at the bottom, once on the source
  // and once on the target.
  EXPECT_EQ(w, 720 - 200);
  EXPECT_EQ(h, 480 - 80);
  // The first pixel left is the source's (200, 0), with luma 16 + 200 = 216.
  EXPECT_EQ(pic[0], RampY(200, 0));
  preview->Release();

  ASSERT_EQ(jm_->DeleteFilterPreset(&mine), 0);
  EXPECT_EQ(jm_->GetFilterPresetCount(0), shipped);
}

TEST_F(EngineFilters, SamplePicturePreviewsShowTheTargetChain) {
  CVNTDstModule* sink = Sink();
  VNTPresetInfo crop_preset = Shipped(0, "Crop");
  CVNTFltModule* crop = nullptr;
  ASSERT_EQ(jm_->ApplyTargetFilterPreset(sink, &crop_preset, &crop), 0);
  // Cuts away the left half of the 720 pixels.
  Set(crop, "VNT_F_CropLeft", "360");
  CVNTSrcModule* sample = nullptr;
  // The call makes a sample source of its own and hands it back beside the preview. The caller has
  // to release both.
  CVNTPreview* preview = jm_->OpenTargetVideoPreviewNew(&sample, sink, nullptr);
  ASSERT_NE(preview, nullptr);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(jm_->GetSourceCount(), 0);  // the sample source is not part of the job
  // The sample source goes first; the preview still holds it.
  EXPECT_EQ(sample->Release(), 0);
  int w = 0, h = 0;
  std::vector<uint8_t> pic = PreviewPicture(preview, 0, &w, &h);
  EXPECT_EQ(w, 360);
  EXPECT_EQ(h, 480);
  // The right half of the bars: green and darker, ending in black.
  EXPECT_EQ(pic[(size_t(240) * 360 + 355) * 2], 16);
  preview->Release();
  CVNTSrcModule* tone = nullptr;
  CVNTPreview* sound = jm_->OpenTargetAudioPreviewNew(&tone, sink);
  ASSERT_NE(sound, nullptr);
  TPISample* none = nullptr;
  EXPECT_NE(sound->GetSample(0, &none), 0);
  sound->Release();
  tone->Release();
}

TEST_F(EngineFilters, ChainsTravelWithProjectsAndExports) {
  CVNTSrcModule* src = Source("720-480-3-1080000-48000-ramp.pat");
  CVNTFltModule* crop = AddSourceFilter(src, 0, "Crop");
  Set(crop, "VNT_F_CropTop", "8");
  AddSourceFilter(src, 1, "Gain");
  CVNTDstModule* sink = Sink();
  VNTPresetInfo map_preset = Shipped(1, "Channel mapping");
  CVNTFltModule* map = nullptr;
  ASSERT_EQ(jm_->ApplyTargetFilterPreset(sink, &map_preset, &map), 0);
  Set(map, "VNT_F_ChannelMap", "1,0");
  // Writes every filter with its settings as text, source chains first, then a bar, then target
  // chains. Two managers hold the same chains when their texts are equal.
  auto describe = [](JobManager* jm) {
    std::string out;
    auto one = [&](CVNTFltModule* f) {
      VNTPresetInfo d{};
      f->GetDescription(&d);
      out += std::string(d.name) + "(";
      CVNTPropertyList* list = nullptr;
      f->GetPropertyList(&list);
      for (int i = 0; i < list->count; ++i) {
        char v[260] = {};
        // Each value is read as a string whatever its type, so one format serves all settings.
        list->items[i]->GetString(v);
        out += std::string(list->items[i]->GetKey()) + "=" + v + " ";
      }
      out += ") ";
    };
    for (int i = 0; CVNTSrcModule* s = jm->GetSource(i); ++i)
      for (int j = 0; CVNTFltModule* f = jm->GetSourceFilter(s, j); ++j) one(f);
    out += "| ";
    for (int i = 0; CVNTDstModule* t = jm->GetTarget(i); ++i)
      for (int j = 0; CVNTFltModule* f = jm->GetTargetFilter(t, j); ++j) one(f);
    return out;
  };
  const std::string expected = describe(jm_.get());
  // Makes sure the text really holds a changed setting; otherwise the comparisons below could pass
  // on texts that show nothing.
  ASSERT_NE(expected.find("VNT_F_CropTop=8"), std::string::npos) << expected;
  const std::string project = out_->File("filters.TVP");
  ASSERT_EQ(jm_->SaveProject(project.c_str()), 0);
  char* text = nullptr;
  // The engine allocates the text and the caller frees it, here with std::free once the import has
  // read it.
  ASSERT_EQ(jm_->ExportProject(&text, 0, FALSE), 0);

  JobManager* raw = nullptr;
  ASSERT_EQ(module_->Function<VNTCreateJobMgrFn>("CreateJobMgr")(&raw, nullptr, nullptr, 851), 0);
  std::unique_ptr<JobManager> other(raw);
  ASSERT_EQ(other->OpenProject(project.c_str()), 0);
  EXPECT_EQ(describe(other.get()), expected);
  // The export's targets keep their chains (the host export moves a job this way).
  ASSERT_EQ(other->ClearProject(), 0);
  ASSERT_EQ(other->ImportProject(text), 0);
  std::free(text);
  // The import brings targets but no sources, so the text begins at the bar. The expected text is
  // cut there to match.
  EXPECT_EQ(describe(other.get()), expected.substr(expected.find("| ")));
}

TEST_F(EngineFilters, ThumbnailsShowTheWholePictureAtTheirSize) {
  CVNTSrcModule* src = Source("720-480-3-1080000-48000.pat");
  win::HBITMAP bitmap = nullptr;
  const int64_t at = 27000000;
  ASSERT_EQ(src->GetThumbnail(90, 60, &bitmap, &at), 0) << Message(VNT_FAILED);
  int w = 0, h = 0;
  std::basic_string<uint32_t> pixels;
  ASSERT_TRUE(win::GetBitmapPixels(bitmap, &w, &h, &pixels));
  EXPECT_EQ(w, 90);
  EXPECT_EQ(h, 60);
  // Lines of 200 and 100 averaged into grey: about 156 in full-range RGB, alike in R, G, B.
  const uint32_t p = pixels[size_t(30) * 90 + 45];
  const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  EXPECT_NEAR(r, 156, 6);
  EXPECT_NEAR(g, r, 3);
  EXPECT_NEAR(b, r, 3);
  // The bitmap belongs to the caller, who deletes it. The call below asks for a width of zero and
  // must be refused.
  win::DeleteObject(bitmap);
  EXPECT_NE(src->GetThumbnail(0, 60, &bitmap, &at), 0);
}

}  // namespace
