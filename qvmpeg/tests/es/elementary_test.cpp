#include <gtest/gtest.h>

#include "es_test_util.h"
#include "qvmpeg/ac3.h"
#include "qvmpeg/mpeg_audio.h"
#include "qvmpeg/mpeg_video.h"

namespace {

// A source that yields plain byte units: every typed pull of the family must read them as
// null, exactly like the end of the stream, and must not keep them alive.
class WrongKindSource : public qvmpeg::MpegVideoSource,
                        public qvmpeg::MpegAudioSource,
                        public qvmpeg::Ac3Source {
 public:
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& i) override { i.reset(); }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& u) override {
    ++pulls;
    const uint8_t b[4] = {1, 2, 3, 4};
    u = new estest::BytesUnit(b, sizeof b);
  }
  int pulls = 0;
};

TEST(ElementaryTypedPull, OtherClassesAndInactiveSourcesReadAsNull) {
  boost::intrusive_ptr<WrongKindSource> s(new WrongKindSource());
  EXPECT_FALSE(static_cast<qvmpeg::MpegVideoSource&>(*s).NextTypedUnit());
  EXPECT_EQ(s->pulls, 0);  // inactive: the element is never asked
  s->SafeActivate();
  const int live = estest::BytesUnit::Live();
  EXPECT_FALSE(static_cast<qvmpeg::MpegVideoSource&>(*s).NextTypedUnit());
  EXPECT_FALSE(static_cast<qvmpeg::MpegAudioSource&>(*s).NextTypedUnit());
  EXPECT_FALSE(static_cast<qvmpeg::Ac3Source&>(*s).NextTypedUnit());
  EXPECT_TRUE(
      static_cast<qvmpeg::MpegElmSource&>(static_cast<qvmpeg::Ac3Source&>(*s)).NextTypedUnit() ==
      nullptr);
  EXPECT_EQ(s->pulls, 4);
  EXPECT_EQ(estest::BytesUnit::Live(), live);
  EXPECT_FALSE(static_cast<qvmpeg::MpegVideoSource&>(*s).GetVideoInfo());
}

}  // namespace
