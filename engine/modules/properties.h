// Properties of an engine object, built from its instance's settings list: each property reads
// and writes the setting's variable and tells the instance of every change.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine_internal.h"
#include "tpi/config_list.h"

namespace vntkrnl::detail {

class PropertySet;

class Property final : public CVNTProperty {
 public:
  Property(const PropertySet* owner, TPIConfigItem* item);

  const char* GetName() override;
  const char* GetLabel() override;
  const char* GetHelpText() override;
  const char* GetKey() override;
  const char* GetPathText() override;
  int GetControlType() override;
  int GetValueType() override;
  int GetFlags() override;
  const char* GetChoices() override;
  const char* GetFileExtensions() override;
  int GetChoiceValue(int index) override;
  int SetString(const char* value) override;
  int SetDouble(double value) override;
  int SetFloat(float value) override;
  int SetLong(int32_t value) override;
  int SetBool(win::BOOL value) override;
  int SetDword(uint32_t value) override;
  int Browse() override;
  int GetString(char* out) override;
  int GetDouble(double* out) override;
  int GetFloat(float* out) override;
  int GetLong(int32_t* out) override;
  int GetBool(win::BOOL* out) override;
  int GetDword(uint32_t* out) override;
  int GetMinDouble(double* out) override;
  int GetMinFloat(float* out) override;
  int GetMinLong(int32_t* out) override;
  int GetMinDword(uint32_t* out) override;
  int GetMaxDouble(double* out) override;
  int GetMaxFloat(float* out) override;
  int GetMaxLong(int32_t* out) override;
  int GetMaxDword(uint32_t* out) override;
  win::BOOL IsBasic() override;
  win::BOOL IsAdvanced() override;
  win::BOOL IsEnabled() override;
  CVNTProperty* GetGroup() override;
  int GetStep() override;
  int GetPrecision() override;

  // A data item's bytes, and bytes written back (at most the item's size).
  bool IsData() const { return item_->value_kind == TPI_VALUE_DATA; }
  std::vector<uint8_t> GetData() const;
  int SetData(const std::vector<uint8_t>& data);
  TPIConfigItem* Item() const { return item_; }

 private:
  // Writes through `store` after the checks, tells the instance, and undoes a refused change.
  template <class T>
  int SetNumber(T value);
  int Changed(const std::vector<uint8_t>& before);

  const PropertySet* owner_;
  TPIConfigItem* item_;
};

// What a setting takes, for a refusal's text: list entries by the value a project holds, else
// the kind and the limits.
std::string AllowedValues(CVNTProperty* p);

// The property list of one instance; the list handed out stays valid until given back. A
// rebuild keeps the property of every item the settings list still holds, so rows built on
// the list stay on their items; properties whose items went are kept until every list handed
// out has been given back.
class PropertySet {
 public:
  PropertySet(const Plugin* plugin, uintptr_t instance);
  ~PropertySet();
  PropertySet(const PropertySet&) = delete;
  PropertySet& operator=(const PropertySet&) = delete;
  // Reads the instance's settings list again; the plug-in's status. Hidden data items are left
  // out unless asked for (projects keep them; pages never show them).
  int Build(bool with_hidden = false);
  // The list of the engine's own settings (an instance-less set: changes need no telling).
  void BuildFrom(TPIConfigList* config, bool with_hidden = false);
  // Builds the list again from where it came from, as it was last built; the status.
  int Rebuild();
  // The list as a caller outside the engine gets it, and its giving back.
  CVNTPropertyList* HandOut();
  void GiveBack();
  // The set whose list that is, held while `use` runs; false when it is none of the engine's.
  static bool WithListOwner(const CVNTPropertyList* list, int (*use)(PropertySet&, void*),
                            void* context, int* result);
  CVNTPropertyList* List() { return &list_; }
  int Count() const { return static_cast<int>(properties_.size()); }
  Property* At(int index) { return properties_[static_cast<size_t>(index)].get(); }
  const Plugin* GetPlugin() const { return plugin_; }
  uintptr_t Instance() const { return instance_; }
  // Whether a change was taken since the settings were last applied or cancelled.
  bool Edited() const { return edited_; }
  void EndEdit() { edited_ = false; }
  void NoteEdit() const { edited_ = true; }
  // Called after every change the instance took (its information may follow the setting).
  void OnChange(std::function<void()> changed) { changed_ = std::move(changed); }
  void Changed() const {
    if (changed_) changed_();
  }

 private:
  std::function<void()> changed_;
  mutable bool edited_ = false;
  const Plugin* plugin_;
  uintptr_t instance_;
  std::vector<std::unique_ptr<Property>> properties_;
  std::vector<std::unique_ptr<Property>> retired_;  // their items left the list
  int handed_out_ = 0;
  TPIConfigList* config_ = nullptr;  // the instance-less set's list
  bool with_hidden_ = false;
  std::vector<CVNTProperty*> pointers_;
  CVNTPropertyList list_;
};

}  // namespace vntkrnl::detail
