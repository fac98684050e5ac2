// The module's class factory and its registration into the list of installed filters.
#include <atomic>
#include <new>

#include "dshow/filter_registry.h"
#include "dsqmp3enc/fhmp3.h"
#include "dsqmp3enc/fhmp3_prop.h"

namespace dsqmp3enc {

using namespace dshow;

// Makes the module's COM objects by two routes. A host that calls DllGetClassObject gets a factory
// bound to one class id, whose CreateInstance builds the filter or its property page. The maker
// stored by DllRegisterServer builds the filter directly, without a factory. On both routes a new
// object starts uncounted, so a failed one is freed by taking a reference and dropping it.
const GUID IID_IClassFactory{
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

std::atomic<int> g_objects{0};

// Callers must check both results: null comes with E_OUTOFMEMORY, but a constructor that fails
// leaves a non-null object and its error in *hr.
CUnknown* CreateFilter(IUnknown* outer, HRESULT* hr) {
  auto* f = new (std::nothrow) FhMP3Flt(outer, hr);
  if (!f) *hr = E_OUTOFMEMORY;
  return f;
}

class ClassFactory : public CUnknown, public IClassFactory {
 public:
  explicit ClassFactory(const CLSID& clsid) : clsid_(clsid) { ++g_objects; }
  ~ClassFactory() override { --g_objects; }
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // An outer object can only hold the new object by its own identity.
    if (outer && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    HRESULT hr = S_OK;
    // Any id but the filter's makes the property page, which relies on DllGetClassObject having
    // refused all ids but these two.
    CUnknown* obj =
        clsid_ == CLSID_FhMP3Flt ? CreateFilter(outer, &hr) : FhMP3Prop::CreateInstance(outer, &hr);
    if (!obj) return hr;
    // Counted and asked on the non-delegating face: aggregated, that is what the outer keeps.
    ComPtr<IUnknown> hold(obj->NonDelegatingUnknown());
    if (FAILED(hr)) return hr;
    // On success the caller's reference outlives hold's; for an interface the object lacks, hold's
    // release is the last and frees it.
    return hold->QueryInterface(iid, out);
  }

 protected:
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    // The cast matters: out is untyped, so it must carry the address of the IClassFactory base.
    if (iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    return CUnknown::NonDelegatingQueryInterface(iid, out);
  }

 private:
  CLSID clsid_;
};

}  // namespace

}  // namespace dsqmp3enc

using namespace dsqmp3enc;

extern "C" {

dshow::HRESULT DllGetClassObject(const dshow::GUID& clsid, const dshow::GUID& iid, void** out) {
  if (!out) return dshow::E_POINTER;
  *out = nullptr;
  if (clsid != CLSID_FhMP3Flt && clsid != CLSID_FhMP3Prop) return dshow::REGDB_E_CLASSNOTREG;
  auto* f = new (std::nothrow) ClassFactory(clsid);
  if (!f) return dshow::E_OUTOFMEMORY;
  dshow::ComPtr<dshow::IUnknown> hold(static_cast<dshow::CUnknown*>(f));
  return f->QueryInterface(iid, out);
}

dshow::HRESULT DllCanUnloadNow() {
  return g_objects.load() == 0 ? dshow::S_OK : dshow::S_FALSE;
}

dshow::HRESULT DllRegisterServer() {
  dshow::FilterRegistration reg;
  // Only the filter is listed; its property page is still reachable through DllGetClassObject.
  reg.clsid = CLSID_FhMP3Flt;
  reg.friendly_name = std::u16string(kFilterName);
  reg.merit = 0x00200000;
  reg.input_types = {{dshow::MEDIATYPE_Audio, dshow::MEDIASUBTYPE_PCM}};
  reg.output_types = {{dshow::MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1AudioPayload}};
  reg.create = []() -> dshow::IUnknown* {
    dshow::HRESULT hr = dshow::S_OK;
    dshow::IUnknown* obj = CreateFilter(nullptr, &hr);
    if (obj && dshow::FAILED(hr)) {
      dshow::ComPtr<dshow::IUnknown> drop(obj);
      return nullptr;
    }
    if (obj) obj->AddRef();  // the one counted reference the maker hands out
    return obj;
  };
  dshow::RegisterFilter(std::move(reg));
  return dshow::S_OK;
}

dshow::HRESULT DllUnregisterServer() {
  dshow::UnregisterFilter(CLSID_FhMP3Flt);
  return dshow::S_OK;
}

}  // extern "C"
