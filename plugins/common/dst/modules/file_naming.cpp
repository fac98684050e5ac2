// Templates, tokens and the generated names of the destination outputs.
#include "tpidst/file_naming.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

#include "platform/guid.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "tpi/text.h"

namespace {

// Counts the terminating null, so the longest template or name that fits is 259 bytes.
constexpr size_t kMaxPath = 260;
// Introduces the conditional source name in a template: this byte followed by "s" becomes a
// CSourceNameIfRequiredToken, and anything else after it makes the whole template invalid.
constexpr char kMark = 0x1E;

void CopyName(char* buffer, size_t size, const std::string& text) {
  platform::text::CopyToField(buffer, size, text);
}

// A name that passes the path limit (or the file system's limit for one name, less room for
// the hidden names a run writes beside it) is shortened in its middle: the trailing ASCII
// part, the target's own suffix and extension, stays, and the cut falls between characters.
std::string FitName(const std::string& path) {
  constexpr size_t kMaxName = 240;
  const size_t slash = path.find_last_of('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t name = path.size() - start;
  // The larger of the two overruns decides how much goes. A 300-byte path with a 250-byte name is
  // 41 over the path limit (300 + 1 - 260) and 10 over the name limit, so 41 bytes are removed.
  const size_t over = std::max(path.size() + 1 > kMaxPath ? path.size() + 1 - kMaxPath : 0,
                               name > kMaxName ? name - kMaxName : 0);
  if (over == 0) return path;
  // The suffix: the last ASCII letters, digits, '_', '.' and '-', at most 32 bytes.
  size_t tail = path.size();
  while (tail > start && path.size() - tail < 32) {
    const unsigned char c = static_cast<unsigned char>(path[tail - 1]);
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '-')) break;
    --tail;
  }
  // The part of the name before the suffix is too short to absorb the cut, which happens when the
  // folder takes up most of the path. The path is then cut at its end, to 259 bytes.
  if (tail - start < over) return path.substr(0, std::min(path.size(), kMaxPath - 1));
  // The bytes from cut up to tail are the ones dropped. Moving cut further back therefore only
  // removes more, so the result may end up shorter than the limit but not longer.
  size_t cut = tail - over;
  // Back to the first byte of a character.
  while (cut > start && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) --cut;
  return path.substr(0, cut) + path.substr(tail);
}

}  // namespace

// ---- tokens ----------------------------------------------------------------------------

std::string CSplitCountToken::Render(const CFileNameContext& c) const {
  // A negative split number means that no particular split is being named, as in the display text,
  // where the placeholder appears instead of a number.
  if (c.SplitNumber() < 0) return "{split}";
  return std::to_string(c.SplitNumber());
}

// Every call draws a new GUID, so two outputs or two rebuilds get different texts. A name stays
// stable only because the manager keeps the rendered string in its list. If no GUID can be made
// the token adds nothing.
std::string CGuidToken::Render(const CFileNameContext&) const {
  platform::Guid g;
  if (!platform::NewGuid(&g)) return {};
  return platform::GuidToString(g);
}

// Yields "_" and the source's name only if there are several sources and the template does not
// name the source already. With the base "movie", one source gives "movie", while the sources
// "clip" and "take" give "movie_clip" and "movie_take".
std::string CSourceNameIfRequiredToken::Render(const CFileNameContext& c) const {
  if (c.SourceCount() <= 1) return {};
  for (const auto& t : c.Tokens())
    if (dynamic_cast<const CSourceNameToken*>(t.get())) return {};
  return "_" + c.SourceName();
}

