// Timed units and the presentation end of a unit: the times the wrappers report, what they
// forward, and the duration rule of every stream kind.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "../stream_info_doubles.h"
#include "qverror/exceptions.h"
#include "qvmpegrd/timed_parser_unit.h"

namespace {

using qvmpegrd::detail::FindPTT;

// Times and bytes every fake unit has.
template <class Base>
class FakeUnit : public Base {
 public:
  // The flags say which of the times count; the times themselves are stored whatever the flags
  // are. A size of n gives n zero bytes, and the default of 0 suits kinds whose duration does not
  // depend on the byte count.
  FakeUnit(int flags, int64_t pts, uint32_t size = 0, int64_t ptt = 0)
      : flags_(flags), pts_(pts), ptt_(ptt), bytes_(size) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }
  int GetTimeFlags() const override { return flags_; }
  int64_t GetPTS() const override { return pts_; }
  // One tick below the PTS, so a wrapper that passed this on would report 4 for a unit made with
  // PTS 5, not the time it was given.
  int64_t GetDTS() const override { return pts_ - 1; }
  int64_t GetPTT() const override { return ptt_; }

 private:
  int flags_;
  int64_t pts_, ptt_;
  std::vector<uint8_t> bytes_;
};

// Answers 0 to the general stream questions, so a derived info spells out only what its own kind
// adds.
template <class Base>
class FakeInfo : public Base {
 public:
  int GetStreamType() const override { return 0; }
  int GetBitRate() const override { return 0; }
  int GetBufferSize() const override { return 0; }
};

class VideoInfo : public qvmpegrdtest::VideoInfoDouble {
 public:
  // The rate is kept as a fraction, so 30000/1001 stays exact: a frame lasts 27000000 * 1001 /
  // 30000 = 900900 ticks and a field 450450.
  explicit VideoInfo(qvvideo::Rational frame_rate) {
    rate = frame_rate;
    stream_type = 0;
  }
};

class VideoUnit : public qvmpegrdtest::PictureDouble<FakeUnit<qvmpeg::MpegVideoUnit>> {
 public:
  // Only the PTS is flagged, so a ptt passed here is reported by GetPTT without counting as a
  // given presentation end. The two offsets differ from each other and from 0, which lets a
  // forwarding check tell them apart.
  VideoUnit(int64_t pts, int field_count, int64_t ptt = 0)
      : PictureDouble(qvmpeg::kTimePTS, pts, 16, ptt) {
    fields = field_count;
    gop_offset = 7;
    picture_offset = 3;
  }
};

class AudioInfo : public FakeInfo<qvmpeg::MpegAudioInfo> {
 public:
  explicit AudioInfo(int rate) : rate_(rate) {}
  int GetSampleRate() const override { return rate_; }
  bool GetProtectionBit() const override { return true; }
  int GetMode() const override { return 0; }
  bool GetCopyright() const override { return false; }
  bool GetOriginal() const override { return false; }
  int GetEmphasis() const override { return 0; }

 private:
  int rate_;
};

class AudioUnit : public FakeUnit<qvmpeg::MpegAudioUnit> {
 public:
  AudioUnit(int64_t pts, int samples) : FakeUnit(qvmpeg::kTimePTS, pts), samples_(samples) {}
  // Null on purpose: the sample rate can then come only from the info handed to FindPTT next to
  // the unit.
  boost::intrusive_ptr<qvmpeg::MpegAudioInfo> GetInfo() const override { return nullptr; }
  int GetSamplesPerFrame() const override { return samples_; }

 private:
  int samples_;
};

class Aes3Info : public FakeInfo<qvaes3::Smpte302mInfo> {
 public:
  Aes3Info(int channels, int bits) : channels_(channels), bits_(bits) {}
  int GetChannels() const override { return channels_; }
  int GetBitsPerSample() const override { return bits_; }
  int GetVideoFrameMode() const override { return 0; }

 private:
  int channels_, bits_;
};

class Aes3Unit : public FakeUnit<qvaes3::Smpte302mUnit> {
 public:
  // The byte count matters here, because the number of samples is worked out from it. Each channel
  // pair takes 5, 6 or 7 bytes per sample at 16, 20 or 24 bits.
  Aes3Unit(int64_t pts, uint32_t size) : FakeUnit(qvmpeg::kTimePTS, pts, size) {}
  boost::intrusive_ptr<qvaes3::Smpte302mInfo> GetInfo() const override { return nullptr; }
};

