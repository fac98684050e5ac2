// The import's byte sources: the joined continuation files and the buffered first block.
#include "vntsh264/readers.h"

#include <gtest/gtest.h>

#include "qverror/exceptions.h"
#include "tv3test/support.h"

namespace {

// Drains the source from its current position until it returns a null unit, so the source is left
// at its end.
std::string Collect(qvstream::ContinuousBufferSource& source) {
  std::string out;
  while (auto u = source.NextTypedUnit())
    out.append(reinterpret_cast<const char*>(u->GetBuffer()), u->GetSize());
  return out;
}

class JoinedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each file has its own letter and length, so bytes taken from the wrong file or a misplaced
    // boundary change the collected text.
    const std::string parts[] = {std::string(10, 'a'), std::string(20, 'b'), std::string(30, 'c')};
    for (int i = 0; i < 3; ++i) {
      names_.push_back(dir_.File("f" + std::to_string(i)));
      ASSERT_TRUE(tv3test::WriteFile(names_.back(), parts[i].data(), parts[i].size()));
      all_ += parts[i];
    }
    // Files are added in the same order as all_ was built, and before activation.
    for (const auto& n : names_) reader_->AddFile(n);
    reader_->SafeActivate();
  }
  void TearDown() override { reader_->SafeInactivate(); }
  tv3test::TempDir dir_;
  std::vector<std::string> names_;
  std::string all_;
  vntsh264::MultiSourceFileReaderPtr reader_ = new vntsh264::MultiSourceFileReader;
};

TEST_F(JoinedFiles, SeeksLandInTheFileThatHoldsTheOffset) {
  struct Case {
    int64_t offset;
  };
  // The files cover offsets 0-9, 10-29 and 30-59, so these are first and last bytes around the
  // joins, plus 25 inside the second file, which should yield 5 b's and 30 c's.
  for (int64_t offset : {0, 9, 10, 25, 30, 59}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(reader_->Seek(qvstream::kSeekBegin, offset), uint64_t(offset));
    EXPECT_EQ(Collect(*reader_), all_.substr(size_t(offset)));
    EXPECT_FALSE(reader_->NextTypedUnit()) << "the end stays the end";
  }
  EXPECT_EQ(reader_->GetSize(), 60u);
}

TEST_F(JoinedFiles, RefusesOtherOriginsAndOffsetsPastTheEnd) {
  EXPECT_THROW(reader_->Seek(qvstream::kSeekCurrent, 0), qverror::LogicException);
  // The last byte is at 59, so an offset equal to the total size is already refused.
  EXPECT_THROW(reader_->Seek(qvstream::kSeekBegin, 60), qverror::InvalidParameterException);
  // No seek has succeeded since activation, and the reader is expected to deliver nothing.
  EXPECT_FALSE(reader_->NextTypedUnit());
}

TEST(BufferedFileReader, EveryActivationHandsOutTheSameFirstBlock) {
  tv3test::TempDir dir;
  const std::string text(5000, 'x');
  ASSERT_TRUE(tv3test::WriteFile(dir.File("f"), text.data(), text.size()));
  vntsh264::BufferedFileReaderPtr r = new vntsh264::BufferedFileReader(4096, dir.File("f"));
  // The second pass shows that reactivation delivers the block again; the file's last 904 bytes
  // stay outside it.
  for (int pass = 0; pass < 2; ++pass) {
    r->SafeActivate();
    EXPECT_EQ(Collect(*r).size(), 4096u) << pass;
    r->SafeInactivate();
  }
  ASSERT_TRUE(tv3test::WriteFile(dir.File("empty"), "", 0));
  vntsh264::BufferedFileReaderPtr e = new vntsh264::BufferedFileReader(4096, dir.File("empty"));
  e->SafeActivate();
  // Checked directly because Collect would return the same empty string for a zero-length unit.
  EXPECT_FALSE(e->NextTypedUnit());
  e->SafeInactivate();
}

}  // namespace