// Splits the text into literal and escape tokens, whose rendered texts are later joined in order:
// "%s_%n" becomes a source token, the literal "_" and a split token. Percent escapes cannot fail;
// only a misplaced mark returns false. An empty text succeeds but leaves no tokens, and so gives
// no names.
bool ParseFileNameTemplate(const std::string& text, std::vector<std::unique_ptr<CToken>>* tokens) {
  tokens->clear();
  size_t i = 0;
  const size_t n = text.size();
  // A refused template must not keep the tokens read so far, because an empty list is how Rebuild
  // and GetDisplayText recognise a template without names.
  auto fail = [&] {
    tokens->clear();
    return false;
  };
  while (i < n) {
    char c = text[i];
    if (c != '%' && c != kMark) {
      // The character at i is neither a percent nor a mark, so end lies beyond i and the loop
      // always advances.
      size_t end = text.find_first_of(std::string("%") + kMark, i);
      if (end == std::string::npos) end = n;
      tokens->push_back(std::make_unique<CStringToken>(text.substr(i, end - i)));
      i = end;
      continue;
    }
    if (c == '%') {
      ++i;
      // A percent at the very end stands for itself; the empty token after it adds no text.
      if (i >= n) {
        tokens->push_back(std::make_unique<CStringToken>("%"));
        tokens->push_back(std::make_unique<CStringToken>(""));
        break;
      }
      char e = text[i];
      switch (e) {
        case '%':
          tokens->push_back(std::make_unique<CStringToken>("%"));
          ++i;
          break;
        case 'G':
        case 'g':
          tokens->push_back(std::make_unique<CGuidToken>());
          ++i;
          break;
        case 'M':
        case 'm':
          tokens->push_back(std::make_unique<CSourceCountToken>());
          ++i;
          break;
        case 'N':
        case 'n':
          tokens->push_back(std::make_unique<CSplitCountToken>());
          ++i;
          break;
        case 'S':
        case 's':
          tokens->push_back(std::make_unique<CSourceNameToken>());
          ++i;
          break;
        case kMark:
          // The percent stays literal and the mark is read again as a mark.
          tokens->push_back(std::make_unique<CStringToken>("%"));
          break;
        // An unknown escape is not an error: both characters stay, so "a%xb" is rendered as
        // "a%xb". If e is the first byte of a longer character, its other bytes follow in the next
        // literal and joining the tokens restores it.
        default:
          tokens->push_back(std::make_unique<CStringToken>("%"));
          tokens->push_back(std::make_unique<CStringToken>(std::string(1, e)));
          ++i;
          break;
      }
      continue;
    }
    // The mark: only a lower-case "s" may follow.
    ++i;
    if (i >= n || text[i] != 's') return fail();
    tokens->push_back(std::make_unique<CSourceNameIfRequiredToken>());
    ++i;
  }
  return true;
}

// ---- one template ----------------------------------------------------------------------

CTargetFileNameImpl::~CTargetFileNameImpl() {
  // The manager holds a raw pointer to this template, also inside its name entries, so both must
  // go before the object does. The pointer is tested because the manager may have been destroyed
  // first.
  if (manager_) manager_->RemoveTemplate(this);
}

// Returns 0, or 2 on refusal, and the two kinds of refusal differ: a null or overlong text leaves
// the previous template and its names in force, while a text that does not parse replaces it and
// leaves no tokens.
int CTargetFileNameImpl::SetTemplate(const char* text) {
  if (!text) return 2;
  // Reads at most 260 bytes, so a text with no terminator in that range is refused below instead
  // of being read further.
  std::string t(text, strnlen(text, kMaxPath));
  if (t.size() >= kMaxPath) return 2;
  template_ = t;
  if (!ParseFileNameTemplate(template_, &tokens_)) {
    if (manager_) manager_->Rebuild();  // the names of a refused template go
    return 2;
  }
  if (manager_) manager_->Rebuild();
  return 0;
}

// The buffer must hold kMaxPath bytes. The name is that of the manager's selected source and
// current split number.
int CTargetFileNameImpl::BuildName(char* buffer) {
  if (!manager_) return 2;
  return manager_->GetName(buffer, kMaxPath, this);
}

// Renders placeholders such as "{Source}" instead of real values, so it needs neither a manager
// nor a source. Unlike a real name, a text that is too long is refused and not shortened.
int CTargetFileNameImpl::GetDisplayText(char* buffer) {
  if (!buffer || tokens_.empty()) return 2;
  CDisplayFileNameContext context(tokens_);
  std::string text;
  for (const auto& t : tokens_) text += t->Render(context);
  if (text.size() >= kMaxPath) return 2;
  CopyName(buffer, kMaxPath, text);
  return 0;
}

// ---- the manager -----------------------------------------------------------------------

CFileNameMgrImpl::~CFileNameMgrImpl() {
  // The templates are owned by others and can outlive the manager; they are told here so that
  // their destructors do not call back into it.
  for (CTargetFileNameImpl* t : templates_) t->Detach();
}