class Ac3Info : public qvmpegrdtest::Ac3InfoDouble {
 public:
  // Takes the stream's rate code, not a rate in Hz: 0, 1 and 2 are 48, 44.1 and 32 kHz, and 3 has
  // no rate.
  explicit Ac3Info(int fscod_code) { fscod = fscod_code; }
};

class Ac3Unit : public FakeUnit<qvmpeg::Ac3Unit> {
 public:
  // The one kind here that also flags a DTS. With PTS 1000 the DTS is 999, so an end counted from
  // the wrong time would be off by one tick.
  explicit Ac3Unit(int64_t pts) : FakeUnit(qvmpeg::kTimePTS | qvmpeg::kTimeDTS, pts) {}
  boost::intrusive_ptr<qvmpeg::Ac3Info> GetInfo() const override { return nullptr; }
};

class LpcmInfo : public FakeInfo<qvmpeg::VobPcmInfo> {
 public:
  LpcmInfo(int rate, int channels, int bits) : rate_(rate), channels_(channels), bits_(bits) {}
  int GetSampleRate() const override { return rate_; }
  int GetChannels() const override { return channels_; }
  int GetBitsPerSample() const override { return bits_; }

 private:
  int rate_, channels_, bits_;
};

class LpcmUnit : public FakeUnit<qvmpeg::VobPcmUnit> {
 public:
  // The size gives the duration: 7680 bytes of 2 channels at 16 bits are 7680 / 4 = 1920 samples
  // per channel, or 1080000 ticks at 48 kHz.
  LpcmUnit(int64_t pts, uint32_t size) : FakeUnit(qvmpeg::kTimePTS, pts, size) {}
  boost::intrusive_ptr<qvmpeg::VobPcmInfo> GetInfo() const override { return nullptr; }
};

class AacInfo : public FakeInfo<qvaac::AACInfo> {
 public:
  int GetId() const override { return 0; }
  int GetProtectionAbsent() const override { return 1; }
  int GetProfile() const override { return 1; }
  int GetChannels() const override { return 2; }
  int GetSampleRate() const override { return 48000; }
};

class AacUnit : public FakeUnit<qvaac::AACUnit> {
 public:
  explicit AacUnit(int64_t pts) : FakeUnit(qvmpeg::kTimePTS, pts, 9) {}
  int GetBufferFullness() const override { return 0x7FF; }
  int GetRawDataBlockCount() const override { return 1; }
  int GetSampleCount() const override { return 1024; }
  boost::intrusive_ptr<qvaac::AACInfo> GetInfo() const override { return nullptr; }
};

class SubPicInfo : public FakeInfo<qvvob::SubPicInfo> {
 public:
  const uint8_t* GetPalette() const override { return palette_; }
  uint8_t palette_[48] = {};
};

class VbiUnit : public FakeUnit<qvmediastream::VBIUnit> {
 public:
  explicit VbiUnit(int64_t pts) : FakeUnit(qvmpeg::kTimePTS, pts, 720) {}
  int GetTypeCode() const override { return 2; }
  int GetLineFormat() const override { return 0; }
  int GetFieldFlag() const override { return 1; }
  int GetModeFlag() const override { return 0; }
  int GetLineNumber() const override { return 21; }
};

// Belongs to no particular stream kind, so FindPTT has to recognise the unit itself, as with VBI,
// or refuse.
class PlainInfo : public FakeInfo<qvmpeg::MpegElmInfo> {};

using UnitPtr = boost::intrusive_ptr<qvmpeg::MpegElmUnit>;
using InfoPtr = boost::intrusive_ptr<qvmpeg::MpegElmInfo>;

