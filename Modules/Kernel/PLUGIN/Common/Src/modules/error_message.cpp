// Translation of library exceptions into result codes and texts. The table is tested in
// order, the first match winning; a row listed under a family is tested only inside it. Rows
// of libraries above the framework wait for the plug-in that links them to register the class.
#include "tpi/error_message.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "framework_strings.h"
#include "platform/debug_output.h"
#include "platform/resources.h"
#include "platform/strings.h"
#include "platform/text.h"
#include "qverror/exceptions.h"

namespace {

// Turns an exception into a numeric code and a UTF-16 message held in text_.
// SetFromCurrentException recovers the exception in flight and hands it to SetFromException, which
// walks the shared table under its mutex, copies the matching row and gathers its text arguments.
// Format then loads the row's string and FormatWide fills in the arguments. GetErrorInfo and
// TextUtf8 read text_ afterwards, so one of the Set calls has to come first. TPIRegisterErrorRow
// changes the same table, under the same lock.
enum class Family { None, FileIO, InvalidStream };
// Says how many of the exception's own texts, counted from GetText1, go into the message. It is
// consulted only when the row has no maker.
enum class Args { None, Text1, Texts3, Texts4 };

struct Row {
  int code;
  uint32_t string_id;
  Family family;
  Args args;
  TPIErrorMatcher matcher;  // empty until the class's library registers it
  TPIErrorArgs maker;
};

// The pointer form of dynamic_cast gives null on a mismatch instead of throwing, and it also
// accepts classes derived from E. A row for a derived class must therefore stand above the row for
// its base.
template <class E>
TPIErrorMatcher Is() {
  return [](const std::exception& e) { return dynamic_cast<const E*>(&e) != nullptr; };
}

// Row order is priority, not code order. The narrow rows of a family come before its catch-all: a
// FileIOException that is none of the three classes above it ends at 0x40003 with string 8043 and
// its first text. The 0x4000C row accepts whatever is left, so a row placed after it would not be
// reached.
std::vector<Row> MakeTable() {
  using namespace qverror;
  auto any = [](const std::exception&) { return true; };
  return {
      {0x40000, 8040, Family::FileIO, Args::Text1, Is<AccessDeniedException>(), nullptr},
      {0x40001, 8041, Family::FileIO, Args::Text1, Is<DiskFullException>(), nullptr},
      {0x40002, 8042, Family::FileIO, Args::Text1, Is<ModuleNotAvailableException>(), nullptr},
      {0x40003, 8043, Family::FileIO, Args::Text1, any, nullptr},
      {0x40004, 8044, Family::None, Args::Texts4, Is<InterfaceNotAvailableException>(), nullptr},
      {0x40005, 8045, Family::None, Args::Texts3, Is<InvalidParameterException>(), nullptr},
      {0x40022, 8073, Family::InvalidStream, Args::None, nullptr, nullptr},
      {0x4001A, 8065, Family::InvalidStream, Args::None, nullptr, nullptr},
      {0x40011, 8056, Family::InvalidStream, Args::None, nullptr, nullptr},
      {0x40010, 8055, Family::InvalidStream, Args::None, nullptr, nullptr},
      {0x40006, 8046, Family::InvalidStream, Args::Texts3, Is<InvalidStreamParamException>(),
       nullptr},
      {0x40007, 8047, Family::InvalidStream, Args::Text1, Is<InvalidStreamTypeException>(),
       nullptr},
      {0x40008, 8048, Family::InvalidStream, Args::Text1, Is<StreamComponentNotFoundException>(),
       nullptr},
      {0x40009, 8049, Family::InvalidStream, Args::None, Is<StreamTooShortException>(), nullptr},
      {0x4000A, 8050, Family::InvalidStream, Args::None, nullptr, nullptr},
      {0x4000B, 8051, Family::InvalidStream, Args::None, any, nullptr},
      {0x4000D, 8052, Family::None, Args::Text1, nullptr, nullptr},
      {0x4001D, 8068, Family::None, Args::None, nullptr, nullptr},
      {0x4001E, 8069, Family::None, Args::None, nullptr, nullptr},
      {0x4001F, 8070, Family::None, Args::None, nullptr, nullptr},
      {0x40020, 8071, Family::None, Args::None, nullptr, nullptr},
      {0x40021, 8072, Family::None, Args::None, nullptr, nullptr},
      {0x4001B, 8066, Family::None, Args::None, nullptr, nullptr},
      {0x4001C, 8067, Family::None, Args::None, nullptr, nullptr},
      {0x40018, 8063, Family::None, Args::None, nullptr, nullptr},
      {0x40019, 8064, Family::None, Args::None, nullptr, nullptr},
      {0x40016, 8061, Family::None, Args::None, nullptr, nullptr},
      {0x40017, 8062, Family::None, Args::None, nullptr, nullptr},
      {0x40013, 8058, Family::None, Args::None, nullptr, nullptr},
      {0x40014, 8059, Family::None, Args::None, nullptr, nullptr},
      {0x40015, 8060, Family::None, Args::None, nullptr, nullptr},
      {0x40012, 8057, Family::None, Args::None, nullptr, nullptr},
      // The network row's text is the exception's error code; its library supplies the maker.
      {0x4000E, 8053, Family::None, Args::None, nullptr, nullptr},
      {0x4000F, 8054, Family::None, Args::None, nullptr, nullptr},
      {0x40023, 5097, Family::None, Args::None, nullptr, nullptr},
      {0x40024, 5098, Family::None, Args::None, nullptr, nullptr},
      {0x4000C, 8039, Family::None, Args::None, any, nullptr},
  };
}

// The mutex guards the matcher and maker of the rows. The number of rows and their order stay as
// MakeTable built them.
struct Table {
  std::mutex mutex;
  std::vector<Row> rows = MakeTable();
};

// A function-local static is built on first use, and that is thread-safe. Registration therefore
// works even from another file's static initialiser.
Table& GetTable() {
  static Table table;
  return table;
}

// Family::None falls to the default branch and passes, so such rows are decided by their matcher
// alone.
bool InFamily(Family f, const std::exception& e) {
  switch (f) {
    case Family::FileIO:
      return dynamic_cast<const qverror::FileIOException*>(&e) != nullptr;
    case Family::InvalidStream:
      return dynamic_cast<const qverror::InvalidStreamException*>(&e) != nullptr;
    default:
      return true;
  }
}

// printf-style over UTF-16: every conversion takes the next text argument (the table's texts
// only hold %s; anything else is treated the same way so a translated table can never read
// past the arguments), "%%" is a percent sign. At most max - 1 characters.
std::u16string FormatWide(const std::u16string& fmt, const std::u16string* args, size_t nargs,
                          size_t max) {
  std::u16string out;
  size_t next = 0;
  // An inserted argument can push the output past the limit, which is why the length is cut again
  // after the loop. max must be at least 1, or max - 1 wraps round.
  for (size_t i = 0; i < fmt.size() && out.size() < max - 1; ++i) {
    char16_t c = fmt[i];
    if (c != u'%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    if (fmt[i + 1] == u'%') {
      out += u'%';
      ++i;
      continue;
    }
    // Skips flags, width, precision and length modifiers: in "%-5.2hs" j stops on the s, and the
    // whole sequence is replaced by one argument without padding. A text that ends before a
    // conversion letter, such as "%5", loses that tail.
    size_t j = i + 1;
    while (j < fmt.size() &&
           std::u16string_view(u"-+ #0123456789.hlLqjzt").find(fmt[j]) != std::u16string_view::npos)
      ++j;
    if (j >= fmt.size()) break;
    // A conversion with no argument left expands to nothing.
    if (next < nargs) out += args[next];
    ++next;
    i = j;
  }
  if (out.size() > max - 1) out.resize(max - 1);
  // A pair cut in two would leave half a character.
  if (!out.empty() && out.back() >= 0xD800 && out.back() < 0xDC00) out.pop_back();
  return out;
}

}  // namespace

