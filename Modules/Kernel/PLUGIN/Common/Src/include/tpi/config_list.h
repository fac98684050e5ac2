// An instance's settings as the engine sees them: a list of items, each describing one
// setting (texts, key, control, value kind, limits) and pointing at the variable that holds
// its current value. The engine writes values straight into the variables and reports each
// change with TPI_CMD_CONFIG_CHANGED. Native layout: the records carry pointers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/resources.h"

// Value kinds.
constexpr int32_t TPI_VALUE_BOOL = 1;
constexpr int32_t TPI_VALUE_TEXT = 2;
constexpr int32_t TPI_VALUE_INT = 3;
constexpr int32_t TPI_VALUE_FLOAT = 5;
constexpr int32_t TPI_VALUE_DOUBLE = 6;
constexpr int32_t TPI_VALUE_DATA = 7;

// Control types.
constexpr int32_t TPI_CTRL_HIDDEN = 0;
constexpr int32_t TPI_CTRL_FLOAT = 1;
constexpr int32_t TPI_CTRL_CHECK_BOX = 2;
constexpr int32_t TPI_CTRL_EDIT_TEXT = 3;
constexpr int32_t TPI_CTRL_NUMBER = 4;
constexpr int32_t TPI_CTRL_LIST_BOX = 10;
constexpr int32_t TPI_CTRL_SPIN_DOUBLE = 11;
constexpr int32_t TPI_CTRL_STATIC_TEXT = 13;
constexpr int32_t TPI_CTRL_DIALOG_TRIGGER = 16;
constexpr int32_t TPI_CTRL_FILE_NAME = 17;
constexpr int32_t TPI_CTRL_SPIN_LONG = 18;
constexpr int32_t TPI_CTRL_FOLDER = 19;

// State flags.
constexpr uint32_t TPI_STATE_DISABLED = 0x01;
constexpr uint32_t TPI_STATE_LIST_PANE = 0x04;
constexpr uint32_t TPI_STATE_READ_ONLY = 0x10;
constexpr uint32_t TPI_STATE_DESTINATION = 0x20;

constexpr uint32_t TPI_ATTR_DEFAULT = 0x1000001;

union TPIConfigValue {
  int32_t i;
  float f;
  double d;
  char* text;
};

struct TPIConfigItem {
  char* category;  // levels joined by "\"
  char* help;
  char* label;
  char key[32];
  int32_t value_kind;
  int32_t control_type;
  uint32_t attributes;
  uint32_t zero56;
  int32_t* list_values;  // one per list text, or null
  char* list_texts;      // joined by "\n"
  void* dialog_target;   // dialog items; the folder text address of file-name items
  void* value;           // the variable (the buffer for text kinds)
  uint32_t state;
  uint32_t value_size;
  int32_t group;
  uint32_t zero88;
  TPIConfigValue def;
  TPIConfigValue min;
  TPIConfigValue max;
  int32_t step;

  // Replaces the list texts and values and sets default and variable to `value`.
  void SetListItems(const char* texts, const int32_t* values, int count, int32_t value);
  // The list's entries: one per text line, the values following the texts one for one.
  int ListCount() const {
    int n = 1;
    for (const char* c = list_texts ? list_texts : ""; *c; ++c) n += *c == '\n';
    return n;
  }
  // Replaces the three texts (heap copies).
  void SetTexts(const char* category, const char* label, const char* help);
};

class TPIConfigList {
 public:
  static constexpr int kMaxItems = 199;

  explicit TPIConfigList(platform::resources::ModuleHandle module = 0);
  ~TPIConfigList();
  TPIConfigList(const TPIConfigList&) = delete;
  TPIConfigList& operator=(const TPIConfigList&) = delete;

  void SetModule(platform::resources::ModuleHandle module) { module_ = module; }
  platform::resources::ModuleHandle Module() const { return module_; }

