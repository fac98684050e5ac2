// Presets and categories: the engine keeps target templates, target presets and filter
// presets, each with a "\"-separated category path; the program keeps the list of categories
// (the empty ones too) per kind of preset. `CPresetModules` says what a kind lists and what
// applying, saving and deleting mean; `CCategoryTree` holds the category tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vntkrnl/job_manager.h"
#include "win/types.h"

namespace tv3farm {

class CCategoryTree {
 public:
  struct Node {
    std::string name;
    Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;  // in the order they were added
  };

  CCategoryTree();
  ~CCategoryTree();
  // Splits at "\" and adds the missing levels (names compare byte for byte).
  void Add(const std::string& path);
  // Fills a tree control: every node under its parent's item, depth first.
  void Fill(win::HWND tree) const;
  int GetTopCount() const;
  const char* GetTopName(int index) const;  // null past the end
  // The top-level names joined with "\"; null when that and its zero exceed `size`.
  char* JoinTop(char* buffer, unsigned size) const;
  // The full path of every node without children, depth first in display order.
  std::vector<std::string> LeafPaths() const;
  const Node& Root() const { return root_; }

 private:
  Node root_;
};

// The categories of a registry name: "Cat%003d" values under the App key's sub-key, from 1
// until one is missing or empty (at most 998).
inline constexpr int kMaxCategories = 998;
void LoadCategories(const std::string& registry_name, CCategoryTree* tree);
// Deletes and recreates the key, then writes the leaf paths from Cat001 on.
void SaveCategories(const std::string& registry_name, const std::vector<std::string>& leaves);

// What a document needs to hear when presets change the job.
struct PresetDocument {
  virtual ~PresetDocument() = default;
  virtual void AddTarget(CVNTDstModule*) {}
  virtual void AddFilter(CVNTFltModule*) {}
  virtual void Rebuild() {}
  virtual void ReportFailure(int /*status*/) {}  // the engine's record, then message 61207
  virtual void Repaint() {}                      // the main window, after each applied preset
};

class CPresetModules {
 public:
  explicit CPresetModules(JobManager* jm) : jm_(jm) {}
  virtual ~CPresetModules() = default;
  virtual bool GetPreset(int index, VNTPresetInfo* out) = 0;
  virtual bool ApplyPreset(const VNTPresetInfo* preset, PresetDocument* doc) = 0;
  virtual int SavePreset(const char* category, const char* name, const char* description,
                         win::BOOL overwrite) = 0;
  virtual int DeletePreset(const VNTPresetInfo* preset) = 0;
  virtual uint32_t GetTitleStr() = 0;
  // A preset's new category, or its new name and description, stored for its id.
  virtual int UpdatePresetCategory(const VNTPresetInfo* preset);
  virtual int UpdatePresetInfo(const VNTPresetInfo* preset);

 protected:
  JobManager* jm_;
};

class CDstTemplateModules : public CPresetModules {
 public:
  using CPresetModules::CPresetModules;
  bool GetPreset(int index, VNTPresetInfo* out) override;
  bool ApplyPreset(const VNTPresetInfo* preset, PresetDocument* doc) override;
  int SavePreset(const char* category, const char* name, const char* description,
                 win::BOOL overwrite) override;
  int DeletePreset(const VNTPresetInfo* preset) override;
  uint32_t GetTitleStr() override { return 61226; }
};

class CDstPresetModules : public CPresetModules {
 public:
  CDstPresetModules(JobManager* jm, CVNTDstModule* target, const TPIGuid& target_class)
      : CPresetModules(jm), target_(target), class_(target_class) {}
  bool GetPreset(int index, VNTPresetInfo* out) override;
  // Keeps the chosen record; the caller applies it.
  bool ApplyPreset(const VNTPresetInfo* preset, PresetDocument* doc) override;
  int SavePreset(const char* category, const char* name, const char* description,
                 win::BOOL overwrite) override;
  int DeletePreset(const VNTPresetInfo* preset) override;
  uint32_t GetTitleStr() override { return 61305; }
  const VNTPresetInfo& Chosen() const { return chosen_; }

 private:
  CVNTDstModule* target_;
  TPIGuid class_;
  VNTPresetInfo chosen_{};
};

class CFltPresetModules : public CPresetModules {
 public:
  CFltPresetModules(JobManager* jm, int kind, CVNTFltModule* filter)
      : CPresetModules(jm), kind_(kind), filter_(filter) {}
  // Only records of the filter kind (595) are listed.
  bool GetPreset(int index, VNTPresetInfo* out) override;
  int SavePreset(const char* category, const char* name, const char* description,
                 win::BOOL overwrite) override;
  int DeletePreset(const VNTPresetInfo* preset) override;
  uint32_t GetTitleStr() override { return kind_ == 0 ? 61303 : 61304; }

 protected:
  int kind_;
  CVNTFltModule* filter_;
};

class CSrcFltPresetModules : public CFltPresetModules {
 public:
  CSrcFltPresetModules(JobManager* jm, int kind, CVNTFltModule* filter, CVNTSrcModule* source)
      : CFltPresetModules(jm, kind, filter), source_(source) {}
  bool ApplyPreset(const VNTPresetInfo* preset, PresetDocument* doc) override;

 private:
  CVNTSrcModule* source_;
};

class CDstFltPresetModules : public CFltPresetModules {
 public:
  CDstFltPresetModules(JobManager* jm, int kind, CVNTFltModule* filter, CVNTDstModule* target)
      : CFltPresetModules(jm, kind, filter), target_(target) {}
  bool ApplyPreset(const VNTPresetInfo* preset, PresetDocument* doc) override;

 private:
  CVNTDstModule* target_;
};

// The preset dialog's rules, kept apart from its controls.
std::vector<VNTPresetInfo> ListPresets(CPresetModules& modules);
// The category tree of a dialog: the stored categories, then every listed preset's.
void BuildCategoryTree(const std::string& registry_name, const std::vector<VNTPresetInfo>& presets,
                       CCategoryTree* tree);
std::vector<VNTPresetInfo> PresetsOfCategory(const std::vector<VNTPresetInfo>& presets,
                                             const std::string& path);
inline bool IsProtected(const VNTPresetInfo& p) {
  return (p.flags & VNT_PRESET_FACTORY) != 0;
}
// Rename and delete of a category: none of its presets protected, no sub-category.
bool CanChangeCategory(const std::vector<VNTPresetInfo>& in_category, bool has_children);
// 0 when a category label is accepted, else the message: 61296 (a sibling has that name) or
// 61295 (the path would exceed 258 characters).
uint32_t CheckCategoryLabel(const std::string& old_path, const std::string& new_text,
                            const std::vector<std::string>& sibling_names);
// 61294 when a sub-category may not be made under `path` (229 characters or more), else 0.
uint32_t CheckNewSubCategory(const std::string& path);
// The OK button while a preset is modified: a name, unique (ignoring case) among the other
// listed presets.
bool ModifiedNameAcceptable(const std::string& name, const TPIGuid& id,
                            const std::vector<VNTPresetInfo>& listed);

}  // namespace tv3farm