// Returns false when the table has no row with this code; rows are never added here. The row keeps
// its place, so the moment of registration does not alter its priority.
bool TPIRegisterErrorRow(int code, TPIErrorMatcher matcher, TPIErrorArgs args) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (Row& r : t.rows) {
    if (r.code != code) continue;
    r.matcher = std::move(matcher);
    // An empty args leaves an earlier maker in force, whereas the matcher is always replaced.
    if (args) r.maker = std::move(args);
    return true;
  }
  return false;
}

// Returns 2 and leaves text_ as it was when e is null or not a qverror::RuntimeException.
// Otherwise it formats the message and returns the row's code.
int TPIErrorMessage::SetFromException(const std::exception* e) {
  if (!e) return 2;
  const auto* rt = dynamic_cast<const qverror::RuntimeException*>(e);
  if (!rt) return 2;
  Row found{};
  {
    Table& t = GetTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const Row& r : t.rows) {
      // The family test comes before the matcher, which is what limits a catch-all row to its own
      // family.
      if (!r.matcher || !InFamily(r.family, *e)) continue;
      bool match = false;
      try {
        // A matcher that throws counts as no match and the search goes on. It runs with the mutex
        // held, so it must not call TPIRegisterErrorRow, which would lock the same mutex again.
        match = r.matcher(*e);
      } catch (...) {
      }
      if (match) {
        // The row is copied so that its maker can run after the lock is released, even if another
        // thread registers a new one meanwhile.
        found = r;
        break;
      }
    }
  }
  std::array<std::string, 8> args{};
  if (found.maker) {
    try {
      // The result must hold at least four texts. If the maker throws, the message is still
      // formatted, with blanks for the arguments not yet filled.
      auto texts = found.maker(*e);
      for (size_t i = 0; i < 4; ++i) args[i] = texts[i];
    } catch (...) {
    }
  } else {
    const std::string texts[4] = {rt->GetText1(), rt->GetText2(), rt->GetText3(), rt->GetText4()};
    size_t n = found.args == Args::Text1    ? 1
               : found.args == Args::Texts3 ? 3
               : found.args == Args::Texts4 ? 4
                                            : 0;
    for (size_t i = 0; i < n; ++i) args[i] = texts[i];
  }
  Format(found.string_id, args);
  return found.code;
}