  // Builders: category, label and help string ids, then the key. They never fail towards the
  // caller: a full list drops the item (null result), a missing string gives an empty text.
  TPIConfigItem* AddNumber(uint32_t cat, uint32_t label, uint32_t help, const char* key,
                           int32_t* value, int32_t def, int32_t min, int32_t max, int32_t group,
                           uint32_t attributes = TPI_ATTR_DEFAULT);
  TPIConfigItem* AddSpinLong(uint32_t cat, uint32_t label, uint32_t help, const char* key,
                             int32_t* value, int32_t def, int32_t min, int32_t max, int32_t step,
                             int32_t group, uint32_t attributes = TPI_ATTR_DEFAULT);
  TPIConfigItem* AddEditText(uint32_t cat, uint32_t label, uint32_t help, const char* key,
                             char* buffer, const char* def, uint32_t size, int32_t group,
                             uint32_t attributes = TPI_ATTR_DEFAULT);
  TPIConfigItem* AddCheckBox(uint32_t cat, uint32_t label, uint32_t help, const char* key,
                             int32_t* value, int32_t def, int32_t group,
                             uint32_t attributes = TPI_ATTR_DEFAULT);
  TPIConfigItem* AddListBox(uint32_t cat, uint32_t label, uint32_t help, const char* key,
                            int32_t* value, const char* texts, const int32_t* values, int count,
                            int32_t def, int32_t group, uint32_t attributes = TPI_ATTR_DEFAULT);
  TPIConfigItem* AddStaticText(uint32_t cat, uint32_t label, uint32_t help, const char* key,
                               char* buffer, uint32_t size, int32_t group,
                               uint32_t attributes = TPI_ATTR_DEFAULT);
  TPIConfigItem* AddStaticNumber(uint32_t cat, uint32_t label, uint32_t help, const char* key,
                                 int32_t* value, int32_t group,
                                 uint32_t attributes = TPI_ATTR_DEFAULT);
  TPIConfigItem* AddFloat(uint32_t cat, uint32_t label, uint32_t help, const char* key,
                          float* value, float def, float min, float max, int32_t group,
                          uint32_t attributes = TPI_ATTR_DEFAULT);
  TPIConfigItem* AddSpinDouble(uint32_t cat, uint32_t label, uint32_t help, const char* key,
                               double* value, double def, double min, double max, int32_t step,
                               int32_t group, uint32_t attributes = TPI_ATTR_DEFAULT);
  TPIConfigItem* AddFileName(uint32_t cat, uint32_t label, uint32_t help, const char* key,
                             char* buffer, const char* def, uint32_t size, char* folder,
                             int32_t group, uint32_t attributes = TPI_ATTR_DEFAULT);
  TPIConfigItem* AddFolder(uint32_t cat, uint32_t label, uint32_t help, const char* key,
                           char* buffer, const char* def, uint32_t size, int32_t group,
                           uint32_t attributes = TPI_ATTR_DEFAULT);
  TPIConfigItem* AddHiddenData(const char* key, void* data, uint32_t size);
  TPIConfigItem* AddDialogTrigger(uint32_t cat, uint32_t label, uint32_t help, const char* key,
                                  void* value, uint32_t size, void* target, int32_t group,
                                  uint32_t attributes = TPI_ATTR_DEFAULT);

  TPIConfigItem* FindItem(const void* address) const;
  TPIConfigItem* FindKey(const char* key) const;
  int Count() const { return static_cast<int>(count_); }
  TPIConfigItem* Item(int i) const { return (i >= 0 && i < Count()) ? items_[i] : nullptr; }
  TPIConfigItem* const* Items() const { return items_; }
  void Clear();  // frees every item

 private:
  TPIConfigItem* NewItem(uint32_t cat, uint32_t label, uint32_t help, const char* key, int32_t kind,
                         int32_t control, int32_t group, uint32_t attributes);
  TPIConfigItem* NewTextItem(const char* category, const char* label, const char* help,
                             const char* key, int32_t kind, int32_t control, int32_t group,
                             uint32_t attributes);
  TPIConfigItem* Append(TPIConfigItem* item);

  // Layout the engine reads.
  TPIConfigItem* items_[200];
  uint32_t count_;
  char label_[256];
  char category_[256];
  char help_[1024];
  platform::resources::ModuleHandle module_;
};

void TPIFreeConfigItem(TPIConfigItem* item);