// The caller owns the result and the manager keeps only a raw pointer. The template is registered
// before its text is set because SetTemplate triggers Rebuild, which walks the registered
// templates.
std::unique_ptr<CTargetFileNameImpl> CFileNameMgrImpl::AddTemplate(const std::string& text) {
  if (text.size() >= kMaxPath) return nullptr;
  auto t = std::make_unique<CTargetFileNameImpl>(this);
  templates_.push_back(t.get());
  if (t->SetTemplate(text.c_str()) != 0) return nullptr;  // its destructor removes it again
  return t;
}

// Entries refer to their template by pointer, so they are erased with it. The names after them
// move to lower indexes, and a remaining name keeps a "_2" it was given earlier.
void CFileNameMgrImpl::RemoveTemplate(const CTargetFileNameImpl* t) {
  templates_.erase(std::remove(templates_.begin(), templates_.end(), t), templates_.end());
  names_.erase(
      std::remove_if(names_.begin(), names_.end(), [t](const Entry& e) { return e.tmpl == t; }),
      names_.end());
}

// The source index must be valid; it is not checked here. The number of sources is passed along
// because the conditional source token depends on it.
std::string CFileNameMgrImpl::Render(const CTargetFileNameImpl* t, size_t source,
                                     int32_t split) const {
  std::string src(sources_[source].name, strnlen(sources_[source].name, kMaxPath));
  CActualFileNameContext context(src, split, sources_.size(), t->Tokens());
  std::string text;
  for (const auto& tok : t->Tokens()) text += tok->Render(context);
  return text;
}

// Compares with the names already in the list, so the earlier entry keeps the plain name and later
// ones are numbered from 2, before the extension: "/out/v.mpg", then "/out/v_2.mpg".
std::string CFileNameMgrImpl::Unique(const std::string& name) const {
  auto taken = [&](const std::string& n) {
    for (const Entry& e : names_)
      if (e.name == n) return true;
    return false;
  };
  if (!taken(name)) return name;
  const size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  // A dot in a folder is not an extension. In "/a.b/name" the last dot is before the last slash,
  // so the number goes to the end: "/a.b/name_2".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = name.size();
  for (int k = 2;; ++k) {
    std::string n = name.substr(0, dot) + "_" + std::to_string(k) + name.substr(dot);
    if (!taken(n)) return n;
  }
}

// Makes the whole list anew, by source, then template, then split. NameAt and ReplaceName use
// positions in this order: one source with two templates and four splits has the first output at 0
// to 3 and the second at 4 to 7. Names set through ReplaceName or added by GetName are lost, and
// GUIDs are drawn again.
void CFileNameMgrImpl::Rebuild() {
  names_.clear();
  for (size_t s = 0; s < sources_.size(); ++s) {
    // A source without a length still counts as one unit, so it gets a name.
    const int64_t length = sources_[s].length > 0 ? sources_[s].length : 1;
    for (const CTargetFileNameImpl* t : templates_) {
      if (t->Tokens().empty()) continue;  // a refused template has no names
      int64_t count = 1;
      // Zero or less means no splitting. With 100 units in splits of 30, the division gives 3 and
      // the remainder of 10 adds one, so the splits are numbered 0 to 3.
      if (split_length_ > 0) {
        // Written so that a huge length cannot overflow.
        count = length / split_length_ + (length % split_length_ != 0 ? 1 : 0);
        count = std::max<int64_t>(count, 1);
      }
      // A split count beyond the 32-bit split numbers is the engine's mistake; keep it bounded.
      count = std::min<int64_t>(count, 100000);
      for (int32_t n = 0; n < count; ++n)
        names_.push_back(
            {t, s, n, Unique(FitName(Render(t, s, n))), t->IsFolder() ? kAttrFolder : kAttrFile});
    }
  }
}

int CFileNameMgrImpl::GetName(char* buffer, size_t size, const CTargetFileNameImpl* t) {
  // ClearSources leaves the selection as it is, so the index has to be compared with the present
  // number of sources each time.
  if (!buffer || size == 0 || current_ < 0 || static_cast<size_t>(current_) >= sources_.size())
    return 2;
  const size_t src = static_cast<size_t>(current_);
  bool any = false;
  for (const Entry& e : names_) {
    if (e.tmpl != t || e.source != src) continue;
    any = true;
    if (e.split == split_number_) {
      CopyName(buffer, size, e.name);
      return 0;
    }
  }
  // No entry at all for this source means that the template was refused or is not registered, and
  // making a name on demand would not help.
  if (!any) return 2;
  // The split lies beyond the planned ones. Its name is stored, so that asking again gives the
  // same text even with a GUID in it, and appended, so that existing indexes stay valid. The
  // attribute 0 sets it apart from the names Rebuild makes.
  names_.push_back({t, src, split_number_, Unique(FitName(Render(t, src, split_number_))), 0});
  CopyName(buffer, size, names_.back().name);
  return 0;
}

