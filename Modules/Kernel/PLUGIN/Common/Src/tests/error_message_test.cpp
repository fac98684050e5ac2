/*
 * Checks how exceptions and resource strings become message text, and how that text is copied into
 * the fixed field of an error record. SetFromException or Format stores the text first;
 * GetErrorInfo then converts it to the current ANSI code page and hands it out for codes in the
 * plugin's range. String tables, the code page and the environment variable are shared by the
 * whole process, so each test uses its own string numbers and clears the variable after use.
 */
#include "tpi/error_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/resources.h"
#include "platform/text.h"
#include "qverror/exceptions.h"
#include "tpi/plugin.h"
#include "tv3test/support.h"

namespace {

const char kSrc[] = "Modules\\Kernel\\PLUGIN\\Common\\Src\\tests\\error_message_test.cpp";

TEST(ErrorMessage, DiskFullNamesTheFile) {
  TPIErrorMessage m;
  EXPECT_EQ(m.SetFromException(qverror::DiskFullException("C:\\out.mpg", "full", kSrc, 1)),
            0x40001);
  EXPECT_EQ(m.TextUtf8(), "The target disk is full.\nFile name: C:\\out.mpg");
  TPIErrorInfo info{};
  EXPECT_EQ(m.GetErrorInfo(0x40001, &info), 0);
  EXPECT_EQ(info.flags, 2u);
  EXPECT_STREQ(info.text, "The target disk is full.\nFile name: C:\\out.mpg");
}

TEST(ErrorMessage, NonLibraryExceptionsLeaveTheTextAlone) {
  TPIErrorMessage m;
  // Stores a known text first, so that a later change would show.
  m.SetFromException(qverror::StreamTooShortException("short", kSrc, 1));
  const std::string before = m.TextUtf8();
  EXPECT_EQ(m.SetFromException(std::runtime_error("x")), 2);
  EXPECT_EQ(m.SetFromException(qverror::LogicException("x", kSrc, 2)), 2);
  // An unsupported exception, even one from the library's own namespace, and a null one all return
  // 2.
  EXPECT_EQ(m.SetFromException(nullptr), 2);
  EXPECT_EQ(m.TextUtf8(), before);
}

TEST(ErrorMessage, CodeRange) {
  TPIErrorMessage m;
  m.Format(8051);
  TPIErrorInfo info{};
  const struct {
    int code;
    // The range is 0x40000 to 0x7FFFE inclusive. The code 2, which SetFromException returns for an
    // exception it does not handle, lies outside it.
    int result;
  } cases[] = {{0x3FFFF, 2}, {0x40000, 0}, {0x7FFFE, 0}, {0x7FFFF, 2}, {2, 2}};
  for (auto c : cases) EXPECT_EQ(m.GetErrorInfo(c.code, &info), c.result) << c.code;
  EXPECT_EQ(m.GetErrorInfo(0x40000, nullptr), 2);
}

TEST(ErrorMessage, MissingStringGivesTheResourceError) {
  TPIErrorMessage m;
  m.Format(60000);
  EXPECT_EQ(m.TextUtf8(), "A critical error happened when loading a resource: 60000.");
}

// The ninth and later conversions yield nothing while the literal characters between them stay,
// hence the two spaces before the percent sign. Long text is cut at 511 characters.
TEST(ErrorMessage, FormatTakesEightTextsAndStaysBounded) {
  const platform::resources::StringEntry table[] = {{61000, "%s-%s-%s-%s-%s-%s-%s-%s %d %% %s"},
                                                    {61001, "%s"}};
  platform::resources::RegisterStringTable(CTPIPlugin::ModuleHandle(), 1033, table, 2);
  TPIErrorMessage m;
  m.Format(61000, {"1", "2", "3", "4", "5", "6", "7", "8"});
  // Conversions past the eight texts read nothing.
  EXPECT_EQ(m.TextUtf8(), "1-2-3-4-5-6-7-8  % ");
  m.Format(61001, {std::string(2000, 'x')});
  EXPECT_EQ(m.TextUtf8().size(), 511u);
}

TEST(ErrorMessage, CopyTextLimitAndDebuggerOutput) {
  tv3test::TempDir dir;
  const std::string log = dir.File("debug.txt");
  setenv("TRANSVUE_DEBUG_OUTPUT", log.c_str(), 1);
  TPIErrorInfo info{};
  // The longest text that fits: 511 characters plus the terminator. One more and the whole text is
  // replaced by a fixed message, not cut.
  std::string fits(511, 'a');
  TPIErrorMessage::CopyText(&info, fits.c_str());
  EXPECT_EQ(std::string(info.text), fits);
  std::string too_long(512, 'b');
  TPIErrorMessage::CopyText(&info, too_long.c_str());
  EXPECT_STREQ(info.text, "ErrorMessage unspecified (FATAL) !");
  TPIErrorMessage::CopyText(&info, nullptr);  // nothing for a null text
  EXPECT_STREQ(info.text, "ErrorMessage unspecified (FATAL) !");
  unsetenv("TRANSVUE_DEBUG_OUTPUT");
  auto bytes = tv3test::ReadFile(log);
  // The log holds the rejected text in full and nothing else, so neither the fitting text nor the
  // null one wrote to it.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "Fatal non-disp error:\n" + too_long + "End of Fatal non-disp error\n");
}

TEST(ErrorMessage, DoubleByteCodePageCanOverflowTheField) {
  // 300 Japanese characters fit the 512-character buffer but take 600 bytes in Shift JIS.
  std::string jp;
  for (int i = 0; i < 300; ++i) jp += "\xe3\x81\x82";  // HIRAGANA A
  const platform::resources::StringEntry table[] = {{61002, "%s"}};
  platform::resources::RegisterStringTable(CTPIPlugin::ModuleHandle(), 1033, table, 1);
  TPIErrorMessage m;
  m.Format(61002, {jp});
  platform::text::SetAnsiCodePage("SHIFT_JIS");
  TPIErrorInfo info{};
  setenv("TRANSVUE_DEBUG_OUTPUT", "/dev/null", 1);
  // The call still reports success although the text was replaced.
  EXPECT_EQ(m.GetErrorInfo(0x40000, &info), 0);
  unsetenv("TRANSVUE_DEBUG_OUTPUT");
  EXPECT_STREQ(info.text, "ErrorMessage unspecified (FATAL) !");
  // In a code page without them the characters it cannot hold become '?'.
  platform::text::SetAnsiCodePage("WINDOWS-1252");
  // The message is not formatted again; the same stored text is converted anew under the new code
  // page, now at one byte per character, so 300 bytes fit.
  EXPECT_EQ(m.GetErrorInfo(0x40000, &info), 0);
  EXPECT_EQ(std::string(info.text), std::string(300, '?'));
  platform::text::SetAnsiCodePage("");
}

TEST(ErrorMessage, InvalidParameterTexts) {
  TPIErrorMessage m;
  qverror::InvalidParameterException e("Bitrate", "99", "bad", kSrc, 3);
  EXPECT_EQ(m.SetFromException(e), 0x40005);
  // Looks only for the parameter lines, leaving the wording before them free.
  EXPECT_NE(m.TextUtf8().find("Parameter name: Bitrate\nGiven value: 99"), std::string::npos);
}

}  // namespace
