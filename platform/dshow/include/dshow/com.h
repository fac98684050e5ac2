// Thin COM-style core: result codes, GUIDs and intrusive reference counting.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dshow {

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT VFW_S_NO_MORE_ITEMS = 0x00040103;
constexpr HRESULT VFW_E_NO_ALLOCATOR = static_cast<HRESULT>(0x8004020Au);
constexpr HRESULT VFW_E_NOT_CONNECTED = static_cast<HRESULT>(0x80040209u);
constexpr HRESULT VFW_E_ALREADY_CONNECTED = static_cast<HRESULT>(0x80040204u);
constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = static_cast<HRESULT>(0x8004022Au);
constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = static_cast<HRESULT>(0x80040207u);

constexpr bool SUCCEEDED(HRESULT hr) {
  return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
  return hr < 0;
}

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};

  friend bool operator==(const GUID&, const GUID&) = default;

  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", braces optional; empty on any other text.
  static std::optional<GUID> Parse(std::string_view text);
  // Upper-case hex with braces, the registry's spelling.
  std::string ToString() const;
};
static_assert(sizeof(GUID) == 16);

using CLSID = GUID;
using IID = GUID;

constexpr GUID GUID_NULL{};

// Base of every COM-style object: an atomic count and a queryable identity. Interfaces are
// C++ classes; QueryInterface answers by IID so callers keep the COM shape.
class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

extern const IID IID_IUnknown;

// Reference-counting implementation mixed into concrete objects. An object made with an outer
// object is aggregated: its interfaces count and answer through the outer one, and only its
// non-delegating face (held by the outer object) counts on the object itself.
class CUnknown : public virtual IUnknown {
 public:
  explicit CUnknown(IUnknown* outer = nullptr) : outer_(outer) {}
  uint32_t AddRef() override { return outer_ ? outer_->AddRef() : NonDelegatingAddRef(); }
  uint32_t Release() override { return outer_ ? outer_->Release() : NonDelegatingRelease(); }
  HRESULT QueryInterface(const IID& iid, void** out) override;
  // The object's own identity: what an outer object keeps and asks for the inner interfaces.
  IUnknown* NonDelegatingUnknown() { return &inner_; }

 protected:
  // Derived objects answer their own interfaces and fall back here.
  virtual HRESULT NonDelegatingQueryInterface(const IID& iid, void** out);
  uint32_t NonDelegatingAddRef() { return ++count_; }
  uint32_t NonDelegatingRelease() {
    uint32_t left = --count_;
    if (left == 0) delete this;
    return left;
  }

 private:
  class Inner : public IUnknown {
   public:
    explicit Inner(CUnknown* self) : self_(self) {}
    ~Inner() override = default;
    HRESULT QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return self_->NonDelegatingAddRef(); }
    uint32_t Release() override { return self_->NonDelegatingRelease(); }

   private:
    CUnknown* self_;
  };

  IUnknown* outer_;
  std::atomic<uint32_t> count_{0};
  Inner inner_{this};
};

// Owning smart pointer over AddRef/Release.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(T* p) : p_(p) {  // NOLINT: implicit like the platform's smart pointer
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~ComPtr() { Reset(); }
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Takes over a reference already counted (as QueryInterface hands out).
  static ComPtr Attach(T* p) {
    ComPtr r;
    r.p_ = p;
    return r;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// QueryInterface into a smart pointer; empty result with the code on failure.
template <class T>
HRESULT QueryInterfaceAs(IUnknown* from, const IID& iid, ComPtr<T>* out) {
  *out = ComPtr<T>();
  if (!from) return E_POINTER;
  void* p = nullptr;
  HRESULT hr = from->QueryInterface(iid, &p);
  if (SUCCEEDED(hr) && p) *out = ComPtr<T>::Attach(static_cast<T*>(p));
  return hr;
}

// Per-thread initialisation counter; the layer needs no apartments, but callers pair the
// calls as on the platform (S_OK first time, S_FALSE after).
HRESULT CoInitialize();
void CoUninitialize();

}  // namespace dshow