// The record must be at least sizeof(CSourceRecord) bytes long. It is copied bytewise, so it needs
// no alignment, and its name is terminated here in case the caller filled the whole field.
int CFileNameMgrImpl::AddSource(const void* record) {
  if (!record) return 2;
  CSourceRecord r;
  std::memcpy(&r, record, sizeof r);
  r.name[sizeof r.name - 1] = 0;
  sources_.push_back(r);
  Rebuild();
  return 0;
}

// Templates, split length and selection stay, so the next AddSource gives names again without
// further setup.
int CFileNameMgrImpl::ClearSources() {
  sources_.clear();
  names_.clear();
  return 0;
}

int CFileNameMgrImpl::SelectSource(intptr_t index) {
  // The sign is tested first, since a negative index would turn into a huge unsigned value in the
  // cast.
  if (index < 0 || static_cast<size_t>(index) >= sources_.size()) return 2;
  current_ = index;
  return 0;
}

int CFileNameMgrImpl::SetSplitLength(int64_t length) {
  split_length_ = length;
  Rebuild();
  return 0;
}

bool CFileNameMgrImpl::NameAt(size_t index, uint32_t* attribute, std::string* name) const {
  if (index >= names_.size()) return false;
  if (attribute) *attribute = names_[index].attribute;
  if (name) *name = names_[index].name;
  return true;
}

// The text is cut to 259 bytes and stored as given, without a check for duplicates. GetName finds
// it by source and split, so it takes the place of the generated name until the next Rebuild.
int CFileNameMgrImpl::ReplaceName(size_t index, const char* name) {
  if (!name || index >= names_.size()) return 2;
  names_[index].name.assign(name, strnlen(name, kMaxPath - 1));
  return 0;
}

// ---- outputs in the file handler -------------------------------------------------------

namespace {

// Lets the file handler treat a template as an output. It owns the template, so removing the
// output also takes the template and its names out of the manager.
class CNamedOutput : public CDestOutput {
 public:
  explicit CNamedOutput(std::unique_ptr<CTargetFileNameImpl> t) : t_(std::move(t)) {}
  int GetDefaultFileName(std::string* name) override {
    t_->GetTemplate(name);
    return 0;
  }
  int GetCurrentFileName(std::string* name) override {
    char buffer[kMaxPath];
    if (t_->BuildName(buffer) != 0) return 2;
    *name = buffer;
    return 0;
  }
  int GetDisplayFileName(std::string* name) override {
    char buffer[kMaxPath];
    if (t_->GetDisplayText(buffer) != 0) return 2;
    *name = buffer;
    return 0;
  }
  int SetPathTemplate(const std::string& path) override { return t_->SetTemplate(path.c_str()); }

 private:
  std::unique_ptr<CTargetFileNameImpl> t_;
};

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(' ');
  return s.substr(a, b - a + 1);
}

}  // namespace

CDestFileNaming::CDestFileNaming(CDestFileHandler& files) : files_(files) {
  files_.SetNameSource(&manager_);
}

CDestFileNaming::~CDestFileNaming() {
  // The outputs live in the handler and point at our manager.
  files_.RemoveOutputs();
  files_.SetNameSource(nullptr);
}

// Joins folder, base template and extension into one template: "/out", "%s_DVD" and ".mpg" become
// "/out/%s_DVD.mpg", which names the source "clip" as "/out/clip_DVD.mpg". Without an output
// folder nothing is added and the result is 2.
int CDestFileNaming::Add(const std::string& extension, bool folder) {
  std::string tmpl = files_.GetTemplate();
  std::string joined;
  const std::string out = files_.OutputFolder();
  if (out.empty() || !JoinPath(out, tmpl, &joined)) return 2;
  if (joined.size() + extension.size() >= kMaxPath) return 2;
  auto t = manager_.AddTemplate(joined + extension);
  if (!t) return 2;
  t->SetIsFolder(folder);
  files_.AddOutput(next_key_++, std::make_unique<CNamedOutput>(std::move(t)));
  files_.UpdateFileNames();
  return 0;
}

