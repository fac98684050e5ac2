// Compression-manager drivers for the compressors with settings of their own. Each open is a
// driver with its own values; the dialog edits a copy and keeps it only on OK. A state of
// another compressor (the target keeps one state whatever compressor is chosen) resets the
// values, a damaged state of this one is refused and changes nothing.
#include "avidst/codec_drivers.h"

#include <cstring>
#include <mutex>
#include <new>

#include "avidst/vfw.h"
#include "sui/sui.h"
#include "tpi/plugin.h"
#include "win/controls.h"
#include "win/window.h"

namespace avidst {

namespace {

// Built on first use and never changed afterwards, so the references and pointers that
// CodecDriver, CodecDriverOf and InstallCodecDrivers take into it hold while the program runs. An
// option with no choices is a checkbox with the values 0 and 1; otherwise the value is an index
// into its choices, and the last number is the default, so Preset starts at 2, "veryfast".
const std::vector<CodecDriverKind>& Kinds() {
  static const std::vector<CodecDriverKind> kinds = {
      {MakeFourcc('H', '2', '6', '4'),
       "H.264 Video Encoder settings",
       {{"Preset", {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow"}, 2},
        {"Profile", {"Baseline", "Main", "High"}, 2}}},
      {MakeFourcc('X', 'V', 'I', 'D'),
       "MPEG-4 ASP Video Encoder settings",
       {{"Quarter-pixel motion search", {}, 0}, {"MPEG quantisation matrices", {}, 0}}},
  };
  return kinds;
}

// The control for option i has the id kFirstControl + i. Template, InitDialog and TakeDialog must
// all use this rule, and it keeps the options clear of the button ids 1 and 2.
constexpr int kFirstControl = 1000;

// Writes the low byte first whatever the machine's byte order, so a saved state reads back the
// same through Word.
void PutWord(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Word(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

class CodecDriver : public ICDriver {
 public:
  explicit CodecDriver(const CodecDriverKind& k) : kind_(k) { Reset(); }

  intptr_t Message(uint32_t msg, uintptr_t p1, uintptr_t p2) override {
    switch (msg) {
      case ICM_GETSTATE:
        return GetState(reinterpret_cast<uint8_t*>(p1), p2);
      case ICM_SETSTATE:
        return SetState(reinterpret_cast<const uint8_t*>(p1), p2);
      case ICM_CONFIGURE:
        // With the query flag the caller only asks whether a dialog exists, so the answer comes
        // without opening one.
        if (p1 == uintptr_t(-1) && (p2 & ICMF_CONFIGURE_QUERY)) return ICERR_OK;
        return Configure(p1);
      case ICM_COMPRESS_FRAMES_INFO: {
        const auto* info = reinterpret_cast<const ICCOMPRESSFRAMES*>(p1);
        // The size is checked before a field is read, so a shorter structure leaves the stored
        // rate, scale and frame count as they were.
        if (!info || p2 < sizeof(ICCOMPRESSFRAMES)) return ICERR_BADPARAM;
        rate_ = info->dwRate, scale_ = info->dwScale, frames_ = info->lFrameCount;
        return ICERR_OK;
      }
      case kIcmGetSettings: {
        auto* s = reinterpret_cast<CodecSettings*>(p1);
        if (!s) return ICERR_BADPARAM;
        *s = CodecSettings{};
        // Slots beyond the driver's own options keep the value that the fresh CodecSettings gave
        // them.
        for (size_t i = 0; i < kind_.options.size() && i < 4; ++i) s->values[i] = values_[i];
        s->rate = rate_, s->scale = scale_, s->frame_count = frames_;
        return ICERR_OK;
      }
    }
    return ICERR_UNSUPPORTED;
  }

  static win::INT_PTR DialogProc(win::HWND window, win::UINT message, win::WPARAM wp,
                                 win::LPARAM lp);

 private:
  // Two header words, the fourcc and the option count, then one word for each option. With two
  // options this is 8 + 4 * 2 = 16 bytes.
  size_t StateSize() const { return 8 + 4 * kind_.options.size(); }
  void Reset() {
    for (size_t i = 0; i < kind_.options.size() && i < 4; ++i) values_[i] = kind_.options[i].def;
  }
  bool Valid(size_t i, int32_t v) const {
    const CodecOption& o = kind_.options[i];
    // The highest value allowed: 1 for a checkbox, the last index for a list. Preset has seven
    // choices, so 0 to 6 pass and 7 is refused.
    const int32_t top = o.choices.empty() ? 1 : int32_t(o.choices.size()) - 1;
    return v >= 0 && v <= top;
  }
  intptr_t GetState(uint8_t* out, uintptr_t size) const {
    // A null buffer asks for the size needed; callers allocate that much and call again.
    if (!out) return intptr_t(StateSize());
    if (size < StateSize()) return ICERR_BADSIZE;
    PutWord(out, kind_.fourcc);
    PutWord(out + 4, uint32_t(kind_.options.size()));
    for (size_t i = 0; i < kind_.options.size(); ++i) PutWord(out + 8 + 4 * i, values_[i]);
    return ICERR_OK;
  }
  // The bytes taken; none for an empty or foreign state, which leaves the defaults.
  intptr_t SetState(const uint8_t* in, uintptr_t size) {
    // The size test comes before Word so that the fourcc is not read from a buffer too short to
    // hold it.
    if (!in || size < 8 || Word(in) != kind_.fourcc) {
      Reset();
      return 0;
    }
    // From here on the state claims to be this compressor's, so a short buffer or another option
    // count is an error and not a reason to reset. Extra bytes after the last option are ignored.
    if (size < StateSize() || Word(in + 4) != kind_.options.size()) return ICERR_BADFORMAT;
    // Values are gathered here and copied only once all have passed Valid, so a bad second option
    // cannot leave the first one changed.
    int32_t v[4] = {};
    for (size_t i = 0; i < kind_.options.size(); ++i) {
      v[i] = int32_t(Word(in + 8 + 4 * i));
      if (!Valid(i, v[i])) return ICERR_BADPARAM;
    }
    std::memcpy(values_, v, sizeof v);
    return intptr_t(StateSize());
  }
  intptr_t Configure(uintptr_t parent);
  win::DialogTemplate Template() const;
  void InitDialog(win::HWND window);
  void TakeDialog(win::HWND window);

  const CodecDriverKind& kind_;
  int32_t values_[4] = {};
  uint32_t rate_ = 0, scale_ = 0;
  int32_t frames_ = 0;
};

win::DialogTemplate CodecDriver::Template() const {
  using namespace win;
  DialogTemplate t;
  t.style = DS_MODALFRAME | DS_SETFONT | DS_CENTER;
  t.caption = kind_.caption;
  t.font_face = "Tahoma";
  t.point_size = 8;
  const int rows = int(kind_.options.size());
  t.cx = 220;
  // Dialog units: a top margin, 18 for each option and a strip for the buttons. Two options give
  // 14 + 36 + 22 = 72, with rows at 9 and 27 and the buttons at 51.
  t.cy = 14 + rows * 18 + 22;
  for (int i = 0; i < rows; ++i) {
    const CodecOption& o = kind_.options[size_t(i)];
    const int y = 9 + i * 18;
    if (o.choices.empty()) {
      t.items.push_back(
          {"Button", o.label, kFirstControl + i, BS_AUTOCHECKBOX | WS_TABSTOP, 0, 7, y, 200, 12});
    } else {
      t.items.push_back({"Static", o.label, IDC_STATIC, 0, 0, 7, y + 2, 80, 8});
      // The height of 120 includes the dropped list. The style has no CBS_SORT, so the entries
      // stay in the order added and the list index is the option's value.
      t.items.push_back({"ComboBox", "", kFirstControl + i,
                         CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 90, y, 120, 120});
    }
  }
  const int buttons = t.cy - 21;
  t.items.push_back({"Button", "OK", 1, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 106, buttons, 50, 14});
  t.items.push_back({"Button", "Cancel", 2, WS_TABSTOP, 0, 163, buttons, 50, 14});
  return t;
}

void CodecDriver::InitDialog(win::HWND window) {
  using namespace win;
  for (size_t i = 0; i < kind_.options.size(); ++i) {
    const CodecOption& o = kind_.options[i];
    const int id = kFirstControl + int(i);
    if (o.choices.empty()) {
      SendDlgItemMessage(window, id, BM_SETCHECK, values_[i] ? BST_CHECKED : 0, 0);
      continue;
    }
    for (const char* c : o.choices)
      SendDlgItemMessage(window, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(c));
    SendDlgItemMessage(window, id, CB_SETCURSEL, WPARAM(values_[i]), 0);
  }
}

void CodecDriver::TakeDialog(win::HWND window) {
  using namespace win;
  for (size_t i = 0; i < kind_.options.size(); ++i) {
    const int id = kFirstControl + int(i);
    const int32_t v =
        kind_.options[i].choices.empty()
            ? (SendDlgItemMessage(window, id, BM_GETCHECK, 0, 0) == LRESULT(BST_CHECKED) ? 1 : 0)
            : int32_t(SendDlgItemMessage(window, id, CB_GETCURSEL, 0, 0));
    // A list with nothing selected reports CB_ERR, which is -1; Valid rejects it and the earlier
    // value stays.
    if (Valid(i, v)) values_[i] = v;
  }
}

win::INT_PTR CodecDriver::DialogProc(win::HWND window, win::UINT message, win::WPARAM wp,
                                     win::LPARAM lp) {
  using namespace win;
  if (message == WM_INITDIALOG) {
    // The driver pointer passed by Configure is stored with the window, because later messages do
    // not carry it.
    SetWindowLongPtr(window, GWLP_USERDATA, lp);
    if (auto* self = reinterpret_cast<CodecDriver*>(lp)) self->InitDialog(window);
    return 1;
  }
  auto* self = reinterpret_cast<CodecDriver*>(GetWindowLongPtr(window, GWLP_USERDATA));
  // Messages that arrive before WM_INITDIALOG find no stored pointer and get the default handling.
  if (message != WM_COMMAND || !self) return 0;
  const int id = LOWORD(wp);
  // The controls hold the edited copy. They must be read before EndDialog, and Cancel leaves
  // values_ alone simply by not reading them.
  if (id == 1) self->TakeDialog(window);
  if (id == 1 || id == 2) EndDialog(window, id == 1 ? 1 : 0);
  return 0;
}

intptr_t CodecDriver::Configure(uintptr_t parent) {
  const win::DialogTemplate t = Template();
  const win::INT_PTR r =
      SUIDialogBoxIndirectParam(reinterpret_cast<win::HINSTANCE>(CTPIPlugin::ModuleHandle()), &t,
                                reinterpret_cast<win::HWND>(parent), &CodecDriver::DialogProc,
                                reinterpret_cast<win::LPARAM>(this));
  // Only a result of 1 counts as accepted; Cancel and a dialog that could not be opened both come
  // back as an abort.
  return r == 1 ? ICERR_OK : ICERR_ABORT;
}

}  // namespace

const CodecDriverKind* CodecDriverOf(uint32_t fourcc) {
  for (const CodecDriverKind& k : Kinds())
    if (k.fourcc == fourcc) return &k;
  return nullptr;
}

void InstallCodecDrivers() {
  static std::once_flag once;
  // Repeated calls, also from several threads, register each driver once.
  std::call_once(once, [] {
    for (const CodecDriverKind& k : Kinds())
      ICInstall(ICTYPE_VIDEO, k.fourcc, [&k](uint32_t) -> std::unique_ptr<ICDriver> {
        // When memory runs out the factory returns an empty pointer instead of throwing through
        // the compression manager.
        return std::unique_ptr<ICDriver>(new (std::nothrow) CodecDriver(k));
      });
  });
}

}  // namespace avidst
