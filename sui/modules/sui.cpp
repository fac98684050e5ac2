// The skin-library proxy: one table of entries, each starting at its fallback and switched to
// the skin library's function of the same role once a recent enough library is loaded.
//
// Kept in one source on purpose: a module that calls any SUI function links this object, and
// with it the load at start-up and the unload at exit.
#include "sui/sui.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

using namespace win;

// ---- Fallbacks, exported under the names with a leading underscore ----------------------

extern "C" {

// Zero means that no skin library is bound. IsSkinActive relies on this value, and VersionAccepted
// refuses it.
DWORD _SUIGetVersion() {
  return 0;
}
// Only declared here, because the table needs its address. The body comes after LoadSkinLibrary
// and the table, since it uses both.
int _SUIInitControls(DWORD style);
int _SUISetStyle(uintptr_t) {
  return 0;
}
int _SUISetDefaultStyle(uintptr_t) {
  return 0;
}
// Without a skin there are no styles. The handle is 0, and releasing one does nothing.
uintptr_t _SUICreateStyle(uintptr_t) {
  return 0;
}
void _SUIReleaseStyle(uintptr_t) {}
void _SUISysColorChange() {}
// Gives no brush, so a caller has to be ready for null.
HBRUSH _SUIDialogColor(HDC, HWND, UINT) {
  return nullptr;
}
int _SUIMessageBox(HWND owner, const char* text, const char* caption, UINT type) {
  return win::MessageBox(owner, text, caption, type);
}
// The forms without Param pass 0 as the start parameter, so the dialog procedure gets an lParam of
// 0 with WM_INITDIALOG.
INT_PTR _SUIDialogBox(HINSTANCE instance, const char* name, HWND parent, DLGPROC proc) {
  return DialogBoxParam(instance, name, parent, proc, 0);
}
INT_PTR _SUIDialogBoxParam(HINSTANCE instance, const char* name, HWND parent, DLGPROC proc,
                           LPARAM param) {
  return DialogBoxParam(instance, name, parent, proc, param);
}
INT_PTR _SUIDialogBoxIndirect(HINSTANCE instance, const DialogTemplate* tmpl, HWND parent,
                              DLGPROC proc) {
  return DialogBoxIndirectParam(instance, tmpl, parent, proc, 0);
}
INT_PTR _SUIDialogBoxIndirectParam(HINSTANCE instance, const DialogTemplate* tmpl, HWND parent,
                                   DLGPROC proc, LPARAM param) {
  return DialogBoxIndirectParam(instance, tmpl, parent, proc, param);
}
HWND _SUICreateDialog(HINSTANCE instance, const char* name, HWND parent, DLGPROC proc) {
  return CreateDialogParam(instance, name, parent, proc, 0);
}
HWND _SUICreateDialogParam(HINSTANCE instance, const char* name, HWND parent, DLGPROC proc,
                           LPARAM param) {
  return CreateDialogParam(instance, name, parent, proc, param);
}
HWND _SUICreateDialogIndirect(HINSTANCE instance, const DialogTemplate* tmpl, HWND parent,
                              DLGPROC proc) {
  return CreateDialogIndirectParam(instance, tmpl, parent, proc, 0);
}
HWND _SUICreateDialogIndirectParam(HINSTANCE instance, const DialogTemplate* tmpl, HWND parent,
                                   DLGPROC proc, LPARAM param) {
  return CreateDialogIndirectParam(instance, tmpl, parent, proc, param);
}
// The second argument matters only to a skin. Here the index alone picks the system colour.
COLORREF _SUIGetSysColor(int index, DWORD) {
  return GetSysColor(index);
}
int _SUISetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL redraw) {
  return SetScrollInfo(hwnd, bar, info, redraw);
}
BOOL _SUIGetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info) {
  return GetScrollInfo(hwnd, bar, info);
}
BOOL _SUISetScrollRange(HWND hwnd, int bar, int min, int max, BOOL redraw) {
  return SetScrollRange(hwnd, bar, min, max, redraw);
}
BOOL _SUIGetScrollRange(HWND hwnd, int bar, int* min, int* max) {
  return GetScrollRange(hwnd, bar, min, max);
}
int _SUISetScrollPos(HWND hwnd, int bar, int pos, BOOL redraw) {
  return SetScrollPos(hwnd, bar, pos, redraw);
}
int _SUIGetScrollPos(HWND hwnd, int bar) {
  return GetScrollPos(hwnd, bar);
}
BOOL _SUIAdjustWindowRectEx(RECT* rect, DWORD style, BOOL menu, DWORD ex_style) {
  return AdjustWindowRectEx(rect, style, menu, ex_style);
}
int _SUIGetSystemMetricsEx(int index) {
  return GetSystemMetrics(index);
}
// Returns 0 for a window and index of any kind, unlike the metrics fallback above, which asks the
// system.
int _SUIGetFrameSizeEx(HWND, int) {
  return 0;
}
BOOL _SUIDrawFrameControl(HDC hdc, RECT* rect, UINT type, UINT state) {
  return DrawFrameControl(hdc, rect, type, state);
}
// This and the four drawing fallbacks after it paint nothing and return 0. Only
// _SUIDrawFrameControl has a system call to forward to, so a caller that must show something
// without a skin has to draw it itself.
int _SUIDraw3DFrame(HDC, RECT, UINT) {
  return 0;
}
int _SUIDrawButton(HDC, RECT, UINT, const char*) {
  return 0;
}
int _SUIDrawText(HDC, const char*, RECT, UINT) {
  return 0;
}
int _SUIDrawBitmap(HDC, HBITMAP, RECT, UINT) {
  return 0;
}
int _SUIDrawIcon(HDC, HICON, RECT, UINT) {
  return 0;
}
// Returns 0 and writes nothing through the output pointer, so the caller's buffer keeps its old
// contents.
size_t __SUIPatchDialog(const void*, void*, const DWORD*) {
  return 0;
}
void __SUISetStyleOverride(uintptr_t) {}
// Returns null rather than the bitmap passed in, so the result is never a second handle to the
// caller's bitmap.
HBITMAP __SUITintBitmap(HBITMAP, COLORREF) {
  return nullptr;
}
LRESULT __SUIWindowControlMessage(HWND, UINT, WPARAM, LPARAM) {
  return 0;
}
// The result pointer is left unwritten, so the caller's variable keeps the value it had before the
// call.
LRESULT __SUIWindowControlMessageDispatch(HWND, UINT, WPARAM, LPARAM, LRESULT*) {
  return 0;
}

