#include "platform/avformat_library.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tv3test/support.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace {

bool Mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

// The file of a mapped library, from the process's map.
std::string MappedFile(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t at = line.find('/');
    if (at != std::string::npos && line.find(name, at) != std::string::npos) return line.substr(at);
  }
  return {};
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
  const std::string avutil = MappedFile("libavutil.so.");
  ASSERT_FALSE(avutil.empty());
  const std::filesystem::path system = std::filesystem::path(avutil).parent_path();
  const std::string soname = "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR);
  const std::filesystem::path real = system / soname;
  ASSERT_TRUE(std::filesystem::exists(real));
  tv3test::TempDir dir;
  const std::filesystem::path other = dir.File("other");
  std::filesystem::create_directories(other);
  struct Stand {
    const char* what;
    std::filesystem::path stand_in;  // copied under the library's name into LD_LIBRARY_PATH
    uintmax_t length;                // of it, 0 for all
    bool installed;
  } stands[] = {
      {"the library itself", real, 0, true},
      {"another library without its entry points", avutil, 0, false},
      {"a cut copy", real, 4096, false},
      {"an empty file", real, 1, false},
      {"nothing in the path: the one beside libavutil", {}, 0, true},
  };
  for (const Stand& c : stands) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path libs = dir.File(std::string("libs-") + std::to_string(&c - stands));
    std::filesystem::create_directories(libs);
    if (!c.stand_in.empty()) {
      std::filesystem::copy_file(c.stand_in, libs / soname);
      if (c.length) std::filesystem::resize_file(libs / soname, c.length);
    }
    // A folder without it comes first: the first that has it is the one taken.
    setenv("LD_LIBRARY_PATH", (other.string() + "::" + libs.string()).c_str(), 1);
    EXPECT_EQ(platform::AvformatInstalled(), c.installed);
    unsetenv("LD_LIBRARY_PATH");
    EXPECT_FALSE(Mapped("libavformat")) << "loaded to learn whether it is there";
  }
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
