// Property panes and their widgets: each setting or scan fact an import shows is one item of
// the host's property list. A widget creates its item and keeps item and value in step with
// its pane's answers; a pane answers texts, choices, ranges and states for its widgets and
// switches itself on or off as a whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qvstream/object.h"
#include "tpi/config_list.h"

namespace tpiimport {

// Update codes the configuration passes down.
inline constexpr uint32_t kUpdateOpen = 1;
inline constexpr uint32_t kUpdateApply = 2;
inline constexpr uint32_t kUpdateCancel = 4;
inline constexpr uint32_t kUpdateChanged = 8;
inline constexpr uint32_t kUpdateTakeDefault = kUpdateOpen | kUpdateCancel;  // mask 5
inline constexpr uint32_t kUpdateValueChanged = 0x80000000u;                 // bit 31

// Item state bits the widgets drive.
inline constexpr uint32_t kItemDisabled = 0x01;
inline constexpr uint32_t kItemPaneDisabled = 0x04;

// What panes and widgets need of their import configuration.
class PaneHost {
 public:
  virtual ~PaneHost() = default;
  virtual void RaiseResult(int32_t code) = 0;
  virtual TPIConfigList* GetPropertyList() = 0;
};

class SUIPane;

class CWidget {
 public:
  CWidget(void* value, SUIPane* pane, const char* key);
  virtual ~CWidget() = default;
  CWidget(const CWidget&) = delete;
  CWidget& operator=(const CWidget&) = delete;

  virtual void Update(const void* item, uint32_t code) = 0;

  TPIConfigItem* FindProperty() const;
  void SetEnabled(bool enabled);
  void SetPaneEnabled(bool enabled);
  const void* GetValueAddress() const { return value_; }
  bool IsEnabled() const { return enabled_; }
  const std::string& GetKey() const { return key_; }

 protected:
  struct Texts {
    uint32_t category = 0, label = 0, help = 0, flags = TPI_ATTR_DEFAULT;
    bool known = false;
  };
  Texts AskTexts();
  void SetPaneAnswer(bool enabled);  // bit 2

  void* value_;
  SUIPane* pane_;
  std::string key_;
  bool enabled_ = true;
};

class CStaticText : public CWidget {
 public:
  CStaticText(char* buffer, uint32_t size, SUIPane* pane, const char* key);
  void Update(const void* item, uint32_t code) override;

 private:
  uint32_t size_;
};

class CEditText : public CWidget {
 public:
  CEditText(char* buffer, uint32_t size, SUIPane* pane, const char* key);
  void Update(const void* item, uint32_t code) override;

 private:
  uint32_t size_;
  std::string last_;
};

class CDropdownListBox : public CWidget {
 public:
  CDropdownListBox(int32_t* value, SUIPane* pane, const char* key);
  void Update(const void* item, uint32_t code) override;

 private:
  int32_t last_ = 0;
};

class CCheckBox : public CWidget {
 public:
  CCheckBox(int32_t* value, SUIPane* pane, const char* key);
  void Update(const void* item, uint32_t code) override;

 private:
  int32_t last_ = 0;
};

class CDialogTrigger : public CWidget {
 public:
  CDialogTrigger(char* buffer, uint32_t size, SUIPane* pane, const char* key);
  void Update(const void* item, uint32_t code) override;

 private:
  uint32_t size_;
};

class CSpinLong : public CWidget {
 public:
  CSpinLong(int32_t* value, SUIPane* pane, const char* key);
  void Update(const void* item, uint32_t code) override;

 private:
  int32_t last_ = 0;
};

class SUIPane : public virtual qvstream::Object {
 public:
  struct ItemInfo {
    uint32_t category = 0, label = 0, help = 0;
    bool known = false;
    uint32_t flags = 0;
  };
  struct Choices {
    std::vector<std::string> texts;
    std::vector<int32_t> values;
    int32_t selected = 0;
    bool enabled = true;
  };

  explicit SUIPane(PaneHost* host) : host_(host) {}
  ~SUIPane() override = default;

  virtual void GetItemInfo(const void* value, ItemInfo& info);
  virtual void GetChoices(const void* value, Choices& choices, uint32_t code);
  virtual void GetText(const void* value, char* buffer, uint32_t size, bool& enabled,
                       uint32_t code);
  virtual void Reserved4() {}
  virtual void GetCheck(const void* value, int32_t& state, bool& enabled, uint32_t code);
  virtual void GetTrigger(const void* value, char* buffer, uint32_t size, bool& enabled,
                          bool triggered, uint32_t code);
  virtual void GetSpinRange(const void* value, int32_t& minimum, int32_t& maximum, int32_t& current,
                            int32_t& step, bool& enabled, uint32_t code);
  // Switches the pane by its own rule; when on, passes the update to every widget.
  virtual void Update(const void* item, uint32_t code) = 0;
  virtual void CreateWidgets() = 0;

  // Runs what a pane's construction runs: the widgets, then the first update.
  void Start();
  void SetEnabled(bool enabled);
  bool IsEnabled() const { return enabled_; }
  void SetWidgetEnabled(const void* value, bool enabled);
  TPIConfigList* GetPropertyList() const { return host_ ? host_->GetPropertyList() : nullptr; }
  PaneHost* GetHost() const { return host_; }
  CWidget* FindWidget(const void* value) const;

 protected:
  void UpdateWidgets(const void* item, uint32_t code);
  template <class W, class... A>
  W* Add(A&&... args) {
    widgets_.push_back(std::make_unique<W>(std::forward<A>(args)...));
    return static_cast<W*>(widgets_.back().get());
  }

  PaneHost* host_;
  std::vector<std::unique_ptr<CWidget>> widgets_;
  bool enabled_ = true;
};
using SUIPanePtr = boost::intrusive_ptr<SUIPane>;

// The texts joined by "\n" for the list item.
std::string JoinListTexts(const std::vector<std::string>& texts);

}  // namespace tpiimport