// The variants ending in Ex share the fallback of their plain form.
#define SUI_SHARED_FALLBACK(name, target) __typeof__(target) name __attribute__((alias(#target)));
// An alias is a second symbol for the same code, not a wrapper. The compiler needs the target
// defined in this same source, and the target's C linkage makes its symbol equal to the quoted
// name. The table doesn't use these aliases: its Ex rows name the plain fallback directly.
SUI_SHARED_FALLBACK(_SUIDialogColorEx, _SUIDialogColor)
SUI_SHARED_FALLBACK(_SUIMessageBoxEx, _SUIMessageBox)
SUI_SHARED_FALLBACK(_SUIDialogBoxEx, _SUIDialogBox)
SUI_SHARED_FALLBACK(_SUIDialogBoxParamEx, _SUIDialogBoxParam)
SUI_SHARED_FALLBACK(_SUIDialogBoxIndirectEx, _SUIDialogBoxIndirect)
SUI_SHARED_FALLBACK(_SUIDialogBoxIndirectParamEx, _SUIDialogBoxIndirectParam)
SUI_SHARED_FALLBACK(_SUICreateDialogEx, _SUICreateDialog)
SUI_SHARED_FALLBACK(_SUICreateDialogParamEx, _SUICreateDialogParam)
SUI_SHARED_FALLBACK(_SUICreateDialogIndirectEx, _SUICreateDialogIndirect)
SUI_SHARED_FALLBACK(_SUICreateDialogIndirectParamEx, _SUICreateDialogIndirectParam)
SUI_SHARED_FALLBACK(_SUIGetColor, _SUIGetSysColor)
#undef SUI_SHARED_FALLBACK

}  // extern "C"

// ---- The table --------------------------------------------------------------------------

