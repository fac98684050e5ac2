// The host-sample ends and the pixel-aspect arithmetic: conversions of PCM containers, the
// format checks and the display aspect of known and computed rasters.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "qverror/exceptions.h"
#include "qvtransvue/pixel_aspect_option.h"
#include "qvtransvue/transvue_audio_target.h"
#include "qvtransvue/transvue_video_target.h"
#include "tv3test/stream_doubles.h"

namespace {

// Feeds hand-made units to the audio and video targets and checks what lands in the host's sample
// buffers. Pcm and Picture are in-memory units, served by list sources that report no format
// themselves, so the format travels with each unit. Each delivery builds a source, activates it,
// connects a fresh target and calls NextSample on a caller-owned buffer; a mismatch surfaces as an
// exception from that chain. The last test needs no stream and checks the display aspect
// PixelAspectOption derives from raster size and pixel aspect.
class Pcm : public qvpcm::PcmUnit {
 public:
  Pcm(std::vector<uint8_t> bytes, qvpcm::PcmInfoPtr info) : bytes_(std::move(bytes)), info_(info) {}
  // Channels are interleaved, so channel n starts n containers into the data: with 2-byte
  // containers, channel 1 starts at byte 2. The const_cast is needed because a const method must
  // return a writable pointer.
  uint8_t* GetChannelData(int32_t ch) const override {
    return const_cast<uint8_t*>(bytes_.data()) + ch * info_->GetContainerSize();
  }
  // Counted in containers, not bytes: the next sample of a channel lies one container per channel
  // further on.
  int32_t GetChannelStep(int32_t) const override { return info_->GetChannels(); }
  // Samples per channel; 6 bytes of mono in 3-byte containers give 2. The division drops an
  // incomplete trailing group.
  int32_t GetSampleCount() const override {
    return int32_t(bytes_.size() / (info_->GetContainerSize() * info_->GetChannels()));
  }
  void GetInfo(qvpcm::PcmInfoPtr& info) const override { info = info_; }