// Call this only inside a catch handler: a bare throw with no exception in flight ends the program
// through std::terminate. Exceptions not derived from std::exception give 2 and leave text_ alone.
int TPIErrorMessage::SetFromCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return SetFromException(&e);
  } catch (...) {
    return 2;
  }
}

void TPIErrorMessage::Format(uint32_t id, const std::array<std::string, 8>& args) {
  text_[0] = 0;
  // The tables must be registered before the load below, or the framework's ids would not be there
  // to find.
  TPIEnsureFrameworkStrings();
  std::u16string fmt;
  if (auto s = platform::resources::LoadStringW(TPIModuleHandle(), id)) {
    fmt = s->substr(0, kChars);
  } else {
    // The number is already expanded here, so this text holds no percent sign and passes through
    // FormatWide unchanged.
    std::string f = platform::Format("A critical error happened when loading a resource: %u.", id);
    fmt = platform::text::Utf8ToUtf16(f).value_or(u"");
  }
  std::u16string wide[8];
  for (size_t i = 0; i < 8; ++i) wide[i] = Utf8ToWideText(args[i]);
  // The result has at most kChars - 1 characters, which leaves room for the terminator written
  // below.
  std::u16string out = FormatWide(fmt, wide, 8, kChars);
  std::memcpy(text_, out.data(), out.size() * sizeof(char16_t));
  text_[out.size()] = 0;
  text_[kChars - 1] = 0;
}

std::u16string TPIErrorMessage::Utf8ToWideText(const std::string& s) {
  return platform::text::Utf8ToUtf16(s).value_or(std::u16string());
}

std::string TPIErrorMessage::TextUtf8() const {
  size_t n = platform::text::Length16(text_, kChars);
  return platform::text::Utf16ToUtf8(std::u16string_view(text_, n)).value_or(std::string());
}

// The code is only checked against the inclusive range; the text comes from the last formatted
// message, whatever code is passed. Bit 2 is added to the record's flags and the other bits stay.
int TPIErrorMessage::GetErrorInfo(int code, TPIErrorInfo* record) const {
  if (code < TPI_ERROR_FIRST || code > TPI_ERROR_LAST || !record) return 2;
  record->flags |= 2;
  size_t n = platform::text::Length16(text_, kChars);
  std::string ansi = platform::text::Utf16ToAnsi(std::u16string_view(text_, n));
  CopyText(record, ansi.c_str());
  return 0;
}

void TPIErrorMessage::CopyText(TPIErrorInfo* record, const char* text) {
  if (!record || !text) return;
  constexpr size_t kField = sizeof record->text;
  // The field includes the terminator, so the longest text that fits has kField - 1 bytes. A
  // longer one is not truncated but replaced by the fixed text, and the full text goes to the
  // debug output.
  size_t n = strnlen(text, kField);
  if (n < kField) {
    std::memcpy(record->text, text, n + 1);
    return;
  }
  static const char kFatal[] = "ErrorMessage unspecified (FATAL) !";
  // Copies 35 bytes with the terminator, so the record's field must be at least that large.
  std::memcpy(record->text, kFatal, sizeof kFatal);
  platform::DebugOutput("Fatal non-disp error:\n");
  platform::DebugOutput(text);
  platform::DebugOutput("End of Fatal non-disp error\n");
}