// Proxy name, skin export, return type, parameters, argument names, fallback.
#define SUI_ENTRIES(X)                                                                             \
  X(SUIGetVersion, "SUIGetVersion", DWORD, (), (), _SUIGetVersion)                                 \
  X(SUIInitControls, "SUIInitControls", int, (DWORD a), (a), _SUIInitControls)                     \
  X(SUISetStyle, "SUISetStyle", int, (uintptr_t a), (a), _SUISetStyle)                             \
  X(SUISetDefaultStyle, "SUIDefaultStyle", int, (uintptr_t a), (a), _SUISetDefaultStyle)           \
  X(SUICreateStyle, "SUICreateStyle", uintptr_t, (uintptr_t a), (a), _SUICreateStyle)              \
  X(SUIReleaseStyle, "SUIReleaseStyle", void, (uintptr_t a), (a), _SUIReleaseStyle)                \
  X(SUISysColorChange, "SUISysColorChange", void, (), (), _SUISysColorChange)                      \
  X(SUIDialogColor, "SUIDialogColor", HBRUSH, (HDC a, HWND b, UINT c), (a, b, c), _SUIDialogColor) \
  X(SUIDialogColorEx, "SUIDialogColorEx", HBRUSH, (HDC a, HWND b, UINT c), (a, b, c),              \
    _SUIDialogColor)                                                                               \
  X(SUIMessageBox, "SUIMessageBox", int, (HWND a, const char* b, const char* c, UINT d),           \
    (a, b, c, d), _SUIMessageBox)                                                                  \
  X(SUIMessageBoxEx, "SUIMessageBoxEx", int, (HWND a, const char* b, const char* c, UINT d),       \
    (a, b, c, d), _SUIMessageBox)                                                                  \
  X(SUIDialogBox, "SUIDialogBox", INT_PTR, (HINSTANCE a, const char* b, HWND c, DLGPROC d),        \
    (a, b, c, d), _SUIDialogBox)                                                                   \
  X(SUIDialogBoxEx, "SUIDialogBoxEx", INT_PTR, (HINSTANCE a, const char* b, HWND c, DLGPROC d),    \
    (a, b, c, d), _SUIDialogBox)                                                                   \
  X(SUIDialogBoxParam, "SUIDialogBoxParam", INT_PTR,                                               \
    (HINSTANCE a, const char* b, HWND c, DLGPROC d, LPARAM e), (a, b, c, d, e),                    \
    _SUIDialogBoxParam)                                                                            \
  X(SUIDialogBoxParamEx, "SUIDialogBoxParamEx", INT_PTR,                                           \
    (HINSTANCE a, const char* b, HWND c, DLGPROC d, LPARAM e), (a, b, c, d, e),                    \
    _SUIDialogBoxParam)                                                                            \
  X(SUIDialogBoxIndirect, "SUIDialogBoxIndirect", INT_PTR,                                         \
    (HINSTANCE a, const DialogTemplate* b, HWND c, DLGPROC d), (a, b, c, d),                       \
    _SUIDialogBoxIndirect)                                                                         \
  X(SUIDialogBoxIndirectEx, "SUIDialogBoxIndirectEx", INT_PTR,                                     \
    (HINSTANCE a, const DialogTemplate* b, HWND c, DLGPROC d), (a, b, c, d),                       \
    _SUIDialogBoxIndirect)                                                                         \
  X(SUIDialogBoxIndirectParam, "SUIDialogBoxIndirectParam", INT_PTR,                               \
    (HINSTANCE a, const DialogTemplate* b, HWND c, DLGPROC d, LPARAM e), (a, b, c, d, e),          \
    _SUIDialogBoxIndirectParam)                                                                    \
  X(SUIDialogBoxIndirectParamEx, "SUIDialogBoxIndirectParamEx", INT_PTR,                           \
    (HINSTANCE a, const DialogTemplate* b, HWND c, DLGPROC d, LPARAM e), (a, b, c, d, e),          \
    _SUIDialogBoxIndirectParam)                                                                    \
  X(SUICreateDialog, "SUICreateDialog", HWND, (HINSTANCE a, const char* b, HWND c, DLGPROC d),     \
    (a, b, c, d), _SUICreateDialog)                                                                \
  X(SUICreateDialogEx, "SUICreateDialogEx", HWND, (HINSTANCE a, const char* b, HWND c, DLGPROC d), \
    (a, b, c, d), _SUICreateDialog)                                                                \
  X(SUICreateDialogParam, "SUICreateDialogParam", HWND,                                            \
    (HINSTANCE a, const char* b, HWND c, DLGPROC d, LPARAM e), (a, b, c, d, e),                    \
    _SUICreateDialogParam)                                                                         \
  X(SUICreateDialogParamEx, "SUICreateDialogParamEx", HWND,                                        \
    (HINSTANCE a, const char* b, HWND c, DLGPROC d, LPARAM e), (a, b, c, d, e),                    \
    _SUICreateDialogParam)                                                                         \
  X(SUICreateDialogIndirect, "SUICreateDialogIndirect", HWND,                                      \
    (HINSTANCE a, const DialogTemplate* b, HWND c, DLGPROC d), (a, b, c, d),                       \
    _SUICreateDialogIndirect)                                                                      \
  X(SUICreateDialogIndirectEx, "SUICreateDialogIndirectEx", HWND,                                  \
    (HINSTANCE a, const DialogTemplate* b, HWND c, DLGPROC d), (a, b, c, d),                       \
    _SUICreateDialogIndirect)                                                                      \
  X(SUICreateDialogIndirectParam, "SUICreateDialogIndirectParam", HWND,                            \
    (HINSTANCE a, const DialogTemplate* b, HWND c, DLGPROC d, LPARAM e), (a, b, c, d, e),          \
    _SUICreateDialogIndirectParam)                                                                 \
  X(SUICreateDialogIndirectParamEx, "SUICreateDialogIndirectParamEx", HWND,                        \
    (HINSTANCE a, const DialogTemplate* b, HWND c, DLGPROC d, LPARAM e), (a, b, c, d, e),          \
    _SUICreateDialogIndirectParam)                                                                 \
  X(SUIGetSysColor, "SUIGetSysColor", COLORREF, (int a, DWORD b), (a, b), _SUIGetSysColor)         \
  X(SUIGetColor, "SUIGetColor", COLORREF, (int a, DWORD b), (a, b), _SUIGetSysColor)               \
  X(SUISetScrollInfo, "SUISetScrollInfo", int, (HWND a, int b, const SCROLLINFO* c, BOOL d),       \
    (a, b, c, d), _SUISetScrollInfo)                                                               \
  X(SUIGetScrollInfo, "SUIGetScrollInfo", BOOL, (HWND a, int b, SCROLLINFO* c), (a, b, c),         \
    _SUIGetScrollInfo)                                                                             \
  X(SUISetScrollRange, "SUISetScrollRange", BOOL, (HWND a, int b, int c, int d, BOOL e),           \
    (a, b, c, d, e), _SUISetScrollRange)                                                           \
  X(SUIGetScrollRange, "SUIGetScrollRange", BOOL, (HWND a, int b, int* c, int* d), (a, b, c, d),   \
    _SUIGetScrollRange)                                                                            \
  X(SUISetScrollPos, "SUISetScrollPos", int, (HWND a, int b, int c, BOOL d), (a, b, c, d),         \
    _SUISetScrollPos)                                                                              \
  X(SUIGetScrollPos, "SUIGetScrollPos", int, (HWND a, int b), (a, b), _SUIGetScrollPos)            \
  X(SUIAdjustWindowRectEx, "SUIAdjustWindowRectEx", BOOL, (RECT * a, DWORD b, BOOL c, DWORD d),    \
    (a, b, c, d), _SUIAdjustWindowRectEx)                                                          \
  X(SUISystemMetricsEx, "SUIGetSystemMetricsEx", int, (int a), (a), _SUIGetSystemMetricsEx)        \
  X(SUIGetFrameSizeEx, "SUIGetFrameSizeEx", int, (HWND a, int b), (a, b), _SUIGetFrameSizeEx)      \
  X(SUIDrawFrameControl, "SUIDrawFrameControl", BOOL, (HDC a, RECT * b, UINT c, UINT d),           \
    (a, b, c, d), _SUIDrawFrameControl)                                                            \
  X(SUIDraw3DFrame, "SUIDraw3DFrame", int, (HDC a, RECT b, UINT c), (a, b, c), _SUIDraw3DFrame)    \
  X(SUIDrawButton, "SUIDrawButton", int, (HDC a, RECT b, UINT c, const char* d), (a, b, c, d),     \
    _SUIDrawButton)                                                                                \
  X(SUIDrawText, "SUIDrawText", int, (HDC a, const char* b, RECT c, UINT d), (a, b, c, d),         \
    _SUIDrawText)                                                                                  \
  X(SUIDrawBitmap, "SUIDrawBitmap", int, (HDC a, HBITMAP b, RECT c, UINT d), (a, b, c, d),         \
    _SUIDrawBitmap)                                                                                \
  X(SUIDrawIcon, "SUIDrawIcon", int, (HDC a, HICON b, RECT c, UINT d), (a, b, c, d), _SUIDrawIcon) \
  X(_SUIPatchDialog, "_SUIPatchDialog", size_t, (const void* a, void* b, const DWORD* c),          \
    (a, b, c), __SUIPatchDialog)                                                                   \
  X(_SUISetStyleOverride, "_SUISetStyleOverride", void, (uintptr_t a), (a), __SUISetStyleOverride) \
  X(_SUITintBitmap, "_SUITintBitmap", HBITMAP, (HBITMAP a, COLORREF b), (a, b), __SUITintBitmap)   \
  X(_SUIWindowControlMessage, "_SUIWindowControlMessage", LRESULT,                                 \
    (HWND a, UINT b, WPARAM c, LPARAM d), (a, b, c, d), __SUIWindowControlMessage)                 \
  X(_SUIWindowControlMessageDispatch, "_SUIWindowControlMessageDispatch", LRESULT,                 \
    (HWND a, UINT b, WPARAM c, LPARAM d, LRESULT * e), (a, b, c, d, e),                            \
    __SUIWindowControlMessageDispatch)

