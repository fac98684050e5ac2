// The list of installed filters: class id, optional friendly name, merit, the type pairs of
// their pins and how to make an instance. Stands where the platform's filter mapper and
// device monikers would.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dshow/com.h"
#include "dshow/media_type.h"

namespace dshow {

constexpr uint32_t MERIT_PREFERRED = 0x800000;
constexpr uint32_t MERIT_NORMAL = 0x600000;
constexpr uint32_t MERIT_UNLIKELY = 0x400000;
constexpr uint32_t MERIT_DO_NOT_USE = 0x200000;

struct FilterRegistration {
  CLSID clsid;
  // Empty when the entry carries no "FriendlyName" value.
  std::optional<std::u16string> friendly_name;
  uint32_t merit = MERIT_NORMAL;
  std::vector<TypePair> input_types;
  std::vector<TypePair> output_types;
  // Makes a new instance (one counted reference); null when it cannot.
  std::function<IUnknown*()> create;
};

// One found entry: reads its values and binds new instances.
class Moniker {
 public:
  explicit Moniker(FilterRegistration reg) : reg_(std::move(reg)) {}
  // Like a property-bag read: E_FAIL when the value is missing.
  HRESULT ReadFriendlyName(std::u16string* out) const;
  // A new instance, asked for iid; REGDB_E_CLASSNOTREG when the maker gives none.
  HRESULT BindToObject(const IID& iid, void** out) const;
  const FilterRegistration& Registration() const { return reg_; }

 private:
  FilterRegistration reg_;
};

// Adds or replaces (same class id) an installed filter.
void RegisterFilter(FilterRegistration reg);
// Removes it; false when it was not there.
bool UnregisterFilter(const CLSID& clsid);

struct FilterQuery {
  uint32_t min_merit = 0;
  // Any of these on an input pin (empty: no condition).
  std::vector<TypePair> input_types;
  // Any of these on an output pin (empty: no condition).
  std::vector<TypePair> output_types;
};

// Matching filters with merit at least min_merit, best merit first, registration order within.
std::vector<Moniker> EnumMatchingFilters(const FilterQuery& query);

}  // namespace dshow
