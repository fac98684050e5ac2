// The encoder element against a scripted codec module: how it ends the stream, what it makes
// of failed initialisations and encodes, and what its callbacks hand the codec.
#include <gtest/gtest.h>

#include <regex>

#include "qverror/exceptions.h"
#include "qvmpeg/mpeg_video_encoder.h"
#include "venc_test_util.h"

namespace {

using venctest::Param;

struct ScriptedRun {
  boost::intrusive_ptr<venctest::YuyvSource> source;
  qvmpeg::MpegVideoEncoderPtr encoder;
};

template <class P = Param>
ScriptedRun Start(int script, int frames = 3, boost::intrusive_ptr<P> param = nullptr) {
  ScriptedRun r;
  std::vector<uint8_t> bytes(size_t(720) * 480 * 2 * frames, 0x10);
  r.source = new venctest::YuyvSource(bytes, {720, 480});
  r.source->SafeActivate();
  if (!param) param = new P;
  param->quality = script;
  r.encoder = qvmpeg::MpegVideoEncoder::CreateInstance(TV3_XQEMPEG_MVEFAKE_PATH);
  r.encoder->Connect(r.source);
  r.encoder->SetParam(param);
  return r;
}

std::vector<uint8_t> Pull(qvmpeg::MpegVideoEncoder& e) {
  qvstream::ContinuousBufferUnitPtr u = e.NextTypedUnit();
  if (!u) return {};
  return std::vector<uint8_t>(u->GetBuffer(), u->GetBuffer() + u->GetSize());
}

TEST(MpegVideoEncoderProtocol, NoContextFailsActivation) {
  ScriptedRun r = Start(901);
  try {
    r.encoder->SafeActivate();
    FAIL() << "no exception";
  } catch (const qverror::InvalidParameterException& e) {
    EXPECT_EQ(e.GetParameterName(), "MPEG Video Parameter");
    EXPECT_NE(e.GetMessage().find("xqempeg3 failed to initialize video encoder"),
              std::string::npos);
  }
  EXPECT_FALSE(r.encoder->IsActive());
}

// A memory failure names a block size worked out from the system's available memory.
TEST(MpegVideoEncoderProtocol, MemoryFailureDetail) {
  ScriptedRun r = Start(902);
  try {
    r.encoder->SafeActivate();
    FAIL() << "no exception";
  } catch (const qverror::InvalidParameterException& e) {
    const std::regex text(
        R"(xqempeg3 failed to initialize video encoder with error_code: 10, status_flags: )"
        R"(0x80000000\. memory allocation failure for (\d+) MB)");
    std::smatch m;
    const std::string message = e.GetMessage();
    ASSERT_TRUE(std::regex_match(message, m, text)) << message;
    const int mb = std::stoi(m[1]);
    EXPECT_GE(mb, 3);
    EXPECT_LE(mb, 2049);
  }
}

// The chunk that comes with the finished bit is handed out; after it the stream has ended and
// the codec is not called again.
TEST(MpegVideoEncoderProtocol, FinishedBitEndsWithoutAnotherCall) {
  ScriptedRun r = Start(903);
  r.encoder->SafeActivate();
  EXPECT_EQ(Pull(*r.encoder), std::vector<uint8_t>(4, 1));
  EXPECT_EQ(Pull(*r.encoder), std::vector<uint8_t>(4, 2));
  EXPECT_EQ(Pull(*r.encoder), std::vector<uint8_t>(4, 3));
  EXPECT_TRUE(Pull(*r.encoder).empty());
  EXPECT_TRUE(Pull(*r.encoder).empty());
  r.encoder->SafeInactivate();
}

TEST(MpegVideoEncoderProtocol, EmptyChunkEndsTheStream) {
  ScriptedRun r = Start(904);
  r.encoder->SafeActivate();
  EXPECT_FALSE(r.encoder->NextTypedUnit());
  r.encoder->SafeInactivate();
}

// A codec that reports an encoding failure fails the pull instead of ending the stream.
TEST(MpegVideoEncoderProtocol, EncodeFailureIsRaised) {
  ScriptedRun r = Start(906);
  r.encoder->SafeActivate();
  EXPECT_THROW(r.encoder->NextTypedUnit(), qverror::InvalidStreamException);
  r.encoder->SafeInactivate();
}

// The frame supply hands over every picture with the codec's frame argument and answers 0 at
// the end; the user-data callbacks report 0xFF blocks of the sizes asked, and a size of 0 as no
// data at all.
TEST(MpegVideoEncoderProtocol, FrameSupplyAndUserData) {
  {
    boost::intrusive_ptr<venctest::UserDataParam> p(new venctest::UserDataParam);
    p->sizes[0] = 7;
    p->sizes[1] = 0;
    p->sizes[2] = 200;
    ScriptedRun r = Start(905, 5, p);
    r.encoder->SafeActivate();
    EXPECT_EQ(Pull(*r.encoder), (std::vector<uint8_t>{5, 7, 0xFF, 0, 0xEE, 200, 0xFF}));
    EXPECT_TRUE(Pull(*r.encoder).empty());
    r.encoder->SafeInactivate();
  }
  {
    // Without the user-data interface no record is sent: the codec's values stay untouched.
    ScriptedRun r = Start(905, 2);
    r.encoder->SafeActivate();
    const std::vector<uint8_t> out = Pull(*r.encoder);
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], uint8_t(12345 & 0xFF));
    r.encoder->SafeInactivate();
  }
}

// A source failure inside the codec's call reaches the puller with its own type and text.
TEST(MpegVideoEncoderProtocol, SupplyFailureReachesThePuller) {
  ScriptedRun r = Start(905, 5);
  r.source->throw_at = 2;
  r.encoder->SafeActivate();
  try {
    r.encoder->NextTypedUnit();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "source broke");
  }
  EXPECT_EQ(r.source->frames(), 2);  // no pull after the failure
  r.encoder->SafeInactivate();
}

}  // namespace
