// What the launcher starts: the record's texts with their references expanded, split into an
// argument vector (never handed to a shell), followed by the dropped files as received.
#include <cstdlib>
#include <cstring>

#include "droplet/droplet_file.h"
#include "platform/registry.h"

namespace droplet {

namespace {

// BuildLaunchArguments takes a record's three fixed-size texts, expands each with
// ExpandReferences, splits only the command line with SplitWords and then appends the dropped
// names. Splitting comes after expansion, so a value with blanks outside quotes turns into several
// words, while dropped names are neither expanded nor split. Any failed check ends the work with
// false, and the output parameters are written only on success.
constexpr size_t kMaxValue = 1024;
// The expanded texts stay bounded whatever the environment holds.
constexpr size_t kMaxExpanded = 32 * 1024;

// The text of $ROOT\KEY\VALUE$ (without the dollars); empty when missing.
std::string RegistryReference(const std::string& ref) {
  if (ref.size() < 4) return {};
  platform::registry::Root root;
  if (ref.compare(0, 4, "HKLM") == 0)
    root = platform::registry::Root::LocalMachine;
  else if (ref.compare(0, 4, "HKCU") == 0)
    root = platform::registry::Root::CurrentUser;
  else
    return {};
  // Keys may contain backslashes, so the last one separates the value name:
  // HKLM\SOFTWARE\Key\Value has it at 17, giving key SOFTWARE\Key and name Value. With last at 4
  // there is no key, and last - 5 would wrap around.
  const size_t last = ref.rfind('\\');
  if (last == std::string::npos || last < 5) return {};
  const std::string key = ref.substr(5, last - 5);
  const std::string name = ref.substr(last + 1);
  auto value = platform::registry::QueryValue(root, key, name);
  if (!value) return {};
  std::string text(value->data.begin(), value->data.end());
  // Cuts at the first zero byte, since stored data may include its terminator; the size bound
  // covers data without one.
  text.resize(strnlen(text.c_str(), text.size()));
  return text;
}

bool Terminated(const char* field, size_t size) {
  return memchr(field, 0, size) != nullptr;
}

std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // in_word is kept apart from word so that "" still yields an empty word. Quotes may open
  // mid-word: a"b c"d becomes ab cd.
  bool in_word = false, quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

}  // namespace

bool ExpandReferences(const std::string& text, std::string* out) {
  std::string result = text;
  size_t pos = 0;
  while (true) {
    const size_t open = result.find_first_of("%$", pos);
    if (open == std::string::npos) break;
    const char delimiter = result[open];
    const size_t close = result.find(delimiter, open + 1);
    // An unmatched delimiter ends the whole expansion, so later references of the other kind stay
    // as text too.
    if (close == std::string::npos) break;
    const std::string ref = result.substr(open + 1, close - open - 1);
    std::string value;
    if (ref.empty()) {
      value = std::string(1, delimiter);
    } else if (delimiter == '%') {
      const char* env = getenv(ref.c_str());
      value = env ? env : "";
    } else {
      value = RegistryReference(ref);
    }
    if (value.size() > kMaxValue) return false;
    result.replace(open, close - open + 1, value);
    if (result.size() > kMaxExpanded) return false;
    // Resuming behind the inserted value keeps its own % or $ from being expanded.
    pos = open + value.size();
  }
  *out = std::move(result);
  return true;
}

bool BuildLaunchArguments(const DropletRecord& record, const std::vector<std::string>& dropped,
                          std::vector<std::string>* argv, std::string* working_folder) {
  if (!Terminated(record.application, sizeof record.application) ||
      !Terminated(record.command_line, sizeof record.command_line) ||
      !Terminated(record.working_folder, sizeof record.working_folder))
    return false;
  std::string application, command_line, folder;
  if (!ExpandReferences(record.application, &application) ||
      !ExpandReferences(record.command_line, &command_line) ||
      !ExpandReferences(record.working_folder, &folder))
    return false;
  std::vector<std::string> words = SplitWords(command_line);
  // The first word stands for the program's own name; the application path, when there is
  // one, is the program.
  if (!application.empty()) {
    // The application path is set as one word after splitting, so blanks in it do no harm.
    if (words.empty())
      words.push_back(application);
    else
      words[0] = application;
  }
  // Checked before the dropped files are added, or the first of them would become the program.
  if (words.empty() || words[0].empty()) return false;
  words.insert(words.end(), dropped.begin(), dropped.end());
  *argv = std::move(words);
  *working_folder = folder;
  return true;
}

}  // namespace droplet
