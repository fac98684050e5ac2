// The property page of the MP3 encoder filter on our window layer.
#include "dsqmp3enc/fhmp3_prop.h"

#include <new>

#include "win/controls.h"
#include "win/dialogs.h"
#include "win/window.h"

namespace dsqmp3enc {

using namespace win;
using dshow::E_OUTOFMEMORY;
using dshow::E_POINTER;
using dshow::S_OK;

namespace {

// Shows the encoder's settings in a dialog and collects the user's changes. Two blocks carry the
// state: edited_ follows the controls, and applied_ takes it over on Apply. Activating the page
// reads the filter's settings into both, and disconnecting sends applied_ back. Window messages
// reach the page object through a pointer kept in the dialog's user data. The tables here pair the
// text of a list entry with the value stored in the block, so the code works with values, not list
// positions.
struct Choice {
  const char* text;
  int32_t data;
};
const Choice kQualities[] = {{"Fast", 0}, {"Medium", 1}, {"High", 2}};
const Choice kBitRates[] = {{"32", 32000},   {"40", 40000},   {"48", 48000},   {"56", 56000},
                            {"64", 64000},   {"80", 80000},   {"96", 96000},   {"112", 112000},
                            {"128", 128000}, {"160", 160000}, {"192", 192000}, {"224", 224000},
                            {"256", 256000}, {"320", 320000}};
const Choice kPaddings[] = {{"ISO", 0}, {"Never", 1}, {"Always", 2}};

}  // namespace

const DialogTemplate& FhMP3Prop::Template() {
  // Built once, on the first call, and kept for the life of the program, so the reference and the
  // pointer given to the dialog call stay valid.
  static const DialogTemplate t = [] {
    DialogTemplate d;
    d.style = WS_CHILD | DS_CONTROL | DS_SETFONT;
    d.cx = 210;
    d.cy = 137;
    d.caption = "MP3 Encoding Parameters";
    d.font_face = "Tahoma";
    d.point_size = 8;
    auto add = [&](const char* cls, const char* text, int id, DWORD style, int x, int y, int cx,
                   int cy) {
      d.items.push_back({cls, text, id, style, 0, x, y, cx, cy});
    };
    // Labels and the group box share IDC_STATIC because no code addresses them; the controls that
    // are read or set have their own ids.
    add(WC_STATIC, "Quality mode", IDC_STATIC, SS_LEFT, 7, 9, 75, 8);
    add(WC_COMBOBOX, "", FhMP3Prop::kQuality, WS_TABSTOP | CBS_DROPDOWNLIST, 85, 7, 118, 47);
    add(WC_STATIC, "Bit rate (kbit/s)", IDC_STATIC, SS_LEFT, 7, 27, 75, 8);
    add(WC_COMBOBOX, "", FhMP3Prop::kBitRate, WS_TABSTOP | CBS_DROPDOWNLIST, 85, 25, 118, 59);
    add(WC_STATIC, "Stereo / dual mono", IDC_STATIC, SS_LEFT, 7, 45, 75, 8);
    // An automatic check box changes its own state on a click, so the handler only has to read it.
    add(WC_BUTTON, "Dual mono", FhMP3Prop::kDualMono, WS_TABSTOP | BS_AUTOCHECKBOX, 85, 44, 49, 10);
    add(WC_STATIC, "Padding mode", IDC_STATIC, SS_LEFT, 7, 61, 75, 8);
    add(WC_COMBOBOX, "", FhMP3Prop::kPadding, WS_TABSTOP | CBS_DROPDOWNLIST, 85, 59, 119, 61);
    add(WC_BUTTON, "Stream flags", IDC_STATIC, BS_GROUPBOX, 7, 78, 196, 52);
    add(WC_BUTTON, "Use the private flag", FhMP3Prop::kPrivate, WS_TABSTOP | BS_AUTOCHECKBOX, 20,
        88, 102, 10);
    add(WC_BUTTON, "Copyright flag", FhMP3Prop::kCopyright, WS_TABSTOP | BS_AUTOCHECKBOX, 20, 102,
        84, 10);
    add(WC_BUTTON, "Use the original flag", FhMP3Prop::kOriginal, WS_TABSTOP | BS_AUTOCHECKBOX, 20,
        116, 78, 10);
    return d;
  }();
  return t;
}

// *hr is written only on failure and may be left out by passing null.
FhMP3Prop* FhMP3Prop::CreateInstance(dshow::IUnknown* outer, HRESULT* hr) {
  auto* p = new (std::nothrow) FhMP3Prop(outer);
  if (!p && hr) *hr = E_OUTOFMEMORY;
  return p;
}

HRESULT FhMP3Prop::OnConnect(dshow::IUnknown* object) {
  if (!object) return E_POINTER;
  // The page keeps this reference until OnDisconnect; OnActivate needs it to read the settings, so
  // connecting comes first.
  return dshow::QueryInterfaceAs(object, IID_IConfigFhMP3Encoder, &config_);
}

HRESULT FhMP3Prop::OnDisconnect() {
  if (config_) {
    // Apply does not reach the filter by itself; the block is sent here, before the reference is
    // given up. A second call finds no filter and does nothing.
    config_->SetParam(&applied_);
    config_.Reset();
  }
  return S_OK;
}

HRESULT FhMP3Prop::Activate(HWND parent) {
  // A page that already has its dialog keeps it, and the controls are not filled again.
  if (dialog_) return S_OK;
  // The page's address travels as the creation parameter and arrives in DialogProc with
  // WM_INITDIALOG.
  dialog_ = CreateDialogIndirectParam(ThisModule(), &Template(), parent, &FhMP3Prop::DialogProc,
                                      reinterpret_cast<LPARAM>(this));
  if (!dialog_) return dshow::E_FAIL;
  return OnActivate();
}

HRESULT FhMP3Prop::Deactivate() {
  HRESULT hr = OnDeactivate();
  if (dialog_) DestroyWindow(dialog_);
  dialog_ = nullptr;
  return hr;
}

HRESULT FhMP3Prop::Apply() {
  if (!dirty_) return S_OK;
  HRESULT hr = OnApplyChanges();
  // After a failure the page stays dirty, so Apply can be tried again.
  if (dshow::SUCCEEDED(hr)) dirty_ = false;
  return hr;
}

INT_PTR FhMP3Prop::DialogProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_INITDIALOG) {
    SetWindowLongPtr(hwnd, GWLP_USERDATA, static_cast<LONG_PTR>(lparam));
    return TRUE;
  }
  // Messages that come before WM_INITDIALOG find no page pointer yet and are left to the default
  // handling.
  auto* page = reinterpret_cast<FhMP3Prop*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
  return page && page->OnReceiveMessage(hwnd, msg, wparam, lparam) ? TRUE : FALSE;
}

