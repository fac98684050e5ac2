// Compressed samples from the compressed branch decoded one by one: pictures leave in display
// order and equal ffmpeg's decode.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/quicktime/movie.h"
#include "qt_media.h"
#include "qvqt2/qt_demuxer.h"
#include "qvqt2/qt_demuxer_branch.h"

namespace {

namespace qt = platform::quicktime;

// Samples go in one by one as the branch hands them out, the callback collects the pictures, and
// ffmpeg's decode of the same track is the reference.
TEST(DecompressionSessionTest, PicturesComeOutInDisplayOrder) {
  for (const std::string& path : {qttest::MultiTrackMovie(), qttest::Mpeg2LpcmMovie()}) {
    SCOPED_TRACE(path);
    qvqt2::QtDemuxerPtr demuxer = qvqt2::QtDemuxer::CreateInstance();
    demuxer->Open(path, true);
    qvqt2::QtStreamInfo info;
    ASSERT_TRUE(demuxer->GetStreamInfo(1, 1, info));
    const int32_t w = info.video.width, h = info.video.height;
    auto branch = qvqt2::QtCompressedVideoBranch::CreateInstance(1, 0, 0, 0, -1.0);
    branch->SetDemuxer(demuxer);
    demuxer->SafeActivate();
    branch->SafeActivate();
    // Declared before the session and so destroyed after it, because the callback keeps a
    // reference to this vector.
    std::vector<qt::DecompressionSession::Frame> frames;
    std::unique_ptr<qt::DecompressionSession> session;
    qt::VisualContext::Attributes attributes;
    attributes.pixelFormat = qt::FourCC("yuvs");
    ASSERT_EQ(qt::DecompressionSession::Create(
                  branch->GetVmuInfo()->GetImageDescription(), attributes,
                  [&](qt::OSErr status, const qt::DecompressionSession::Frame& f) {
                    EXPECT_EQ(status, qt::noErr);
                    frames.push_back(f);
                  },
                  session),
              qt::noErr);
    size_t samples = 0;
    // The cast gives null for a null unit and for a unit of another type, so either one ends the
    // loop.
    while (auto u = boost::dynamic_pointer_cast<qvqt2::QtVideoMediaUnit>(branch->GetNextUnit())) {
      EXPECT_EQ(session->DecodeFrame(u->GetBuffer(), u->GetSize(), u->GetDisplayTime(),
                                     u->GetDisplayDuration(), u->GetSampleFlags()),
                qt::noErr);
      ++samples;
    }
    // Pictures held back for reordering must be delivered before the counts are compared.
    session->Flush();
    branch->SafeInactivate();
    demuxer->SafeInactivate();
    ASSERT_EQ(frames.size(), samples);
    for (size_t i = 1; i < frames.size(); ++i)
      EXPECT_GT(frames[i].displayTime, frames[i - 1].displayTime);
    // yuyv422 has the byte order of 'yuvs', two bytes a pixel, so the bytes compare directly. The
    // pictures follow each other without gaps: at 4x2 one takes 16 bytes and picture 3 starts at
    // 48.
    auto theirs = qttest::Decode(path, "0:v", {"-f", "rawvideo", "-pix_fmt", "yuyv422"});
    const size_t size = size_t(w) * size_t(h) * 2;
    ASSERT_EQ(theirs.size(), size * frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      ASSERT_TRUE(frames[i].image);
      // Fatal, because memcmp below reads size bytes from this buffer.
      ASSERT_EQ(frames[i].image->pixels.size(), size);
      EXPECT_EQ(std::memcmp(frames[i].image->pixels.data(), theirs.data() + i * size, size), 0)
          << i;
      EXPECT_GT(frames[i].duration, 0);
    }
  }
}

TEST(DecompressionSessionTest, UnknownCodecIsRefused) {
  // The size is big-endian and 86 fits in its lowest byte, so setting desc[3] is enough. Bytes 4
  // to 7 hold the codec type.
  qt::SampleDescription desc(86, 0);
  desc[3] = 86;
  std::memcpy(&desc[4], "zzzz", 4);
  qt::VisualContext::Attributes attributes;
  attributes.pixelFormat = qt::FourCC("yuvs");
  std::unique_ptr<qt::DecompressionSession> session;
  EXPECT_EQ(
      qt::DecompressionSession::Create(
          desc, attributes, [](qt::OSErr, const qt::DecompressionSession::Frame&) {}, session),
      qt::noCodecErr);
  // The codec is still unknown, so paramErr shows that a bad pixel format is reported ahead of it.
  attributes.pixelFormat = qt::FourCC("v210");
  EXPECT_EQ(
      qt::DecompressionSession::Create(
          desc, attributes, [](qt::OSErr, const qt::DecompressionSession::Frame&) {}, session),
      qt::paramErr);
}

}  // namespace
