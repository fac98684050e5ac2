#include "platform/avformat_library.h"

#include <gtest/gtest.h>

#include <string>

#include "loader_stand_ins.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace {

bool Mapped(const std::string& name) {
  return !loadertest::MappedFile(name).empty();
}

constexpr uint32_t Code(const char (&c)[5]) {
  return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 |
         uint32_t(uint8_t(c[2])) << 8 | uint32_t(uint8_t(c[3]));
}

// One test: the first call is what loads the library, so the order matters.
TEST(AvformatLibrary, LoadedAtFirstUseAndNamesTheMovieCodes) {
  EXPECT_FALSE(Mapped("libavformat")) << "linked, not loaded at first use";

  // Whether it is there is read from the file the loader would take, without loading it: the
  // program has libavutil loaded by then, and libavformat lies beside it.
  ASSERT_GT(avutil_version(), 0u);
  loadertest::ExpectStandInsAnswer("libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR),
                                   platform::AvformatInstalled);
  const platform::AvformatLibrary* l = platform::Avformat();
  ASSERT_NE(l, nullptr) << platform::AvformatError();
  EXPECT_TRUE(platform::AvformatError().empty());
  EXPECT_TRUE(Mapped("libavformat"));
  EXPECT_EQ(platform::Avformat(), l);

  struct Case {
    bool video;
    uint32_t code;
    AVCodecID id;
  };
  for (const Case& c :
       {Case{true, Code("avc1"), AV_CODEC_ID_H264}, Case{true, Code("dvc "), AV_CODEC_ID_DVVIDEO},
        Case{true, Code("zzzz"), AV_CODEC_ID_NONE},
        Case{false, Code("sowt"), AV_CODEC_ID_PCM_S16LE},
        Case{false, Code(".mp3"), AV_CODEC_ID_MP3}, Case{false, Code("zzzz"), AV_CODEC_ID_NONE}}) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.video ? platform::MovVideoCodecId(c.code) : platform::MovAudioCodecId(c.code),
              c.id);
  }

  AVFormatContext* out = nullptr;
  ASSERT_GE(l->alloc_output_context2(&out, nullptr, "avi", nullptr), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out->oformat->name, "avi");
  l->free_context(out);
}

}  // namespace