int CDestFileNaming::AddFileOutput(const char* extension) {
  // Blanks go before the dot is added, so " ac3 " is ".ac3", not ". ac3".
  std::string ext = Trim(extension ? extension : "");
  if (ext.empty() || ext[0] != '.') ext = "." + ext;
  if (ext.size() >= kMaxPath) return 2;
  return Add(ext, false);
}

namespace {

// The output file rows' labels and help texts, in the string tables of the target module this
// code is linked into (a target's own table, registered first, keeps its texts).
void ThisModule() {}

const platform::resources::StringEntry kRowsEnglish[] = {
    {5008, "Output"},
    {5009, "File name"},
    {6004, "The name of the output file; %s stands for the source's name."},
    {5032, "Folder"},
    {6055, "The folder the output is written to."},
    {5088, "Name after the source"},
    {6080, "The output file takes its name from the source file."},
    {5033, "Output file"},
    {6056, "The file the target writes."},
};
const platform::resources::StringEntry kRowsJapanese[] = {
    {5008, "\xe5\x87\xba\xe5\x8a\x9b"},
    {5009, "\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab\xe5\x90\x8d"},
    {5032, "\xe3\x83\x95\xe3\x82\xa9\xe3\x83\xab\xe3\x83\x80"},
    {5033, "\xe5\x87\xba\xe5\x8a\x9b\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab"},
    {5088, "\xe3\x82\xbd\xe3\x83\xbc\xe3\x82\xb9\xe5\x90\x8d\xe3\x82\x92\xe4\xbd\xbf\xe7\x94\xa8"},
    {6004, "出力ファイルの名前です。%s はソースの名前になります。"},
    {6055, "出力を書き出すフォルダです。"},
    {6080, "出力ファイルにソース ファイルの名前を付けます。"},
    {6056, "ターゲットが書き出すファイルです。"},
};

// The function-local statics register the tables once, at the first call and not while the module
// loads, which leaves a target time to register its own table first. The address of ThisModule
// tells the string tables which module they belong to.
void RegisterRowStrings() {
  static const platform::resources::StringTableRegistrar english(
      reinterpret_cast<const void*>(&ThisModule), platform::resources::kLanguageDefault,
      kRowsEnglish);
  static const platform::resources::StringTableRegistrar japanese(
      reinterpret_cast<const void*>(&ThisModule), 1041, kRowsJapanese);
}

}  // namespace

void CDestFileNaming::RegisterSettings(TPIConfigList& list) {
  constexpr uint32_t kFlags = 0x1000001;
  RegisterRowStrings();
  if (files_.BaseName()[0] == 0) StrCopyN(files_.BaseName(), "Untitled", kMaxPath);
  *files_.UseSource() = 1;
  // Copied after the fallback name is in place. The rows edit the handler's buffers directly, so
  // the default texts must not point into those same buffers.
  const std::string base = files_.BaseName();
  const std::string folder = files_.Folder();
  list.AddFileName(5008, 5009, 6004, "VNT_P_BaseFileName", files_.BaseName(), base.c_str(),
                   kMaxPath, files_.Folder(), 3, kFlags);
  TPIConfigItem* path = list.AddEditText(5008, 5032, 6055, "VNT_P_Path", files_.Folder(),
                                         folder.c_str(), kMaxPath, 3, kFlags);
  TPIConfigItem* use =
      list.AddCheckBox(5008, 5088, 6080, "DestFileUseSource", files_.UseSource(), 1, 3, kFlags);
  list.AddStaticText(5008, 5033, 6056, "DestFileDisp", files_.DisplayBuffer(), kMaxPath, 3, kFlags);
  if (path) path->state |= 0x20;
  if (use) use->state |= 0x20;
}

int CDestFileNaming::AddFolderOutput() {
  return Add("", true);
}

void CDestFileNaming::RemoveAllOutputs() {
  files_.RemoveOutputs();
  files_.UpdateFileNames();
}

// The buffer must hold kMaxPath bytes; it is left untouched when the index has no output.
int CDestFileNaming::GetOutputFileName(char* buffer, size_t index) {
  std::string name;
  if (!buffer || files_.GetOutputFileNameByIndex(index, &name) != 0) return 2;
  CopyName(buffer, kMaxPath, name);
  return 0;
}
