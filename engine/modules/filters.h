// The engine's own filters, chained per source and per target: crop, resize (with letterbox or
// pillarbox into another display aspect), deinterlace, colour and levels for pictures; gain
// and channel mapping for sound. Each filter keeps its settings as properties and makes a
// stage (a StreamConverter) of them for a stream of a given format.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "convert_stage.h"
#include "engine_internal.h"
#include "properties.h"
#include "tpi/config_list.h"

namespace vntkrnl::detail {

enum class FilterType { Crop = 1, Resize, Deinterlace, Colour, Gain, Channels };

class FilterModule final : public CVNTFltModule {
 public:
  // Null for a class that is not one of the engine's filters.
  static std::unique_ptr<FilterModule> Create(const TPIGuid& cls);
  ~FilterModule() override;
  FilterModule(const FilterModule&) = delete;
  FilterModule& operator=(const FilterModule&) = delete;

  FilterType Type() const { return type_; }
  int Kind() const;  // 0 pictures, 1 sound
  TPIGuid Class() const;
  CVNTPropertyList* Properties();
  // The name and description shown for the filter (those of the preset it came from).
  void SetTexts(const char* name, const char* description);

  int GetPropertyList(CVNTPropertyList** out) override;
  int ReleasePropertyList(CVNTPropertyList* list) override;
  int GetDescription(VNTPresetInfo* out) override;

  // The stage of this filter for a stream of `format`, which leaves as the stage's output
  // format. Null with `why` set when the stream cannot be filtered so.
  std::unique_ptr<StreamConverter> MakeStage(TPIStreamFormat* format, std::string* why) const;

 private:
  explicit FilterModule(FilterType type);

  FilterType type_;
  std::string name_, description_;
  // Settings (the properties point at them).
  int32_t crop_[4] = {0, 0, 0, 0};  // left, top, right, bottom
  int32_t width_ = 0, height_ = 0, aspect_ = 0;
  int32_t deinterlace_ = 0;
  int32_t brightness_ = 0, contrast_ = 100, saturation_ = 100, black_ = 16, white_ = 235;
  double gain_db_ = 0;
  char map_[64] = "0,1";
  TPIConfigList config_;
  PropertySet properties_{nullptr, 0};
};

// The shipped filter presets of a kind (0 pictures, 1 sound): one per filter, its defaults.
std::vector<VNTPresetInfo> FactoryFilterPresets(int kind);
// Whether `id` is the id of a shipped filter preset; its class then goes to `cls`.
bool IsFactoryFilterPreset(const TPIGuid& id, TPIGuid* cls);

// Stages run one after another as one converter.
std::unique_ptr<StreamConverter> ChainStages(std::vector<std::unique_ptr<StreamConverter>> stages);

}  // namespace vntkrnl::detail
