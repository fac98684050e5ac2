// The settings of one DVD destination: 21 config items over DVDParams, kept consistent with
// each other (choice lists, ranges, defaults and enabled states that follow other settings).
#pragma once

#include <functional>
#include <map>

#include "tpi/config_list.h"
#include "vntdstdvd/dvd_params.h"
#include "vntdstdvd/tvud_ui.h"

class CTPIPlugin;

// Host settings that decide whether AC-3 audio is offered.
class GlobalConfig {
 public:
  explicit GlobalConfig(CTPIPlugin* plugin) : plugin_(plugin) {}
  virtual ~GlobalConfig() = default;
  // Without the host's config-value service neither encoder is offered.
  virtual bool IsAc3EncoderAvailable() const;
  virtual bool IsProAc3EncoderAvailable() const;

 private:
  CTPIPlugin* plugin_;
};

class DstDVDUIManager : public TvudUIManager {
 public:
  DstDVDUIManager(DVDParamsPtr params, const GlobalConfig& global, TPIConfigList& list);
  ~DstDVDUIManager() override;

  void CreateWidgets() override;
  void ReportStatus(int32_t* value, bool changed) override;
  void QueryCheckBox(int32_t* value, CheckBoxQuery& q) override;
  void QueryEditBox(int32_t* value, EditBoxQuery& q) override;
  void QueryListBox(int32_t* value, ListBoxQuery& q) override;
  void QueryTexts(int32_t* value, WidgetTextsQuery& q) override;

  // The instance's answer to a changed setting: TPI_CONFIG_CHANGED when an enabled state
  // flipped, else TPI_CONFIG_UNCHANGED (0 when no setting is bound there).
  int32_t OnValueChanged(int32_t* value);

 private:
  void Lists();
  std::map<int32_t*, WidgetTextsQuery> texts_;
  std::map<int32_t*, std::function<void(ListBoxQuery&)>> lists_;
  std::map<int32_t*, std::function<void(EditBoxQuery&)>> edits_;
  std::map<int32_t*, std::function<void(CheckBoxQuery&)>> checks_;
  DVDParamsPtr params_;
  const GlobalConfig& global_;
  TPIConfigList& list_;
};

// The English list texts of the settings, registered for the module that holds this code.
void RegisterDVDSettingsStrings();