void FhMP3Prop::FillChoices() {
  auto fill = [&](int control, const Choice* c, size_t n) {
    // Emptied first, so that filling again does not double the entries.
    SendDlgItemMessage(dialog_, control, CB_RESETCONTENT, 0, 0);
    for (size_t i = 0; i < n; ++i) {
      LRESULT at = SendDlgItemMessage(dialog_, control, CB_ADDSTRING, 0,
                                      reinterpret_cast<LPARAM>(c[i].text));
      // The value is attached at the index the list reports, which keeps it with its text wherever
      // the entry was put.
      SendDlgItemMessage(dialog_, control, CB_SETITEMDATA, static_cast<WPARAM>(at),
                         static_cast<LPARAM>(c[i].data));
    }
  };
  fill(kQuality, kQualities, std::size(kQualities));
  fill(kBitRate, kBitRates, std::size(kBitRates));
  fill(kPadding, kPaddings, std::size(kPaddings));
}

// Finds the entry by its attached value: 128000 selects index 8 of the bit rates.
void FhMP3Prop::SelectByData(int control, int32_t value) {
  const LRESULT n = SendDlgItemMessage(dialog_, control, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    if (static_cast<int32_t>(SendDlgItemMessage(dialog_, control, CB_GETITEMDATA,
                                                static_cast<WPARAM>(i), 0)) == value) {
      SendDlgItemMessage(dialog_, control, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
      return;
    }
  }
  // A value that is not in the list leaves nothing selected, rather than showing a wrong entry.
  SendDlgItemMessage(dialog_, control, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
}

// Needs a selected entry; the message handler calls it only after a selection change. Choosing
// "192" gives index 10 and returns 192000.
int32_t FhMP3Prop::GetSelectedData(int control) {
  const LRESULT at = SendDlgItemMessage(dialog_, control, CB_GETCURSEL, 0, 0);
  return static_cast<int32_t>(
      SendDlgItemMessage(dialog_, control, CB_GETITEMDATA, static_cast<WPARAM>(at), 0));
}

int16_t FhMP3Prop::GetCheck(int control) {
  // A tick is stored as -1, the same value DefaultParam uses. When the page is filled, any value
  // but 0 counts as ticked.
  return IsDlgButtonChecked(dialog_, control) == BST_CHECKED ? -1 : 0;
}

void FhMP3Prop::SetDirty() {
  dirty_ = true;
  // The site hears of each edit, also when the page is already dirty.
  if (site_) site_(PROPPAGESTATUS_DIRTY);
}

HRESULT FhMP3Prop::OnActivate() {
  // The lists must be filled before SelectByData can find anything in them.
  FillChoices();
  HRESULT hr = config_ ? config_->GetParam(&applied_) : E_POINTER;
  // Both blocks start equal, so a later Apply changes only what the user edited.
  edited_ = applied_;
  if (dshow::FAILED(hr)) return hr;
  SelectByData(kQuality, applied_.quality);
  SelectByData(kPadding, applied_.paddingMode);
  CheckDlgButton(dialog_, kDualMono, applied_.dualMono ? BST_CHECKED : BST_UNCHECKED);
  SelectByData(kBitRate, applied_.bitRate);
  CheckDlgButton(dialog_, kPrivate, applied_.privateFlag ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(dialog_, kCopyright, applied_.copyrightFlag ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(dialog_, kOriginal, applied_.originalFlag ? BST_CHECKED : BST_UNCHECKED);
  return hr;
}

HRESULT FhMP3Prop::OnApplyChanges() {
  // Only the page's own copy changes here.
  applied_ = edited_;
  return S_OK;
}

bool FhMP3Prop::OnReceiveMessage(HWND, UINT msg, WPARAM wparam, LPARAM) {
  // dialog_ is set only after the creation call returns, so commands sent while the dialog is
  // being made are not taken for edits.
  if (msg != WM_COMMAND || !dialog_) return false;
  const int id = LOWORD(wparam);
  const UINT code = HIWORD(wparam);
  // The low word names the control and the high word the notification. Both are tested because
  // notification codes are only meaningful for their kind of control.
  if (code == CBN_SELCHANGE && (id == kQuality || id == kBitRate || id == kPadding)) {
    const int32_t v = GetSelectedData(id);
    if (id == kQuality) edited_.quality = v;
    if (id == kBitRate) edited_.bitRate = v;
    if (id == kPadding) edited_.paddingMode = v;
    SetDirty();
    return true;
  }
  if (code == BN_CLICKED) {
    int16_t* field = id == kDualMono    ? &edited_.dualMono
                     : id == kPrivate   ? &edited_.privateFlag
                     : id == kCopyright ? &edited_.copyrightFlag
                     : id == kOriginal  ? &edited_.originalFlag
                                        : nullptr;
    // A click on a control without a field here is reported as not handled and leaves the page as
    // it is.
    if (!field) return false;
    *field = GetCheck(id);
    SetDirty();
    return true;
  }
  return false;
}

}  // namespace dsqmp3enc
