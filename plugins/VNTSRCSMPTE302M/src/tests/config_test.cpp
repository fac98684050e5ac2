// The import configuration on ffmpeg-made files: frame durations with and without film
// decoding, pixel aspect, stream choices as stream component identifiers.
#include "vntsrc302/config.h"

#include <gtest/gtest.h>

#include "config_owner.h"
#include "inprocess.h"
#include "tpi/formats.h"
#include "tv3test/support.h"
#ifdef VNTSRC302_HAVE_SAF_MAKER
#include "saf_maker.h"
#endif

namespace {

using vntsrc302::CConfig;

// The base is built first, from a null plug-in, and only then does the constructor body bring up
// the in-process host. A test declares its Owner before the CConfig that is given its address, so
// the owner is destroyed after the configuration.
struct Owner : importtest::ConfigOwnerStub {
  Owner() : ConfigOwnerStub(nullptr) { importtest::InProcessHost(); }
};

// Makes a one-second MPEG-2 transport stream with an MP2 tone. The codec, field and aspect options
// apply to the output, so they are appended after both inputs. An empty result means the file
// could not be had, which the callers assert on. Two tests ask for import_cfg_25i.ts and must keep
// passing the same arguments, since they share the name.
std::string Video(const std::string& name, const std::string& size, const std::string& rate,
                  bool interlaced, const std::string& aspect = "") {
  std::vector<std::string> args = {
      "-f",   "lavfi",     "-i", "testsrc=size=" + size + ":rate=" + rate + ":duration=1",
      "-f",   "lavfi",     "-i", "sine=d=1",
      "-c:v", "mpeg2video"};
  if (interlaced) args.insert(args.end(), {"-flags", "+ilme+ildct", "-top", "1"});
  if (!aspect.empty()) args.insert(args.end(), {"-aspect", aspect});
  args.insert(args.end(), {"-c:a", "mp2", "-f", "mpegts"});
  return tv3test::EnsureMedia(name, args);
}

TEST(ImportConfig, FrameDurationWithAndWithoutFilmDecoding) {
  // Durations are in 27 MHz units: 27000000 * 1001 / 30000 = 900900. Film decoding turns 29.97
  // interlaced into 27027000 / 24 = 1126125, which is 23.976 pictures a second, and 50p into 25 a
  // second. The 25 interlaced file keeps its 1080000 either way.
  struct Case {
    const char* name;
    const char* rate;
    bool interlaced;
    int64_t plain;
    int64_t num, den;  // with film decoding on
  } cases[] = {
      {"import_cfg_2997i.ts", "30000/1001", true, 900900, 27027000, 24},
      {"import_cfg_50p.ts", "50", false, 540000, 27000000, 25},
      {"import_cfg_25i.ts", "25", true, 1080000, 1080000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ts = Video(c.name, "176x144", c.rate, c.interlaced);
    ASSERT_FALSE(ts.empty());
    Owner owner;
    CConfig config(&owner);
    config.Initialize(nullptr, ts.c_str());
    // The setting is written through a reference, so one initialised configuration answers for
    // both modes without opening the file again.
    config.UseForce24pRef() = 0;
    FrameDuration fd = config.GetFrameDuration();
    // Compares the quotient, so the terms the fraction is held in do not matter here.
    EXPECT_EQ(fd.Num() / fd.Den(), c.plain);
    config.UseForce24pRef() = 1;
    fd = config.GetFrameDuration();
    FrameDuration want;
    want.Clear();
    want.Set(c.num, c.den);
    EXPECT_TRUE(fd.Equals(want)) << fd.Num() << "/" << fd.Den();
  }
}

TEST(ImportConfig, PixelAspectFromTheDisplayRaster) {
  const std::string ts = Video("import_cfg_720x480_169.ts", "720x480", "30000/1001", true, "16:9");
  ASSERT_FALSE(ts.empty());
  Owner owner;
  CConfig config(&owner);
  config.Initialize(nullptr, ts.c_str());
  EXPECT_EQ(config.AspectRatioInfoRef(), 3);
  int32_t got[2], want[2];
  config.GetPixelAspect(got);
  // The expected pixel aspect uses the 486-line display raster and not the 480 coded lines: 16 *
  // 486 / (9 * 720) = 7776 / 6480 = 1.2, where 480 lines would give about 1.185.
  RatioToFraction(16.0f * 486, 9.0f * 720, want);
  EXPECT_EQ(got[0], want[0]);
  EXPECT_EQ(got[1], want[1]);
  int32_t w, h;
  config.GetDisplayRaster(&w, &h);
  EXPECT_EQ(w, 720);
  EXPECT_EQ(h, 486);
}

TEST(ImportConfig, TransportStreamChoicesAsIdentifiers) {
  const std::string ts = Video("import_cfg_25i.ts", "176x144", "25", true);
  ASSERT_FALSE(ts.empty());
  Owner owner;
  CConfig config(&owner);
  config.Initialize(nullptr, ts.c_str());
  // The identifier holds PID, stream id and substream id. ffmpeg numbers the PIDs from 0x100 in
  // stream order, so the video gets 0x100 and the sound 0x101. In a transport stream the setting
  // value is the PID alone.
  EXPECT_EQ(config.GetVideoCID(), qvmpeg::CID(0x100, 0xE0, 0));
  EXPECT_EQ(config.GetAudioCID(), qvmpeg::CID(0x101, 0xC0, 0));
  EXPECT_EQ(config.CIDToSettingValue(qvmpeg::CID(0x101, 0xC0, 0)), 0x101);
  EXPECT_TRUE(config.IsMpegAudio());
  EXPECT_FALSE(config.IsAc3Audio());
  // No AC-3 stream: no decoder is chosen.
  EXPECT_EQ(config.GetAc3DecoderIndex(), vntsrc302::kNoAc3Decoder);
}

#ifdef VNTSRC302_HAVE_SAF_MAKER
TEST(ImportConfig, ProgramStreamChoicesAsIdentifiers) {
  const qvmpegrd_test::SafArchive saf =
      qvmpegrd_test::MakeSaf(qvmpegrd_test::SafVideo(), qvmpegrd_test::SafOptions());
  tv3test::TempDir tmp;
  const std::string ps = tmp.File("raw302m.mpg");
  ASSERT_TRUE(tv3test::WriteFile(ps, saf.mpeg.data(), saf.mpeg.size()));
  Owner owner;
  CConfig config(&owner);
  config.Initialize(nullptr, ps.c_str());
  EXPECT_EQ(config.GetStreamType(), 1);
  // A program stream has no PIDs, so the first part is 0. A private stream packs its substream
  // into the low byte: 0xBD80 is stream 0xBD, substream 0x80, while a plain 0xC0 has substream 0.
  // Each value is checked in both directions.
  struct Case {
    int32_t value;
    qvmpeg::CID cid;
  } cases[] = {{0xBD80, {0, 0xBD, 0x80}}, {0xC0, {0, 0xC0, 0}}, {0xBD01, {0, 0xBD, 1}}};
  for (const Case& c : cases) {
    config.AudioStreamIdRef() = c.value;
    EXPECT_EQ(config.GetAudioCID(), c.cid) << std::hex << c.value;
    EXPECT_EQ(config.CIDToSettingValue(c.cid), c.value) << std::hex << c.value;
  }
  EXPECT_EQ(config.CIDToSettingValue(qvmpeg::CID(0, 0xE0, 0)), 0xE0);
  EXPECT_EQ(config.GetVideoCID(), qvmpeg::CID(0, 0xE0, 0));
}
#endif

}  // namespace
