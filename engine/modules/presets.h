// The user's presets: target templates (sets of targets), target presets (settings of one
// target) and filter presets, each with its record and the settings it holds. They live in the
// per-user registry tree, one key per preset named by its id, so a template keeps its id (the
// droplets' reference) for as long as it exists.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine_internal.h"

namespace vntkrnl::detail {

using Settings = std::vector<std::pair<std::string, std::string>>;  // property key, value text

// One target of a template, or the one object of a target or filter preset.
struct PresetPart {
  TPIGuid cls{};
  std::string output_path;  // templates that record their folders
  Settings settings;
};

struct Preset {
  VNTPresetInfo info{};
  std::vector<PresetPart> parts;
};

// The settings of a property list as texts (read-only state rows left out), and the texts
// put back through a list that `list` fetches afresh for each value (a change may rebuild it).
Settings ReadSettings(CVNTPropertyList* list);
int ApplySettings(const std::function<CVNTPropertyList*()>& list, const Settings& settings,
                  const std::string& what);

class PresetStore {
 public:
  // The user's presets of a kind, in the order they were first stored.
  static std::vector<Preset> List(uint32_t kind);
  static bool Find(const TPIGuid& id, Preset* out);
  // Checks the texts, then stores `p` under a new id, or, with overwrite, over the preset of
  // the same kind, class and name (whose id it takes). `factory` are the shipped presets of
  // the kind, which are never replaced. 0 or a status with its record.
  static int Save(Preset* p, bool overwrite, const std::vector<VNTPresetInfo>& factory);
  static int Delete(const TPIGuid& id);
  // Rewrites the stored record of the preset of `info`'s id with `info`'s category, or with
  // its name and description.
  static int UpdateCategory(const VNTPresetInfo& info);
  static int UpdateNames(const VNTPresetInfo& info, const std::vector<VNTPresetInfo>& factory);
  // Over-long or missing texts of a record; 0 or a status with its record.
  static int CheckTexts(const char* category, const char* name, const char* description);
};

std::string GuidText(const TPIGuid& g);

}  // namespace vntkrnl::detail
