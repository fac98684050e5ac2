// The libraries the import links translate to their own rows: code and text, not the generic
// invalid-stream or runtime rows.
#include "vntsrc302/library_errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "inprocess.h"
#include "qvheaac/heaac_decoder.h"
#include "qvmpegrd/indexer_base.h"
#include "tpi/error_message.h"

namespace {

TEST(ImportLibraryErrors, EachLibraryClassHasItsOwnCodeAndText) {
  importtest::InProcessHost();
  vntsrc302::RegisterLibraryErrors();
  struct Case {
    std::function<void()> raise;
    int code;
    const char* text;
  } cases[] = {
      {[] { throw qvheaac::HEAACDecodingException("x", "m", 1); }, 0x40018,
       "An error occurred while decoding AAC audio."},
      {[] { throw qvheaac::HEAACHeaderNotFoundException("x", "m", 1); }, 0x4001A,
       "AAC stream read error: the sync header was not found."},
      {[] { throw qvmpegrd::SequenceHeaderNotFoundException("x", "m", 1); }, 0x4000A,
       "sequence headers are not found"},
      // The families they sit in keep their rows.
      {[] { throw qverror::InvalidStreamException("x", "m", 1); }, 0x4000B,
       "invalid or not supported"},
      {[] { throw qverror::RuntimeException("x", "m", 1); }, 0x4000C, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    TPIErrorMessage message;
    int code = 0;
    try {
      c.raise();
    } catch (...) {
      code = message.SetFromCurrentException();
    }
    EXPECT_EQ(code, c.code);
    EXPECT_NE(message.TextUtf8().find(c.text), std::string::npos) << message.TextUtf8();
  }
}

}  // namespace