// All ends are in 27 MHz ticks. For 302M, 7000 bytes of one 24-bit pair are 7000 / 7 = 1000
// samples, or 562500 ticks; in the 20-bit case three pairs take 18 bytes per sample and the 5
// bytes left over add nothing. AC-3 frames hold 1536 samples, hence 864000 at 48 kHz. Sub-pictures
// and VBI have no duration, so they end at their PTS.
TEST(FindPTT, EndIsPtsPlusTheKindsDuration) {
  struct Case {
    const char* what;
    UnitPtr unit;
    InfoPtr info;
    int64_t end;
  };
  // Not 0, so a result that left out the PTS would fail in every case.
  const int64_t p = 1000;
  // Quotients that are not whole are cut, not rounded: 1152 samples at 44.1 kHz last 705306.12
  // ticks and count as 705306.
  const Case cases[] = {
      {"video 29.97 three fields", new VideoUnit(p, 3), new VideoInfo({30000, 1001}),
       p + 3 * 450450},
      {"video 25 two fields", new VideoUnit(p, 2), new VideoInfo({25, 1}), p + 1080000},
      {"video field picture", new VideoUnit(p, 1), new VideoInfo({30000, 1001}), p + 450450},
      {"MPEG audio 1152 at 48 kHz", new AudioUnit(p, 1152), new AudioInfo(48000), p + 648000},
      {"MPEG audio 1152 at 44.1 kHz", new AudioUnit(p, 1152), new AudioInfo(44100),
       p + 1152 * 27000000LL / 44100},
      {"302M 2 ch 24 bit 7000 bytes", new Aes3Unit(p, 7000), new Aes3Info(2, 24), p + 562500},
      {"302M 8 ch 16 bit", new Aes3Unit(p, 20 * 1920), new Aes3Info(8, 16), p + 1080000},
      {"302M 6 ch 20 bit", new Aes3Unit(p, 18 * 1602 + 5), new Aes3Info(6, 20),
       p + 1602 * 27000000LL / 48000},
      {"AC-3 48 kHz", new Ac3Unit(p), new Ac3Info(0), p + 864000},
      {"AC-3 44.1 kHz", new Ac3Unit(p), new Ac3Info(1), p + 41472000000LL / 44100},
      {"AC-3 32 kHz", new Ac3Unit(p), new Ac3Info(2), p + 1296000},
      {"LPCM 2 ch 16 bit", new LpcmUnit(p, 7680), new LpcmInfo(48000, 2, 16), p + 1080000},
      {"LPCM 6 ch 24 bit 96 kHz", new LpcmUnit(p, 1800), new LpcmInfo(96000, 6, 24),
       p + 100 * 27000000LL / 96000},
      {"AAC 1024 at 48 kHz", new AacUnit(p), new AacInfo(), p + 576000},
      {"sub-picture", new VbiUnit(p), new SubPicInfo(), p},
      {"VBI under any info", new VbiUnit(p), new PlainInfo(), p},
  };
  for (const Case& c : cases) EXPECT_EQ(FindPTT(c.unit, c.info), c.end) << c.what;
}

TEST(FindPTT, PresentationEndGivenWins) {
  // The unit and the info are both of no known kind, which would be refused without the flagged
  // end. So the end must be looked at before any duration rule.
  UnitPtr u(new FakeUnit<qvmpeg::MpegElmUnit>(qvmpeg::kTimePTS | qvmpeg::kTimePTT, 5, 0, 99));
  EXPECT_EQ(FindPTT(u, new PlainInfo()), 99);
}

TEST(FindPTT, RefusesWhatItCannotTime) {
  // Turns the outcome into text, so that a call which does not throw fails the comparison too.
  auto message = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no exception";
  };
  // The PTS value 5 is there but not flagged, and the flag decides. The info is a valid audio one,
  // so it cannot be the cause of the refusal.
  UnitPtr untimed(new FakeUnit<qvmpeg::MpegElmUnit>(0, 5));
  EXPECT_EQ(message([&] { FindPTT(untimed, new AudioInfo(48000)); }),
            "[qvmpegrd::detail::FindPTT] pUnit must have PTS.");
  // Now the PTS is flagged, but neither object tells a kind.
  UnitPtr plain(new FakeUnit<qvmpeg::MpegElmUnit>(qvmpeg::kTimePTS, 5));
  EXPECT_EQ(message([&] { FindPTT(plain, new PlainInfo()); }),
            "[qvmpegrd::detail::FindPTT] Sorry, not supported yet.");
  // One depth below the permitted ones, one between 8 and 16, and one above. The exception must
  // also carry the parameter, the value found and the values expected.
  for (int bits : {8, 12, 32}) {
    try {
      FindPTT(new Aes3Unit(0, 700), new Aes3Info(2, bits));
      ADD_FAILURE() << bits;
    } catch (const qverror::InvalidStreamParamException& e) {
      EXPECT_NE(std::string(e.what()).find("SMPTE302M supports only 16/20/24 bits"),
                std::string::npos);
      EXPECT_EQ(e.GetParameterName(), "sample bits");
      EXPECT_EQ(e.GetValue(), std::to_string(bits) + " bits");
      EXPECT_EQ(e.GetExpectedValue(), "16/20/24 bits");
    }
  }
  // Rates the table has no entry for fail as bad stream parameters, never as a division by 0.
  EXPECT_THROW(FindPTT(new Ac3Unit(0), new Ac3Info(3)), qverror::InvalidStreamParamException);
  EXPECT_THROW(FindPTT(new AudioUnit(0, 1152), new AudioInfo(0)),
               qverror::InvalidStreamParamException);
  // With 0 channels a sample takes 0 bytes, which would be the divisor for the byte count.
  EXPECT_THROW(FindPTT(new LpcmUnit(0, 100), new LpcmInfo(48000, 0, 16)),
               qverror::InvalidStreamParamException);
  EXPECT_THROW(FindPTT(new VideoUnit(0, 2), new VideoInfo({0, 1})),
               qverror::InvalidStreamParamException);
}

