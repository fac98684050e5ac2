// Presets and categories: the category tree, the categories kept per registry name, the
// kinds of preset over the engine, and the preset dialog's rules.
#include "tv3farm/presets.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "platform/registry.h"
#include "vntkrnl/messages.h"
#include "win/controls.h"
#include "win/window.h"

namespace tv3farm {

namespace {

namespace reg = platform::registry;
// Lists, applies, saves and deletes presets through the job manager jm_, and arranges their
// categories as a tree. The CPresetModules classes give templates, target presets and filter
// presets one interface, which ListPresets reads by rising index until GetPreset fails.
// BuildCategoryTree merges the categories stored in the registry with those the presets name. A
// category is a backslash path that CCategoryTree splits into nodes and LeafPaths joins again, in
// the form SaveCategories takes. The remaining functions decide whether a category or a name may
// be changed.
constexpr const char* kAppKey = "SOFTWARE\\Veltrane\\Transvue 3\\App";

std::string CategoryKey(const std::string& registry_name) {
  return std::string(kAppKey) + "\\" + registry_name;
}

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t bs = path.find('\\', start);
    parts.push_back(path.substr(start, bs == std::string::npos ? std::string::npos : bs - start));
    if (bs == std::string::npos) break;
    start = bs + 1;
  }
  return parts;
}

void FillNode(win::HWND tree, const CCategoryTree::Node& node, win::HTREEITEM parent) {
  for (const auto& child : node.children) {
    win::TVINSERTSTRUCT ins;
    ins.hParent = parent;
    ins.hInsertAfter = win::TVI_LAST;
    // Marks the text as the sole valid member, so the control ignores the fields of the item that
    // are left unset.
    ins.item.mask = win::TVIF_TEXT;
    std::string text = child->name;
    ins.item.pszText = text.data();
    // The control copies the text during the call, so the local string may go afterwards. The
    // handle it returns becomes the parent for the next level.
    auto item = reinterpret_cast<win::HTREEITEM>(
        win::SendMessage(tree, win::TVM_INSERTITEM, 0, reinterpret_cast<win::LPARAM>(&ins)));
    FillNode(tree, *child, item);
  }
}

// Only nodes without children are listed, since adding A\B again also recreates A. At the top
// level the bare name is the path, which keeps the root's own name out of it.
void Leaves(const CCategoryTree::Node& node, const std::string& prefix, bool top,
            std::vector<std::string>* out) {
  for (const auto& child : node.children) {
    const std::string path = top ? child->name : prefix + "\\" + child->name;
    if (child->children.empty())
      out->push_back(path);
    else
      Leaves(*child, path, false, out);
  }
}