namespace {

// One atomic function pointer for each row of SUI_ENTRIES. Fields, Restore, Bind and the exports
// all come from that list, so a new function needs one new row and a fallback, and the four can't
// drift apart. Each pointer switches atomically, but the table as a whole does not: during Bind or
// Restore another thread can meet new and old entries side by side.
struct Table {
// The SUIGetColor row, for example, becomes an atomic pointer to a function taking (int, DWORD)
// and returning COLORREF, which starts at _SUIGetSysColor. No entry is ever null.
#define SUI_FIELD(name, skin, ret, params, args, fallback) \
  std::atomic<ret(*) params> name{fallback};
  SUI_ENTRIES(SUI_FIELD)
#undef SUI_FIELD
  void Restore() {
// Puts back the same fallback that the field started with, whether or not Bind had changed it.
#define SUI_RESTORE(name, skin, ret, params, args, fallback) name = fallback;
    SUI_ENTRIES(SUI_RESTORE)
#undef SUI_RESTORE
  }
  // Looks up each export by the name in the second column, which can differ from the proxy's:
  // SUISetDefaultStyle is bound to "SUIDefaultStyle", and SUISystemMetricsEx to
  // "SUIGetSystemMetricsEx".
  void Bind(void* lib) {
// A symbol the library lacks leaves its entry as it was, so a library with only some of the
// functions still works with fallbacks for the rest. The cast takes the signature from the row and
// nothing checks it against the library, so a wrong row shows up only when the function is called.
#define SUI_BIND(name, skin, ret, params, args, fallback) \
  if (void* f = dlsym(lib, skin)) name = reinterpret_cast<ret(*) params>(f);
    SUI_ENTRIES(SUI_BIND)
#undef SUI_BIND
  }
};

// Built on the first call, so an export called from another source's static initialiser already
// finds the fallbacks in place.
Table& T() {
  static Table t;
  return t;
}

// Guards g_skin and the switching of the table. It is not recursive, so code that runs while it is
// held must not call LoadSkinLibrary, UnloadSkinLibrary or SkinLoaded.
std::mutex g_load_mutex;
// Handle of the open library, or null while the fallbacks serve. It is set only after the version
// has been accepted.
void* g_skin = nullptr;

// Without the skin library its window classes are the standard controls under its names.
const struct {
  // The name to register, followed by the system class whose definition is copied for it.
  const char* name;
  const char* standard;
} kSkinClasses[] = {
    {"SUIButton", WC_BUTTON}, {"SUIScrollBar", WC_SCROLLBAR},  {"SUITab", WC_TABCONTROL},
    {"SUIStatic", WC_STATIC}, {"SUIProgress", PROGRESS_CLASS},
};

// With on set, registers the skin's class names as copies of the standard controls; otherwise
// removes them. Code can therefore create a "SUIButton" window with no library loaded and get an
// ordinary button.
void RegisterPlainSkinClasses(bool on) {
  for (auto& c : kSkinClasses) {
    if (!on) {
      UnregisterClass(c.name, ThisModule());
      continue;
    }
    WNDCLASS wc;
    // A standard class that can't be found is skipped, and the remaining names are still
    // registered.
    if (!GetClassInfo(nullptr, c.standard, &wc)) continue;
    // Only the owner and the name change; the window procedure and the other settings stay those
    // of the standard control. The owner has to be this module because UnregisterClass above looks
    // the class up under the same handle.
    wc.hInstance = ThisModule();
    wc.lpszClassName = c.name;
    RegisterClass(wc);
  }
}

// The major number is in the high word and the minor in the low word. 0x0001000B (1, 11) is
// accepted, while 0x0001000A (1, 10) is too old and 0x00020000 (2, 0) has another major number.
bool VersionAccepted(DWORD v) {
  return v != 0 && HIWORD(v) == 1 && LOWORD(v) > 10;
}

// Ties the library to the life of the program: its one instance loads during static initialisation
// and unloads at exit. It stands below the mutex, the handle and the class list because its
// constructor uses them, and objects in one source are initialised in order.
struct Lifetime {
  Lifetime() {
    // A failed load is not an error. The plain classes take the skin's names, and a later
    // LoadSkinLibrary that succeeds removes them again.
    if (!sui::LoadSkinLibrary()) RegisterPlainSkinClasses(true);
  }
  ~Lifetime() { sui::UnloadSkinLibrary(); }
} g_lifetime;

}  // namespace

