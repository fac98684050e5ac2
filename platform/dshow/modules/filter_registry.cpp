/*
 * Keeps one process-wide list of filter registrations behind a mutex and answers queries from it.
 * Results are Monikers holding copies, so later registering or removing does not change those
 * already given out. BindToObject runs the maker without the mutex held, so a maker may use the
 * registry itself.
 */
#include "dshow/filter_registry.h"

#include <algorithm>
#include <mutex>

namespace dshow {

namespace {

std::mutex g_mutex;

// Built on first use, so it is ready even for a registration made during static initialisation.
// Callers hold g_mutex while they use the reference.
std::vector<FilterRegistration>& Entries() {
  static std::vector<FilterRegistration> entries;
  return entries;
}

bool AnyOf(const std::vector<TypePair>& wanted, const std::vector<TypePair>& offered) {
  // An empty wish matches everything, but an entry that offers no types fails any wish that is not
  // empty.
  if (wanted.empty()) return true;
  for (const TypePair& w : wanted)
    if (std::find(offered.begin(), offered.end(), w) != offered.end()) return true;
  return false;
}

}  // namespace

HRESULT Moniker::ReadFriendlyName(std::u16string* out) const {
  if (!out) return E_POINTER;
  if (!reg_.friendly_name) return E_FAIL;
  *out = *reg_.friendly_name;
  return S_OK;
}

HRESULT Moniker::BindToObject(const IID& iid, void** out) const {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Calling an empty std::function would throw, so a registration without a maker is treated like
  // a maker that gives null.
  IUnknown* made = reg_.create ? reg_.create() : nullptr;
  if (!made) return REGDB_E_CLASSNOTREG;
  // The maker's reference moves into the query's result, or goes.
  HRESULT hr = made->QueryInterface(iid, out);
  // If the query failed, this drops the maker's reference and with it the unused instance.
  made->Release();
  return hr;
}

void RegisterFilter(FilterRegistration reg) {
  std::lock_guard lock(g_mutex);
  auto& entries = Entries();
  for (FilterRegistration& e : entries) {
    if (e.clsid == reg.clsid) {
      // Replaced in place, so the entry keeps its rank among those of equal merit.
      e = std::move(reg);
      return;
    }
  }
  entries.push_back(std::move(reg));
}

bool UnregisterFilter(const CLSID& clsid) {
  std::lock_guard lock(g_mutex);
  auto& entries = Entries();
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const FilterRegistration& e) { return e.clsid == clsid; });
  if (it == entries.end()) return false;
  entries.erase(it);
  return true;
}

std::vector<Moniker> EnumMatchingFilters(const FilterQuery& query) {
  std::vector<FilterRegistration> found;
  {
    std::lock_guard lock(g_mutex);
    for (const FilterRegistration& e : Entries())
      if (e.merit >= query.min_merit && AnyOf(query.input_types, e.input_types) &&
          AnyOf(query.output_types, e.output_types))
        found.push_back(e);
  }
  // The stable sort keeps registration order among equals: merits 0x600000, 0x800000, 0x600000
  // come out as second, first, third. It works on copies, after the mutex has been let go.
  std::stable_sort(
      found.begin(), found.end(),
      [](const FilterRegistration& a, const FilterRegistration& b) { return a.merit > b.merit; });
  std::vector<Moniker> out;
  out.reserve(found.size());
  for (FilterRegistration& r : found) out.emplace_back(std::move(r));
  return out;
}

}  // namespace dshow
