// Stand-ins for the engine's properties and a page window that records the notifications its
// controls send.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tv3pages/ctrl_list_item.h"
#include "tv3pages/page_services.h"
#include "vntkrnl/objects.h"
#include "win/backend.h"
#include "win/mfc.h"

namespace tv3pages::testing {

// A property whose value lives in the fake; setters answer `status`.
class FakeProperty : public CVNTProperty {
 public:
  // Control and value type are independent codes that the fake stores without checking them
  // against each other.
  FakeProperty(int control, int value, std::string name = "Prop", std::string label = "Cat")
      : control_type(control), value_type(value), name(std::move(name)), label(std::move(label)) {}
  int control_type, value_type;
  std::string name, label, help = "help", key = "VNT_Key", path_text, choices, extensions;
  std::vector<int> choice_values;
  int flags = 0, step = 1, precision = 2;
  bool enabled = true, basic = true, advanced = true;
  CVNTProperty* group = nullptr;
  // The stored value, as the engine keeps it.
  std::string s;
  // Each value type uses one of these three fields: text in s, double and float in d, and long,
  // bool and dword in i. A test may write them directly, which leaves last_set and set_calls
  // untouched.
  double d = 0;
  int64_t i = 0;
  double min = 0, max = 100;
  // What the setters return. With 2 the new value is refused and the old one stays; any other
  // status, even a nonzero one, still stores it.
  int status = 0;
  int browse_status = 0;
  // What the last setter received, as text; empty when none was called.
  std::string last_set;
  int set_calls = 0;