namespace sui {

// The environment variable replaces the whole base, including "/lib": a value of /opt/x gives
// /opt/x and not /opt/x/lib.
std::string SkinLibraryPath() {
  const char* common = std::getenv("TRANSVUE_COMMON_FILES");
  // The null test has to come first, as getenv returns null for an unset variable. An empty value
  // counts as unset.
  std::string base = common && *common ? common : std::string(TV3_INSTALL_PREFIX) + "/lib";
  return base + "/Stelmar Shared/STLMGUI.so";
}

// Opens the library, checks its version and only then binds it, so a refused library never reaches
// the table. Returns true at once if one is already loaded. A failure is not remembered, so each
// later call tries the file again.
bool LoadSkinLibrary() {
  std::lock_guard lock(g_load_mutex);
  if (g_skin) return true;
  std::string path = SkinLibraryPath();
  // RTLD_NOW makes an unresolved function fail here instead of at its first call. RTLD_LOCAL keeps
  // the library's symbols out of the global scope, which matters because most carry the same names
  // as the exports at the end of this source.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  // Asks the library directly. The SUIGetVersion export would still go to the fallback and answer
  // 0, since nothing is bound yet.
  auto version = reinterpret_cast<DWORD (*)()>(dlsym(lib, "SUIGetVersion"));
  if (!version || !VersionAccepted(version())) {
    // Nothing points into the library yet, so it can be closed without restoring the table.
    dlclose(lib);
    return false;
  }
  g_skin = lib;
  T().Bind(lib);
  // Takes back the names that the plain classes may hold from a failed start-up load or an earlier
  // unload.
  RegisterPlainSkinClasses(false);
  return true;
}

// Undoes LoadSkinLibrary, and does nothing when no library is loaded. The library can be loaded
// again afterwards.
void UnloadSkinLibrary() {
  std::lock_guard lock(g_load_mutex);
  if (!g_skin) return;
  // Must come before dlclose, or the entries would point into code that is no longer mapped.
  T().Restore();
  dlclose(g_skin);
  g_skin = nullptr;
  // Code that still asks for the skin's class names after the unload gets the standard controls
  // under them.
  RegisterPlainSkinClasses(true);
}

// Takes the lock, so a call made during a load or unload waits for it to finish and never sees a
// half-done switch.
bool SkinLoaded() {
  std::lock_guard lock(g_load_mutex);
  return g_skin != nullptr;
}

}  // namespace sui

// Serves as the entry until a library is bound, and so doubles as a late attempt to load one. If
// that succeeds, the call goes on to the library's own initialiser with the same style; if not, it
// returns 1 and the plain controls are used.
extern "C" int _SUIInitControls(DWORD style) {
  if (!sui::LoadSkinLibrary()) return 1;
  // Read again after the load, because Bind has normally replaced this entry in the meantime.
  auto entry = T().SUIInitControls.load();
  // The library has no SUIInitControls, so the entry is still this function. Calling it would
  // recurse without end.
  if (entry == &_SUIInitControls) return 0;
  return entry(style);
}

// ---- The exports: each forwards unchanged to its current entry ---------------------------

extern "C" {
// The entry is read on every call, so a load or unload takes effect from the next call on. The
// args column carries its own parentheses and so forms the call: SUIGetScrollPos becomes
// T().SUIGetScrollPos.load()(a, b).
#define SUI_EXPORT(name, skin, ret, params, args, fallback) \
  ret name params {                                         \
    return T().name.load() args;                            \
  }
// For the void rows the return statement passes on a void call, which C++ allows, so they need no
// macro of their own.
SUI_ENTRIES(SUI_EXPORT)
#undef SUI_EXPORT
}
