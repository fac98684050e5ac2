// Settings widgets of the destination plug-ins: a manager owns one widget per setting; each
// widget is bound to one int32 value and keeps one config item; the manager answers the
// widgets' questions (texts, choices, range, default, visible, enabled) through query hooks,
// and a dependency graph decides which widgets are re-evaluated when one value changes.
// Headless: the engine shows the config items.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tpi/config_list.h"

struct WidgetTextsQuery {
  uint32_t category = 0;
  uint32_t label = 0;
  uint32_t help = 0;
  int32_t group = -1;
  int32_t flags = 0;
};

struct ListBoxQuery {
  std::vector<std::string> texts;
  std::vector<int32_t> values;
  int32_t def = 0;
  bool visible = true;
  bool enabled = true;
};

struct EditBoxQuery {
  uint32_t minimum = 0;
  uint32_t maximum = 0;
  uint32_t step = 1;
  uint32_t def = 0;
  bool visible = true;
  bool enabled = true;
  int32_t reset_mode = 0;  // 0 follow the force flag, 1 always reset, 2 never force
};

struct CheckBoxQuery {
  bool def = false;
  bool visible = true;
  bool enabled = true;
};

class Widget;
class DepManager;

class UIManager {
 public:
  UIManager();
  virtual ~UIManager();
  UIManager(const UIManager&) = delete;
  UIManager& operator=(const UIManager&) = delete;
  virtual void CreateWidgets() = 0;
  virtual void ReportStatus(int32_t* value, bool changed) = 0;

 protected:
  std::vector<std::unique_ptr<Widget>> widgets_;
  std::unique_ptr<DepManager> deps_;
};

class TvudUIManager : public UIManager {
 public:
  TvudUIManager();
  // Hooks of widget kinds this build does not have.
  virtual void QueryReserved1(int32_t*, void*) {}
  virtual void QueryReserved2(int32_t*, void*) {}
  virtual void QueryReserved3(int32_t*, void*) {}
  virtual void QueryReserved4(int32_t*, void*) {}
  virtual void QueryCheckBox(int32_t*, CheckBoxQuery&) {}
  virtual void QueryEditBox(int32_t*, EditBoxQuery&) {}
  virtual void QueryListBox(int32_t*, ListBoxQuery&) {}
  virtual void QueryTexts(int32_t*, WidgetTextsQuery&) {}

  void AddWidget(std::unique_ptr<Widget> widget);
  void AddDependency(int32_t* dependent, int32_t* depends_on, bool force);
  // Re-evaluates what depends on the value; null re-evaluates every widget.
  void Refresh(int32_t* value);
  void ClearStatus() { status_ = 0; }
  int32_t UpdateStatus(int32_t code) {
    if (code > status_) status_ = code;
    return code;
  }
  int32_t GetStatus() const { return status_; }
  Widget* FindWidget(const int32_t* value) const;

 private:
  int32_t status_ = 0;
};

class Widget {
 public:
  Widget(TvudUIManager* manager, int32_t* value, const char* name);
  virtual ~Widget() = default;
  virtual void Update(bool force) = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual void SetVisible(bool visible) = 0;

  const char* GetName() const { return name_; }
  int32_t* GetValuePtr() const { return value_; }
  void Refresh(bool force);
  // Only a flip of the enabled state counts as a change.
  void Enable(bool enabled);
  void Show(bool visible) { SetVisible(visible); }
  bool IsEnabled() const { return enabled_; }

 protected:
  char name_[260] = {};
  int32_t* value_;
  TvudUIManager* manager_;
  bool enabled_ = true;
  bool changed_ = false;
};

class TvudWidget : public Widget {
 public:
  TvudWidget(TvudUIManager* manager, int32_t* value, const char* name, TPIConfigList* list)
      : Widget(manager, value, name), list_(list), ui_(manager) {}
  void SetEnabled(bool enabled) override;
  void SetVisible(bool visible) override;

 protected:
  TPIConfigItem* Item() const { return list_->FindItem(value_); }
  TPIConfigList* list_;
  TvudUIManager* ui_;
};

class ListBoxInt : public TvudWidget {
 public:
  ListBoxInt(TvudUIManager* manager, int32_t* value, const char* name, TPIConfigList* list);
  void Update(bool force) override;
};

class EditBoxInt : public TvudWidget {
 public:
  EditBoxInt(TvudUIManager* manager, int32_t* value, const char* name, TPIConfigList* list);
  void Update(bool force) override;
};

class CheckBox : public TvudWidget {
 public:
  CheckBox(TvudUIManager* manager, int32_t* value, const char* name, TPIConfigList* list);
  void Update(bool force) override;
};

class DepManager {
 public:
  struct DepItem {
    struct Edge {
      DepItem* on;
      bool force;
    };
    std::vector<Edge> edges;
    int32_t* value = nullptr;
    bool updated = false;
    bool on_path = false;  // being marked further up this walk
  };
  explicit DepManager(TvudUIManager* owner) : owner_(owner) {}
  void SetOwner(TvudUIManager* owner) { owner_ = owner; }
  ~DepManager();
  DepItem* GetItem(int32_t* value);
  void AddDependency(int32_t* dependent, int32_t* depends_on, bool force);
  void Propagate(int32_t* value);
  void BeginFullPass() { full_pass_ = true; }
  void EndFullPass() { full_pass_ = false; }

 private:
  void Mark(DepItem* item, bool source);

  std::vector<std::unique_ptr<DepItem>> items_;
  TvudUIManager* owner_;
  bool full_pass_ = false;
};