TEST(TimedUnits, TimesFlagsAndForwarding) {
  using namespace qvmpegrd::detail;
  boost::intrusive_ptr<AudioUnit> audio(new AudioUnit(5, 1152));
  // The wrapper's arguments are PTS, DTS and the unit. Equal times are reported as a PTS alone,
  // flags 1, while GetDTS still answers 100; different times give flags 3.
  UnitPtr same = kWrapMpegAudio(100, 100, audio);
  EXPECT_EQ(same->GetTimeFlags(), 1);
  EXPECT_EQ(same->GetPTS(), 100);
  EXPECT_EQ(same->GetDTS(), 100);
  EXPECT_EQ(same->GetPTT(), 0);
  UnitPtr differ = kWrapMpegAudio(100, 90, audio);
  EXPECT_EQ(differ->GetTimeFlags(), 3);
  EXPECT_EQ(differ->GetDTS(), 90);
  // The wrapper has to be a unit of the same kind as the one inside, or later elements could not
  // ask it for the kind's own values.
  auto* typed = dynamic_cast<qvmpeg::MpegAudioUnit*>(differ.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->GetSamplesPerFrame(), 1152);

  boost::intrusive_ptr<VbiUnit> vbi(new VbiUnit(5));
  // VBI lines have no decoding time: the 90 passed in is dropped, leaving flags 1 and a DTS of 0.
  UnitPtr timed_vbi = kWrapVBI(100, 90, vbi);
  EXPECT_EQ(timed_vbi->GetTimeFlags(), 1);
  EXPECT_EQ(timed_vbi->GetDTS(), 0);
  // The same address, not just equal bytes: the wrapper shares the inner unit's buffer, which is
  // why it must keep that unit alive.
  EXPECT_EQ(timed_vbi->GetBuffer(), vbi->GetBuffer());
  EXPECT_EQ(timed_vbi->GetSize(), 720u);
  EXPECT_EQ(dynamic_cast<qvmediastream::VBIUnit*>(timed_vbi.get())->GetLineNumber(), 21);

  // The video wrapper alone keeps the picture's own presentation end.
  boost::intrusive_ptr<VideoUnit> picture(new VideoUnit(5, 3, 4242));
  UnitPtr timed_video = kWrapVideo(10, 7, picture);
  EXPECT_EQ(timed_video->GetTimeFlags(), 3);
  EXPECT_EQ(timed_video->GetPTT(), 4242);
  auto* v = dynamic_cast<qvmpeg::MpegVideoUnit*>(timed_video.get());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->GetGopHeaderOffset(), 7);
  EXPECT_EQ(v->GetFieldCount(), 3);
  EXPECT_EQ(v->GetBuffer(), picture->GetBuffer());

  boost::intrusive_ptr<AacUnit> aac(new AacUnit(5));
  UnitPtr timed_aac = kWrapAac(1, 1, aac);
  auto* a = dynamic_cast<qvaac::AACUnit*>(timed_aac.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetSampleCount(), 1024);
  EXPECT_EQ(a->GetBufferFullness(), 0x7FF);

  // A unit of another kind than the branch's is a wiring fault, not an end of stream.
  EXPECT_THROW(kWrapAc3(1, 1, audio), std::logic_error);
}

TEST(TimedUnits, WrapperHoldsOneReference) {
  boost::intrusive_ptr<AudioUnit> audio(new AudioUnit(5, 1152));
  // Taken as a baseline, so the test depends only on the change in the count.
  const int before = audio->RefCountForTesting();
  {
    // Temporary references made by the call are gone once this statement ends, so the one extra
    // that remains is the wrapper's own. Closing the block destroys the wrapper and must give it
    // back.
    UnitPtr timed = qvmpegrd::detail::kWrapMpegAudio(1, 1, audio);
    EXPECT_EQ(audio->RefCountForTesting(), before + 1);
  }
  EXPECT_EQ(audio->RefCountForTesting(), before);
}

}  // namespace