 private:
  std::vector<uint8_t> bytes_;
  qvpcm::PcmInfoPtr info_;
};

class PcmList : public tv3test::ListSource<qvpcm::PcmSource, Pcm> {
 public:
  using ListSource::ListSource;
  void GetInfo(qvpcm::PcmInfoPtr& info) override { info.reset(); }
};

struct AudioBuffer {
  TPISampleBuffer buffer{};
  TPISample sample{};
  std::vector<uint8_t> data;
  // Four bytes per sample leave room for the widest format used here, the 24-bit samples stored in
  // 32-bit words, so capacity counts samples and not bytes.
  AudioBuffer(uint32_t bits, uint32_t channels, uint32_t capacity) : data(capacity * 4 * channels) {
    buffer.capacity = capacity;
    buffer.sample_rate = 48000;
    buffer.channels = channels;
    buffer.bits_per_sample = bits;
    buffer.speaker_mask = channels == 2 ? 3 : 4;
    buffer.audio_data = data.data();
    buffer.audio_bytes = data.size();
    sample.stream_kind = 1;
    // The sample points at this object's own buffer, and the buffer at its own vector. A copied
    // AudioBuffer would still point into the original, so it is passed by reference.
    sample.buffer = &buffer;
  }
};

// Sends one mono 48000 Hz unit through a new target. The source must be active before the target
// pulls from it. Returns what NextSample returns and lets its exceptions through to the caller.
bool Deliver(const std::vector<uint8_t>& bytes, int bits, int container, AudioBuffer& out) {
  qvpcm::PcmInfoPtr info(new qvpcm::BasicPcmInfo(48000, bits, container, 1, 4, 1));
  std::deque<boost::intrusive_ptr<Pcm>> units = {new Pcm(bytes, info)};
  boost::intrusive_ptr<PcmList> source(new PcmList(units));
  source->SafeActivate();
  qvtransvue::TransvueAudioTargetPtr target = qvtransvue::TransvueAudioTarget::CreateInstance();
  target->Connect(source);
  return target->NextSample(&out.sample);
}

TEST(TransvueAudioTarget, ContainersBecomeTheHostsSampleSize) {
  {
    AudioBuffer out(24, 1, 4);
    // The first three bytes are little-endian 0x332211; moved up by 8 bits into a 32-bit word they
    // become 0x33221100.
    ASSERT_TRUE(Deliver({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 24, 3, out));
    uint32_t v[2];
    std::memcpy(v, out.data.data(), 8);
    EXPECT_EQ(v[0], 0x33221100u);  // left-aligned, low byte 0
    EXPECT_EQ(v[1], 0x66554400u);
    EXPECT_EQ(out.buffer.sample_count, 2u);
  }
  {
    AudioBuffer out(16, 1, 4);
    // The four bytes are little-endian 0x12340000, with the 16 significant bits at the top.
    ASSERT_TRUE(Deliver({0x00, 0x00, 0x34, 0x12}, 16, 4, out));
    int16_t s;
    std::memcpy(&s, out.data.data(), 2);
    EXPECT_EQ(s, 0x1234);  // the high half of the container
  }
}

TEST(TransvueAudioTarget, MismatchesNameWhatDiffers) {
  // Room for one sample, while the unit delivered below holds two.
  AudioBuffer small(16, 1, 1);
  try {
    Deliver({1, 0, 2, 0}, 16, 2, small);
    FAIL();
  } catch (const qverror::InvalidStreamParamException& e) {
    EXPECT_NE(std::string(e.what()).find("Excess Audio"), std::string::npos) << e.what();
  }
  // Eight samples of room rule out the capacity error, so the exception must come from the layout:
  // two channels here against one in the unit.
  AudioBuffer stereo(16, 2, 8);
  EXPECT_THROW(Deliver({1, 0, 2, 0}, 16, 2, stereo), qverror::InvalidStreamParamException);
}

// A picture of two bytes per pixel filled with 7, so copied bytes stand out from the zeroed host
// buffer. Its line count comes from h and is independent of the frame size its info claims.
class Picture : public qvvideo::VideoUnit {
 public:
  Picture(int w, int h, qvvideo::VideoInfoPtr info)
      : w_(w), h_(h), data_(size_t(w) * h * 2, 7), info_(info) {}
  int32_t GetLineCount() const override { return h_; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return const_cast<uint8_t*>(data_.data()); }
  int32_t GetStride() const override { return 2 * w_; }
  qvvideo::Region GetRegion() const override { return {}; }
  void GetInfo(qvvideo::VideoInfoPtr& info) const override { info = info_; }

 private:
  int w_, h_;
  std::vector<uint8_t> data_;
  qvvideo::VideoInfoPtr info_;
};

class SizeInfo : public qvvideo::HasFrameSize {
 public:
  SizeInfo(int w, int h) : w_(w), h_(h) {}
  qvvideo::FrameSize GetFrameSize() const override { return {w_, h_}; }

 private:
  int w_, h_;
};

class PictureList : public tv3test::ListSource<qvvideo::VideoSource, Picture> {
 public:
  using ListSource::ListSource;
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info.reset(); }
};

TEST(TransvueVideoTarget, CopiesRowsAndRefusesOtherFormats) {
  struct Case {
    uint32_t pixel_type;
    int unit_w, unit_h, lines;
    const char* error;  // null: copied
  };
  const Case cases[] = {
      {TPI_PIXEL_YUY2, 64, 48, 48, nullptr},
      {TPI_PIXEL_YUY2, 64, 48, 40, nullptr},  // a unit with fewer lines than its info claims
      {TPI_PIXEL_YUY2, 32, 48, 48, "Framesize mismatch"},
      {TPI_PIXEL_YUVA32, 64, 48, 48, "unrecognized color format"},
      {TPI_PIXEL_BGR24, 64, 48, 48, "Color format_RGB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pixel_type);
    qvvideo::VideoInfoPtr info(new SizeInfo(c.unit_w, c.unit_h));
    // Passes the case's line count as the height while the info keeps unit_h, so a unit can hold
    // 40 lines and still claim 48.
    struct Short : Picture {
      Short(int w, int lines, qvvideo::VideoInfoPtr i) : Picture(w, lines, i) {}
    };
    std::deque<boost::intrusive_ptr<Picture>> units = {new Short(c.unit_w, c.lines, info)};
    boost::intrusive_ptr<PictureList> source(new PictureList(units));
    source->SafeActivate();
    qvtransvue::TransvueVideoTargetPtr target = qvtransvue::TransvueVideoTarget::CreateInstance();
    target->Connect(source);
    std::vector<uint8_t> data(64 * 48 * 2, 0);
    TPISampleBuffer b{};
    b.pixel_type = c.pixel_type;
    b.width = 64;
    b.height = 48;
    // 64 pixels at two bytes each, the same as the unit's stride, so rows follow one another
    // without padding.
    b.stride = 128;
    b.data = data.data();
    TPISample s{};
    s.buffer = &b;
    if (c.error) {
      try {
        target->NextSample(&s);
        ADD_FAILURE();
      } catch (const qverror::InvalidStreamParamException& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      continue;
    }
    ASSERT_TRUE(target->NextSample(&s));
    // With 40 lines, byte 40 * 128 - 1 = 5119 is the last one copied, and byte 5120 must still
    // hold the initial 0.
    EXPECT_EQ(data[size_t(c.lines) * 128 - 1], 7);
    if (c.lines < 48) {
      EXPECT_EQ(data[size_t(c.lines) * 128], 0);
    }
    // The list held a single unit, so a second request reports the end of the stream.
    EXPECT_FALSE(target->NextSample(&s));
  }
}

TEST(PixelAspectOption, DisplayAspectFollowsThePixelAspect) {
  struct Case {
    int w, h, px, py, ax, ay;
  };
  // The 1920 and 1440 rasters reduce exactly: 1440 * 4 : 1080 * 3 = 5760:3240 = 16:9. The 720 ones
  // do not: 720 * 6 : 480 * 5 is 9:5, and 720 * 64 : 608 * 45 is 32:19, yet 16:9 is expected for
  // both.
  const Case cases[] = {{720, 480, 9, 10, 4, 3},
                        {720, 480, 6, 5, 16, 9},
                        {720, 608, 64, 45, 16, 9},
                        {1920, 1080, 1, 1, 16, 9},
                        {1440, 1080, 4, 3, 16, 9}};
  for (const Case& c : cases) {
    TPIConfigList list;
    PixelAspectOption option(0);
    int32_t pair[2] = {c.px, c.py};
    option.AddItems(list, pair, c.w, c.h);
    EXPECT_EQ(option.DisplayAspect()[0], c.ax) << c.w << "x" << c.h;
    EXPECT_EQ(option.DisplayAspect()[1], c.ay) << c.w << "x" << c.h;
    ASSERT_NE(list.FindKey("PixelAspect_X"), nullptr);
    EXPECT_EQ(option.OnChange(list.FindKey("PixelAspect_X"), c.w, c.h),
              PixelAspectOption::kChanged);
    // A null item is accepted and reported as no change.
    EXPECT_EQ(option.OnChange(nullptr, c.w, c.h), 0);
  }
}

}  // namespace
