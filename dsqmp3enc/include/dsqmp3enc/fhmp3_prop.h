// The filter's property page: dialog 106 over the parameter block. Edits stay in the page
// until applied, and the applied block goes to the filter when the page is disconnected.
#pragma once

#include <functional>

#include "dsqmp3enc/fhmp3.h"
#include "win/dialogs.h"
#include "win/types.h"

namespace dsqmp3enc {

constexpr uint32_t PROPPAGESTATUS_DIRTY = 0x1;

class FhMP3Prop : public dshow::CUnknown {
 public:
  enum Control : int {
    kQuality = 1001,
    kBitRate = 1002,
    kDualMono = 1003,
    kPadding = 1004,
    kPrivate = 1005,
    kCopyright = 1006,
    kOriginal = 1007,
  };
  static constexpr int kDialog = 106;
  // The page's dialog template.
  static const win::DialogTemplate& Template();

  // The factory routine; null with E_OUTOFMEMORY in *hr when memory runs out.
  static FhMP3Prop* CreateInstance(dshow::IUnknown* outer, HRESULT* hr);

  // What the page site hears (PROPPAGESTATUS_DIRTY).
  void SetPageSite(std::function<void(uint32_t)> site) { site_ = std::move(site); }
  HRESULT OnConnect(dshow::IUnknown* object);
  HRESULT OnDisconnect();
  // Makes the dialog as a child of parent and fills it; destroys it again.
  HRESULT Activate(win::HWND parent);
  HRESULT Deactivate();
  // Applies the edits when the page is dirty, then it is clean.
  HRESULT Apply();
  HRESULT IsPageDirty() const { return dirty_ ? dshow::S_OK : dshow::S_FALSE; }
  win::HWND Window() const { return dialog_; }

  HRESULT OnActivate();
  HRESULT OnDeactivate() { return dshow::S_OK; }
  HRESULT OnApplyChanges();
  // True when handled.
  bool OnReceiveMessage(win::HWND hwnd, win::UINT msg, win::WPARAM wparam, win::LPARAM lparam);

 private:
  explicit FhMP3Prop(dshow::IUnknown* outer) : CUnknown(outer) {}
  static win::INT_PTR DialogProc(win::HWND hwnd, win::UINT msg, win::WPARAM wparam,
                                 win::LPARAM lparam);
  void FillChoices();
  void SelectByData(int control, int32_t value);
  int32_t GetSelectedData(int control);
  int16_t GetCheck(int control);
  void SetDirty();

  dshow::ComPtr<IConfigFhMP3Encoder> config_;
  FhMP3Param applied_ = DefaultParam();
  FhMP3Param edited_ = DefaultParam();
  bool dirty_ = false;
  win::HWND dialog_ = nullptr;
  std::function<void(uint32_t)> site_;
};

}  // namespace dsqmp3enc