  const char* GetName() override { return name.c_str(); }
  const char* GetLabel() override { return label.c_str(); }
  const char* GetHelpText() override { return help.c_str(); }
  const char* GetKey() override { return key.c_str(); }
  const char* GetPathText() override { return path_text.c_str(); }
  int GetControlType() override { return control_type; }
  int GetValueType() override { return value_type; }
  int GetFlags() override { return flags; }
  const char* GetChoices() override { return choices.c_str(); }
  const char* GetFileExtensions() override { return extensions.c_str(); }
  int GetChoiceValue(int index) override {
    // Without choice_values, or past their end, the index is its own value: with {5, 9}, index 1
    // gives 9 and index 2 gives 2.
    return index >= 0 && index < int(choice_values.size()) ? choice_values[size_t(index)] : index;
  }
  // Shared tail of the typed setters. It records the call even when status refuses the value, so a
  // test can see an attempt that changed nothing.
  int Set(std::string text) {
    last_set = std::move(text);
    ++set_calls;
    return status;
  }
  int SetString(const char* v) override {
    if (status != 2) s = v;
    return Set(std::string("string:") + v);
  }
  int SetDouble(double v) override {
    if (status != 2) d = v;
    // The type prefix shows which setter was used, and std::to_string writes six decimals: 1.5 is
    // recorded as "double:1.500000".
    return Set("double:" + std::to_string(v));
  }
  int SetFloat(float v) override {
    if (status != 2) d = v;
    return Set("float:" + std::to_string(v));
  }
  int SetLong(int32_t v) override {
    if (status != 2) i = v;
    return Set("long:" + std::to_string(v));
  }
  int SetBool(win::BOOL v) override {
    if (status != 2) i = v;
    return Set("bool:" + std::to_string(v));
  }
  int SetDword(uint32_t v) override {
    if (status != 2) i = v;
    return Set("dword:" + std::to_string(v));
  }
  int Browse() override {
    // Browsing counts as a setter call but changes no value; its result comes from browse_status
    // and not from status.
    ++set_calls;
    last_set = "browse";
    return browse_status;
  }
  int GetString(char* out) override {
    // The caller's buffer must hold 260 bytes: strncpy fills the first 259, padding with zeros,
    // and the next line ends text that was cut.
    std::strncpy(out, s.c_str(), 259);
    out[259] = 0;
    return 0;
  }
  // The comma expression stores the value and then returns 0, so a getter succeeds whatever status
  // says.
  int GetDouble(double* out) override { return *out = d, 0; }
  int GetFloat(float* out) override { return *out = float(d), 0; }
  int GetLong(int32_t* out) override { return *out = int32_t(i), 0; }
  int GetBool(win::BOOL* out) override { return *out = win::BOOL(i), 0; }
  int GetDword(uint32_t* out) override { return *out = uint32_t(i), 0; }
  int GetMinDouble(double* out) override { return *out = min, 0; }
  int GetMinFloat(float* out) override { return *out = float(min), 0; }
  int GetMinLong(int32_t* out) override { return *out = int32_t(min), 0; }
  int GetMinDword(uint32_t* out) override { return *out = uint32_t(min), 0; }
  int GetMaxDouble(double* out) override { return *out = max, 0; }
  int GetMaxFloat(float* out) override { return *out = float(max), 0; }
  int GetMaxLong(int32_t* out) override { return *out = int32_t(max), 0; }
  int GetMaxDword(uint32_t* out) override { return *out = uint32_t(max), 0; }
  win::BOOL IsBasic() override { return basic; }
  win::BOOL IsAdvanced() override { return advanced; }
  win::BOOL IsEnabled() override { return enabled; }
  CVNTProperty* GetGroup() override { return group; }
  int GetStep() override { return step; }
  int GetPrecision() override { return precision; }
};

// A list of fakes in the engine's shape.
struct FakeList {
  // Held by pointer so that each property keeps its address when the vector grows; items and the
  // callers of Add rely on that.
  std::vector<std::unique_ptr<FakeProperty>> owned;
  std::vector<CVNTProperty*> items;
  CVNTPropertyList list;
  FakeProperty* Add(int control, int value, const std::string& name = "",
                    const std::string& label = "Cat") {
    // The default name is built before the push, so the first unnamed property is P0 and the
    // second P1.
    owned.push_back(std::make_unique<FakeProperty>(
        control, value, name.empty() ? "P" + std::to_string(owned.size()) : name, label));
    items.push_back(owned.back().get());
    list.count = int(items.size());
    // Growing the vector can move its storage, so the pointer is refreshed after every addition.
    list.items = items.data();
    return owned.back().get();
  }
  // Lets a test write &props where the engine's list type is wanted. The address of the FakeList
  // itself then needs std::addressof.
  CVNTPropertyList* operator&() { return &list; }
};

struct Notice {
  win::UINT id = 0;
  win::UINT code = 0;
  intptr_t value = 0;
};

// A page: a top-level window that records every WM_NOTIFY and WM_COMMAND it receives.
class Page : public win::mfc::CWnd {
 public:
  Page(int cx = 400, int cy = 300) {
    win::RECT r{0, 0, cx, cy};
    CreateEx(0, "Static", "page", win::WS_POPUP | win::WS_VISIBLE, r, nullptr, 0);
  }
  // Destroyed in this body, while the vectors and the callback still exist, because a control may
  // send notifications as its window goes.
  ~Page() override { DestroyWindow(); }
  std::vector<Notice> notices;
  std::vector<std::pair<win::UINT, win::LPARAM>> commands;
  std::function<void(const Notice&)> on_notice;
  win::BOOL OnNotify(win::WPARAM, win::LPARAM lParam, win::LRESULT*) override {
    // Every control on this page must send a CTRLLIST_NOTIFY, since value is read from beyond the
    // common header.
    auto* n = reinterpret_cast<CTRLLIST_NOTIFY*>(lParam);
    Notice x{win::UINT(n->hdr.idFrom), n->hdr.code, n->value};
    notices.push_back(x);
    // Called after recording and with a local copy, so the callback may look at notices or cause
    // further ones.
    if (on_notice) on_notice(x);
    return TRUE;
  }
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override {
    // Keeps the whole wParam, in which Windows puts the control id in the low word and the
    // notification code in the high word.
    commands.emplace_back(win::UINT(wParam), lParam);
    return TRUE;
  }
  int Count(win::UINT code) const {
    int n = 0;
    for (auto& x : notices) n += x.code == code;
    return n;
  }
};

// Engine calls answered as a working engine would, for the duration of a test.
struct QuietServices {
  QuietServices() {
    Services().compile_config_list = [](CVNTPropertyList*, int) { return 0; };
    // Passes the status through unchanged, so callers go on as they would after a real report,
    // with no message shown.
    Services().report_status = [](int s) { return s; };
    win::UseHeadless();
  }
  ~QuietServices() {
    // These settings are not tied to any object of the test, so they are put back here for the
    // next one.
    ResetServices();
    SetRowUnit(-1);
    win::SetFileDialogAnswer(nullptr);
  }
};

// Turns a COLORREF, which has red in the low byte, into the 0xRRGGBB order of snapshot pixels:
// 0xCDC9B7 becomes 0xB7C9CD.
inline uint32_t Px(win::COLORREF c) {
  return (uint32_t(win::GetRValue(c)) << 16) | (uint32_t(win::GetGValue(c)) << 8) |
         uint32_t(win::GetBValue(c));
}

}  // namespace tv3pages::testing
