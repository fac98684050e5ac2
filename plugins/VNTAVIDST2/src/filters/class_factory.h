// The class factory of the private filter modules: one class id, one maker.
#pragma once

#include <functional>
#include <new>

#include "avidst/interfaces.h"

namespace avidst {

// Wraps a maker function as a COM class factory. Both bases declare the IUnknown methods, so the
// overrides below send them to the one reference count in CUnknown.
class ClassFactory : public dshow::CUnknown, public IClassFactory {
 public:
  explicit ClassFactory(std::function<dshow::IUnknown*()> make) : make_(std::move(make)) {}
  HRESULT CreateInstance(dshow::IUnknown* outer, const dshow::IID& iid, void** out) override {
    if (!out) return dshow::E_POINTER;
    *out = nullptr;
    if (outer) return static_cast<HRESULT>(0x80040110u);  // CLASS_E_NOAGGREGATION
    dshow::IUnknown* obj = make_();
    if (!obj) return dshow::E_OUTOFMEMORY;
    // Keeps the new object alive during the query. When hold goes, the object lives on only if the
    // query gave the caller a reference; an unknown iid thus frees it.
    dshow::ComPtr<dshow::IUnknown> hold(obj);
    return obj->QueryInterface(iid, out);
  }
  HRESULT QueryInterface(const dshow::IID& iid, void** out) override {
    return dshow::CUnknown::QueryInterface(iid, out);
  }
  uint32_t AddRef() override { return dshow::CUnknown::AddRef(); }
  uint32_t Release() override { return dshow::CUnknown::Release(); }

 protected:
  HRESULT NonDelegatingQueryInterface(const dshow::IID& iid, void** out) override {
    if (iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return dshow::S_OK;
    }
    return dshow::CUnknown::NonDelegatingQueryInterface(iid, out);
  }

 private:
  std::function<dshow::IUnknown*()> make_;
};

inline HRESULT ServeClass(std::function<dshow::IUnknown*()> make, const dshow::IID& iid,
                          void** out) {
  auto* f = new (std::nothrow) ClassFactory(std::move(make));
  if (!f) return dshow::E_OUTOFMEMORY;
  // The cast names one of the two IUnknown bases, as a direct conversion would be ambiguous. The
  // factory likewise survives only through the reference handed out in out.
  dshow::ComPtr<dshow::IUnknown> hold(static_cast<dshow::CUnknown*>(f));
  return f->QueryInterface(iid, out);
}

}  // namespace avidst
