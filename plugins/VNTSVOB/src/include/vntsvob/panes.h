// The settings of a DVD-Video source as the operator sees them: four panes of the title
// configuration (basic, video, audio, AC-3 decoder), each widget of a pane one item of the
// host's property list bound to one value of the configuration or a text of the pane.
#pragma once

#include <cstdint>
#include <vector>

#include "tpiimport/sui_pane.h"

namespace vntsvob {

class CConfig;

// Refresh modes of `CConfig::OnOptionChanged`, passed to the panes and their widgets as they
// come.
inline constexpr uint32_t kRefreshFirst = 0;
inline constexpr uint32_t kRefreshCancel = 1;
inline constexpr uint32_t kRefreshApply = 2;
inline constexpr uint32_t kRefreshChanged = 3;

class SUIPane : public tpiimport::SUIPane {
 public:
  struct ItemTexts {
    uint32_t category = 0, label = 0, help = 0;
    int32_t group = 1;
    uint32_t flags = 0;
  };

  explicit SUIPane(CConfig* config);

  virtual void GetItemTexts(const void* value, ItemTexts& texts) = 0;
  // The items of a list: texts, values, the default and whether the item can be chosen.
  virtual void FillList(const void* value, Choices& choices, uint32_t mode);
  virtual void OnTrigger(const void* value, char* buffer, uint32_t size, bool& enabled,
                         bool pressed);
  // Every widget, with the address of the value that changed (or none) and the mode.
  virtual void UpdateWidgets(const void* item, uint32_t mode);
  void Update(const void* item, uint32_t mode) override { UpdateWidgets(item, mode); }

 protected:
  CConfig* config_;
};

// The wrappers over the property items. Each passes its pane's refresh mode on as it came.
class CWidget : public tpiimport::CWidget {
 public:
  CWidget(void* value, SUIPane* pane, const char* key);

 protected:
  SUIPane::ItemTexts Texts() const;
  TPIConfigList* List() const { return pane_->GetPropertyList(); }
  SUIPane* dvd_pane_;
};

class CStaticText : public CWidget {
 public:
  CStaticText(char* buffer, uint32_t size, SUIPane* pane, const char* key);
  void Update(const void* item, uint32_t mode) override;

 protected:
  CStaticText(char* buffer, uint32_t size, SUIPane* pane, const char* key, bool edit);
  uint32_t size_;
};

// Asks nothing at creation and keeps no copy: the pane makes its text from the mode alone.
class CEditText : public CStaticText {
 public:
  CEditText(char* buffer, uint32_t size, SUIPane* pane, const char* key);
};

// Its default is written into the bound value at creation; a refresh keeps the value when the
// new items carry it, else selects the list's default.
class CDropdownListBox : public CWidget {
 public:
  CDropdownListBox(int32_t* value, SUIPane* pane, const char* key);
  void Update(const void* item, uint32_t mode) override;
};

// Its default is written at creation; a refresh leaves an enabled box's value to the
// operator and gives a disabled one the pane's state.
class CCheckBox : public CWidget {
 public:
  CCheckBox(int32_t* value, SUIPane* pane, const char* key);
  void Update(const void* item, uint32_t mode) override;
};

class CDialogTrigger : public CWidget {
 public:
  CDialogTrigger(char* buffer, uint32_t size, SUIPane* pane, const char* key);
  void Update(const void* item, uint32_t mode) override;

 private:
  uint32_t size_;
};

// Source, length, title, parts, time stamps, missing files.
class SUIBasicPane : public SUIPane {
 public:
  using SUIPane::SUIPane;
  void GetItemTexts(const void* value, ItemTexts& texts) override;
  void FillList(const void* value, Choices& c, uint32_t mode) override;
  void GetText(const void* value, char* buffer, uint32_t size, bool& enabled,
               uint32_t mode) override;
  void GetCheck(const void* value, int32_t& state, bool& enabled, uint32_t mode) override;
  void CreateWidgets() override;
  void FillTitleList(Choices& c) const;

 private:
  struct TitleEntry {
    int32_t index = 0, parts = 0;
    int64_t length = 0;
    bool longest = false;
  };
  char length_[128] = {};
  std::vector<TitleEntry> titles_;
};

// Angle, frame rate, size, field order, aspect, film decode.
class SUIVideoPane : public SUIPane {
 public:
  using SUIPane::SUIPane;
  void GetItemTexts(const void* value, ItemTexts& texts) override;
  void FillList(const void* value, Choices& c, uint32_t mode) override;
  void GetText(const void* value, char* buffer, uint32_t size, bool& enabled,
               uint32_t mode) override;
  void GetCheck(const void* value, int32_t& state, bool& enabled, uint32_t mode) override;
  void CreateWidgets() override;
  void FillFrameModeList(Choices& c) const;

 private:
  char rate_[128] = {}, size_[128] = {}, aspect_[128] = {};
};

// The sound stream and its format.
class SUIAudioPane : public SUIPane {
 public:
  using SUIPane::SUIPane;
  void GetItemTexts(const void* value, ItemTexts& texts) override;
  void FillList(const void* value, Choices& c, uint32_t mode) override;
  void GetText(const void* value, char* buffer, uint32_t size, bool& enabled,
               uint32_t mode) override;
  void CreateWidgets() override;

 private:
  char type_[128] = {}, rate_[128] = {}, bits_[128] = {}, channels_[128] = {};
};

// The AC-3 decoder: its name (a typed name chooses on apply), the list, its settings page.
class SUIAC3AudioPane : public SUIPane {
 public:
  using SUIPane::SUIPane;
  void GetItemTexts(const void* value, ItemTexts& texts) override;
  void FillList(const void* value, Choices& c, uint32_t mode) override;
  void GetText(const void* value, char* buffer, uint32_t size, bool& enabled,
               uint32_t mode) override;
  void OnTrigger(const void* value, char* buffer, uint32_t size, bool& enabled,
                 bool pressed) override;
  // Off as a whole without AC-3 sound chosen.
  void UpdateWidgets(const void* item, uint32_t mode) override;
  void CreateWidgets() override;
  void GetDecoderNameText(char* buffer, uint32_t size, uint32_t mode);
  void ShowDecoderProperties();

 private:
  char name_[260] = {}, trigger_[260] = {};
};

}  // namespace vntsvob