// The wait cursor while the engine applies a preset.
struct WaitCursor {
  WaitCursor() { win::BeginWaitCursor(); }
  ~WaitCursor() { win::EndWaitCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

// A status of 0 is success. With a null document the failure is only returned, not reported.
bool Report(int status, PresetDocument* doc) {
  if (status == 0) return true;
  if (doc) doc->ReportFailure(status);
  return false;
}

}  // namespace

CCategoryTree::CCategoryTree() {
  root_.name = "#IntRoot";
}
CCategoryTree::~CCategoryTree() = default;

// Walks down one part at a time, reusing a child with exactly the same name and appending a new
// one otherwise. A\B followed by A\C gives one A with two children, and adding a path twice
// changes nothing.
void CCategoryTree::Add(const std::string& path) {
  Node* node = &root_;
  for (const std::string& part : Split(path)) {
    Node* found = nullptr;
    for (auto& child : node->children) {
      if (child->name == part) {
        found = child.get();
        break;
      }
    }
    if (!found) {
      auto fresh = std::make_unique<Node>();
      fresh->name = part;
      // A plain back pointer: the children vector owns the nodes, and a top node points at root_
      // inside the tree object itself.
      fresh->parent = node;
      // Taken before the move below, which leaves fresh empty.
      found = fresh.get();
      node->children.push_back(std::move(fresh));
    }
    node = found;
  }
}

void CCategoryTree::Fill(win::HWND tree) const {
  // Deleting the root item empties the control, so filling it again does not double the entries.
  win::SendMessage(tree, win::TVM_DELETEITEM, 0, reinterpret_cast<win::LPARAM>(win::TVI_ROOT));
  FillNode(tree, root_, win::TVI_ROOT);
}

int CCategoryTree::GetTopCount() const {
  return int(root_.children.size());
}

// The pointer belongs to the node and is valid only as long as the tree keeps it.
const char* CCategoryTree::GetTopName(int index) const {
  if (index < 0 || size_t(index) >= root_.children.size()) return nullptr;
  return root_.children[size_t(index)]->name.c_str();
}

// Top names A and B give A\B, which needs a buffer of 4 with the terminator; a smaller one yields
// null and stays unwritten.
char* CCategoryTree::JoinTop(char* buffer, unsigned size) const {
  std::string joined;
  for (size_t i = 0; i < root_.children.size(); ++i) {
    if (i) joined += "\\";
    joined += root_.children[i]->name;
  }
  if (!buffer || joined.size() + 1 > size) return nullptr;
  std::memcpy(buffer, joined.c_str(), joined.size() + 1);
  return buffer;
}

std::vector<std::string> CCategoryTree::LeafPaths() const {
  std::vector<std::string> out;
  Leaves(root_, "", true, &out);
  return out;
}

// Reads Cat001, Cat002 and onwards up to the first missing or empty value, so a gap hides whatever
// follows. The tree is added to, not cleared.
void LoadCategories(const std::string& registry_name, CCategoryTree* tree) {
  const std::string key = CategoryKey(registry_name);
  if (!reg::KeyExists(reg::Root::CurrentUser, key)) return;
  for (int i = 1; i <= kMaxCategories; ++i) {
    char name[16];
    snprintf(name, sizeof name, "Cat%03d", i);
    auto v = reg::GetString(reg::Root::CurrentUser, key, name);
    if (!v || v->empty()) break;
    tree->Add(v->substr(0, 259));
  }
}

void SaveCategories(const std::string& registry_name, const std::vector<std::string>& leaves) {
  const std::string key = CategoryKey(registry_name);
  // Without this, a shorter list would leave old values behind its end, and LoadCategories would
  // read on into them.
  reg::DeleteKey(reg::Root::CurrentUser, key);
  reg::CreateKey(reg::Root::CurrentUser, key);
  int i = 1;
  for (const std::string& path : leaves) {
    if (i > kMaxCategories) break;
    char name[16];
    snprintf(name, sizeof name, "Cat%03d", i++);
    reg::SetString(reg::Root::CurrentUser, key, name, path);
  }
}

bool CDstTemplateModules::GetPreset(int index, VNTPresetInfo* out) {
  return index >= 0 && index < jm_->GetTemplateCount() && jm_->GetTemplate(index, out) == 0;
}

int CPresetModules::UpdatePresetCategory(const VNTPresetInfo* preset) {
  return jm_ ? jm_->UpdatePresetCategory(preset) : VNT_FAILED;
}

int CPresetModules::UpdatePresetInfo(const VNTPresetInfo* preset) {
  return jm_ ? jm_->UpdatePresetInfo(preset) : VNT_FAILED;
}

bool CDstTemplateModules::ApplyPreset(const VNTPresetInfo* preset, PresetDocument* doc) {
  // The count before and after tells how many targets came from the template: from 2 to 3 with a
  // module returned, the document adds just that one; from 2 to 5 it rebuilds.
  const int before = jm_->GetTargetCount();
  CVNTDstModule* added = nullptr;
  int status;
  {
    // The enclosing block ends the wait cursor before the document hears of the result.
    WaitCursor wait;
    status = jm_->AddTargetsFromTemplate(preset, &added);
  }
  if (!Report(status, doc)) return false;
  if (doc) {
    if (jm_->GetTargetCount() - before == 1 && added)
      doc->AddTarget(added);
    else
      doc->Rebuild();
  }
  return true;
}

int CDstTemplateModules::SavePreset(const char* category, const char* name, const char* description,
                                    win::BOOL overwrite) {
  return jm_->SaveTemplate(category, name, description, overwrite, 0);
}

int CDstTemplateModules::DeletePreset(const VNTPresetInfo* preset) {
  return jm_->DeletePreset(preset);
}

bool CDstPresetModules::GetPreset(int index, VNTPresetInfo* out) {
  // Records the engine cannot give are skipped.
  const int count = jm_->GetTargetPresetCount(&class_);
  // The index counts readable records only: if record 1 cannot be read, index 1 gives record 2.
  // Each call scans from the start, so listing many presets takes a quadratic number of reads.
  int listed = 0;
  for (int i = 0; i < count; ++i) {
    VNTPresetInfo info;
    if (jm_->GetTargetPreset(&class_, i, &info) != 0) continue;
    if (listed++ == index) {
      *out = info;
      return true;
    }
  }
  return false;
}

// Only remembers the choice in chosen_; neither the engine nor the document is touched.
bool CDstPresetModules::ApplyPreset(const VNTPresetInfo* preset, PresetDocument*) {
  chosen_ = *preset;
  return true;
}

int CDstPresetModules::SavePreset(const char* category, const char* name, const char* description,
                                  win::BOOL overwrite) {
  // Zeroed so that the category is an empty string if the engine writes no default.
  char fallback[1040] = {};
  if (!category || !*category) {
    jm_->GetDefaultPresetCategory(fallback, sizeof fallback);
    category = fallback;
  }
  return jm_->SaveTargetPreset(target_, category, name, description, overwrite);
}

int CDstPresetModules::DeletePreset(const VNTPresetInfo* preset) {
  return jm_->DeletePreset(preset);
}

bool CFltPresetModules::GetPreset(int index, VNTPresetInfo* out) {
  const int count = jm_->GetFilterPresetCount(kind_);
  int listed = 0;
  for (int j = 0; j < count; ++j) {
    VNTPresetInfo info;
    // Records of another kind are passed over just like unreadable ones, so neither uses up an
    // index.
    if (jm_->GetFilterPreset(kind_, j, &info) != 0 || info.kind != VNT_PRESET_KIND_FILTER) continue;
    if (listed++ == index) {
      *out = info;
      return true;
    }
  }
  return false;
}

int CFltPresetModules::SavePreset(const char* category, const char* name, const char* description,
                                  win::BOOL overwrite) {
  return jm_->SaveFilterPreset(filter_, category, name, description, overwrite, 0);
}

int CFltPresetModules::DeletePreset(const VNTPresetInfo* preset) {
  return jm_->DeleteFilterPreset(preset);
}

bool CSrcFltPresetModules::ApplyPreset(const VNTPresetInfo* preset, PresetDocument* doc) {
  CVNTFltModule* added = nullptr;
  int status;
  {
    WaitCursor wait;
    status = jm_->ApplySourceFilterPreset(source_, preset, &added);
  }
  if (!Report(status, doc)) return false;
  if (doc) {
    // One module handed back is enough to add it alone; without one the document is rebuilt, since
    // what changed is not known here.
    if (added)
      doc->AddFilter(added);
    else
      doc->Rebuild();
  }
  return true;
}

// The same sequence as for a source, applied to target_.
bool CDstFltPresetModules::ApplyPreset(const VNTPresetInfo* preset, PresetDocument* doc) {
  CVNTFltModule* added = nullptr;
  int status;
  {
    WaitCursor wait;
    status = jm_->ApplyTargetFilterPreset(target_, preset, &added);
  }
  if (!Report(status, doc)) return false;
  if (doc) {
    if (added)
      doc->AddFilter(added);
    else
      doc->Rebuild();
  }
  return true;
}

std::vector<VNTPresetInfo> ListPresets(CPresetModules& modules) {
  std::vector<VNTPresetInfo> out;
  VNTPresetInfo info;
  // The bound ends the loop even if GetPreset keeps succeeding.
  for (int i = 0; i < 100000 && modules.GetPreset(i, &info); ++i) {
    // Terminators are set here because the functions below read these fields as C strings.
    info.name[sizeof info.name - 1] = 0;
    info.category[sizeof info.category - 1] = 0;
    info.description[sizeof info.description - 1] = 0;
    out.push_back(info);
  }
  return out;
}

// Stored categories go in first and so keep their order, and those without a preset still appear;
// a preset's category that is already there adds nothing.
void BuildCategoryTree(const std::string& registry_name, const std::vector<VNTPresetInfo>& presets,
                       CCategoryTree* tree) {
  LoadCategories(registry_name, tree);
  for (const VNTPresetInfo& p : presets) tree->Add(p.category);
}

// The match is exact, so a preset in A\B is not returned for A.
std::vector<VNTPresetInfo> PresetsOfCategory(const std::vector<VNTPresetInfo>& presets,
                                             const std::string& path) {
  std::vector<VNTPresetInfo> out;
  for (const VNTPresetInfo& p : presets)
    if (path == p.category) out.push_back(p);
  return out;
}

// Only a leaf may change, and one protected preset in it is enough to forbid that; an empty leaf
// passes.
bool CanChangeCategory(const std::vector<VNTPresetInfo>& in_category, bool has_children) {
  if (has_children) return false;
  for (const VNTPresetInfo& p : in_category)
    if (IsProtected(p)) return false;
  return true;
}

// Zero means acceptable. The sibling test respects case and comes first, so a duplicate that is
// also too long is reported as a duplicate. The whole old path counts towards the length: 200
// characters with a label of 58 pass, with 59 they do not.
uint32_t CheckCategoryLabel(const std::string& old_path, const std::string& new_text,
                            const std::vector<std::string>& sibling_names) {
  for (const std::string& s : sibling_names)
    if (s == new_text) return 61296;
  if (old_path.size() + new_text.size() > 258) return 61295;
  return 0;
}

// A path of 228 characters passes, which leaves 31 of the 259 that LoadCategories keeps for the
// backslash and the new label.
uint32_t CheckNewSubCategory(const std::string& path) {
  return path.size() >= 229 ? 61294 : 0;
}

bool ModifiedNameAcceptable(const std::string& name, const TPIGuid& id,
                            const std::vector<VNTPresetInfo>& listed) {
  if (name.empty()) return false;
  for (const VNTPresetInfo& p : listed) {
    // The preset being renamed is skipped; otherwise keeping its name, or changing only its case,
    // would be refused by the comparison below, which ignores case.
    if (std::memcmp(&p.template_id, &id, sizeof id) == 0) continue;
    if (strcasecmp(p.name, name.c_str()) == 0) return false;
  }
  return true;
}

}  // namespace tv3farm
