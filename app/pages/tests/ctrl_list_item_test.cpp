// The property rows: scripted edits over every control type write through the property's
// setters and report the engine's answers; values convert between the six value kinds.
#include "tv3pages/ctrl_list_item.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "fakes.h"
#include "tv3pages/ctrl_list.h"
#include "tv3pages/edit_controls.h"

using namespace win;
using namespace tv3pages;
using namespace tv3pages::testing;

namespace {

// One scripted edit. control and value choose the fake property, setup may be null and runs before
// the list is built, act plays the user's part on the built row, and expect is compared with
// last_set, the last call the property recorded, written as kind and value.
struct Script {
  const char* what;
  int control, value;
  std::function<void(FakeProperty&)> setup;
  std::function<void(CScrCtrlList&, CCtrlListItem&)> act;
  std::string expect;
};

// Sends the notification as a child control would: id in the low word, code in the high word, the
// control's handle in lParam. No real click or focus change happens, so the row must already have
// its control.
void Command(CScrCtrlList& list, CCtrlListItem& row, UINT code) {
  list.SendMessage(WM_COMMAND, MAKEWPARAM(row.id, code),
                   reinterpret_cast<LPARAM>(row.control->m_hWnd));
}

// The open-file chooser takes only a file that is there.
std::string ExistingFile() {
  // The lambda runs on the first call only, so the script's dialog answer and its expected string
  // name the same empty file.
  static std::string path = [] {
    std::string p = ::testing::TempDir() + "/tv3pages_in.mpg";
    FILE* f = std::fopen(p.c_str(), "wb");
    if (f) std::fclose(f);
    return p;
  }();
  return path;
}

// Each entry names the control type, the value kind and the text expected in last_set. The table
// is built anew on every call, and the setups capture the helper lambdas by value because these
// are gone once the function returns.
std::vector<Script> Scripts() {
  // The texts and the values run in parallel: index 2 is Gamma and stands for 30. Which of the two
  // gets written depends on the value kind of the property.
  auto choices = [](FakeProperty& p) {
    p.choices = "Alpha\nBeta\nGamma";
    p.choice_values = {10, 20, 30};
  };
  // Replaces the file dialog with one that returns this path at once. The replacement outlives the
  // page and the list, so the test has to take it away again.
  auto answer = [](std::string path) {
    SetFileDialogAnswer(
        [path](const FileDialogRequest&) { return std::vector<std::string>{path}; });
  };
  return {
      {"slider", 1, 4, [](FakeProperty& p) { p.max = 1000; },
       [](CScrCtrlList& l, CCtrlListItem& r) {
         // TBM_SETPOS moves the thumb without telling the parent, so the scroll message is sent by
         // hand. With a maximum of 1000 one position stands for ten units, and position 50 is
         // written as 500.
         r.control->SendMessage(TBM_SETPOS, TRUE, 50);
         l.SendMessage(WM_HSCROLL, TB_THUMBPOSITION, reinterpret_cast<LPARAM>(r.control->m_hWnd));
       },
       "long:500"},
      {"check box", 2, 1, nullptr,
       [](CScrCtrlList& l, CCtrlListItem& r) { Command(l, r, BN_CLICKED); }, "bool:1"},
      {"edit", 3, 4, nullptr,
       [](CScrCtrlList& l, CCtrlListItem& r) {
         r.control->SetWindowText("42");
         // Losing the focus is what commits the typed text; the edit's own text is then converted
         // to the kind of the property, here a long.
         Command(l, r, EN_KILLFOCUS);
       },
       "long:42"},
      {"digits", 4, 3, nullptr,
       [](CScrCtrlList& l, CCtrlListItem& r) {
         r.control->SetWindowText("7");
         Command(l, r, EN_KILLFOCUS);
       },
       "dword:7"},
      {"list box", 8, 4, choices,
       [](CScrCtrlList& l, CCtrlListItem& r) {
         // LB_SETCURSEL sends no LBN_SELCHANGE, so the notification follows by hand. The selected
         // index 2 is written as its choice value 30, not as the index.
         r.control->SendMessage(LB_SETCURSEL, 2);
         Command(l, r, LBN_SELCHANGE);
       },
       "long:30"},
      {"editable combo", 9, 2, choices,
       [](CScrCtrlList& l, CCtrlListItem& r) {
         // The property is a string here, so the text of entry 1, Beta, is written and its choice
         // value 20 is left aside. The drop-down list below makes the same selection on a long
         // property and writes 20.
         r.control->SendMessage(CB_SETCURSEL, 1);
         Command(l, r, CBN_SELCHANGE);
       },
       "string:Beta"},
      {"drop-down list", 10, 4, choices,
       [](CScrCtrlList& l, CCtrlListItem& r) {
         r.control->SendMessage(CB_SETCURSEL, 1);
         Command(l, r, CBN_SELCHANGE);
       },
       "long:20"},
      {"real edit", 11, 6, [](FakeProperty& p) { p.max = 10; },
       [](CScrCtrlList& l, CCtrlListItem& r) {
         // Setup raised the maximum to 10 so that 2.5 lies within the limits; this control writes
         // nothing for a value outside them.
         r.control->SetWindowText("2.5");
         Command(l, r, EN_KILLFOCUS);
       },
       "double:2.500000"},
      {"open file", 14, 2, [answer](FakeProperty&) { answer(ExistingFile()); },
       [](CScrCtrlList& l, CCtrlListItem& r) { Command(l, r, BN_CLICKED); },
       "string:" + ExistingFile()},
      {"save file", 15, 2, [answer](FakeProperty&) { answer("/media/out.m2v"); },
       [](CScrCtrlList& l, CCtrlListItem& r) { Command(l, r, BN_CLICKED); },
       "string:/media/out.m2v"},
      {"engine browser", 16, 2, nullptr,
       [](CScrCtrlList& l, CCtrlListItem& r) { Command(l, r, BN_CLICKED); }, "browse"},
      {"file combo", 17, 2, nullptr,
       [](CScrCtrlList& l, CCtrlListItem& r) {
         // A path typed into the combo is committed when the combo loses the focus, with no dialog
         // taking part.
         r.control->SetWindowText("/media/x.ts");
         Command(l, r, CBN_KILLFOCUS);
       },
       "string:/media/x.ts"},
      {"spin edit", 18, 4, [](FakeProperty& p) { p.step = 2; },
       [](CScrCtrlList& l, CCtrlListItem& r) {
         // The arrow works from the text in the edit, not from the stored value: 5 and one step of
         // 2 upwards give 7. The up-down control has the id after the row's own, so the
         // notification carries row.id + 1 both in the header and in wParam.
         r.control->SetWindowText("5");
         NMUPDOWN nm;
         nm.hdr.hwndFrom = r.spin->m_hWnd;
         nm.hdr.idFrom = r.id + 1;
         nm.hdr.code = UDN_DELTAPOS;
         nm.iDelta = -1;  // the upper arrow of the default, backward range
         l.SendMessage(WM_NOTIFY, r.id + 1, reinterpret_cast<LPARAM>(&nm));
       },
       "long:7"},
      {"folder", 19, 2, [answer](FakeProperty&) { answer("/media/folder"); },
       [](CScrCtrlList& l, CCtrlListItem& r) { Command(l, r, BN_CLICKED); },
       "string:/media/folder"},
  };
}

// Plays every script against five setter answers: 0 is plain success, 2 a refusal, and the three
// large ones ask the parent to refresh the row, refresh all rows or rebuild the list. The value
// must reach the setter in each case, a change is reported during the edit, and the engine's
// request arrives only once messages are pumped.
TEST(PropertyRow, ScriptedEditsGiveTheSetterStatusesToTheParent) {
  QuietServices services;
  for (const Script& s : Scripts()) {
    for (int status : {0, 2, 0x10F02, 0x10F03, 0x10F04}) {
      SCOPED_TRACE(std::string(s.what) + " status " + std::to_string(status));
      // Page, list and property are made anew for each status, so no notice or recorded value
      // carries over from the round before.
      Page page;
      CScrCtrlList list;
      ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 400, 300}, &page));
      FakeList props;
      FakeProperty* p = props.Add(s.control, s.value);
      p->status = status;
      // The engine browser is answered through browse_status instead of the setter's status;
      // setting both lets one loop cover all the scripts.
      p->browse_status = status;
      // Limits, steps and choices have to be in place before Build, which makes the controls from
      // them.
      if (s.setup) s.setup(*p);
      ASSERT_TRUE(list.Build(&props, 3));
      CCtrlListItem& row = *list.Rows()[0];
      ASSERT_TRUE(row.control);
      // Drops whatever building the list reported, so that the counts below belong to the edit
      // alone.
      page.notices.clear();
      s.act(list, row);
      EXPECT_EQ(p->last_set, s.expect);
      // A written value that was not refused is reported by the row at once.
      if (s.control != 16) {
        // Only status 2 suppresses the notice. The three requests for a refresh or a rebuild still
        // count as a successful write and give exactly one.
        EXPECT_EQ(page.Count(CTRLLIST_NOTIFY_CHANGED), status == 2 ? 0 : 1);
      }
      // The engine's answer reaches the parent only after the row's handler returned.
      int before = int(page.notices.size()) - page.Count(CTRLLIST_NOTIFY_CHANGED);
      EXPECT_EQ(before, 0);
      // A parent may answer a rebuild request by loading the list again, which replaces the rows.
      // Handing the request over through the message queue keeps that from happening while the row
      // is still in its handler.
      PumpMessages();
      // Statuses 0 and 2 ask nothing of the parent and map to 0, which the count after the loop
      // reads as no notice at all.
      UINT expected = status == 0x10F04   ? UINT(CTRLLIST_NOTIFY_REBUILD)
                      : status == 0x10F02 ? UINT(CTRLLIST_NOTIFY_REFRESH_ROW)
                      : status == 0x10F03 ? UINT(CTRLLIST_NOTIFY_REFRESH_ALL)
                                          : 0u;
      int answered = 0;
      for (auto& n : page.notices)
        if (n.code != CTRLLIST_NOTIFY_CHANGED) {
          ++answered;
          EXPECT_EQ(n.code, expected);
          // The id of the control that spoke: the spin's own for the spin edit.
          EXPECT_EQ(n.value, intptr_t(s.control == 18 ? row.id + 1 : row.id));
          EXPECT_EQ(n.id, CScrCtrlList::kListId);
        }
      EXPECT_EQ(answered, expected ? 1 : 0);
      // Otherwise this script's path would also answer a dialog opened by a later script.
      SetFileDialogAnswer(nullptr);
    }
  }
}

// ReadValue turns each kind into an integer, with reals in thousandths cut towards zero: 2.5 reads
// as 2500, and -0.0019 is -1.9 thousandths and reads as -1. The text of that value is -0.001000,
// so it has gone through the same cut. A value too large for the integer stops at INT64_MAX, and
// an unknown kind gives -1 and an empty text.
TEST(PropertyRow, ValuesConvertBetweenTheValueKinds) {
  struct Case {
    int value_type;
    std::function<void(FakeProperty&)> set;
    int64_t read;
    // An asterisk means that the text is not compared.
    std::string text;
  } cases[] = {
      {1, [](FakeProperty& p) { p.i = 1; }, 1, "true"},
      {1, [](FakeProperty& p) { p.i = 0; }, 0, "false"},
      {2, [](FakeProperty& p) { p.s = "123abc"; }, 123, "123abc"},
      {3, [](FakeProperty& p) { p.i = 4000000000ll; }, 4000000000ll, "4000000000"},
      {4, [](FakeProperty& p) { p.i = -17; }, -17, "-17"},
      {5, [](FakeProperty& p) { p.d = 2.5; }, 2500, "2.500000"},
      {6, [](FakeProperty& p) { p.d = -0.0019; }, -1, "-0.001000"},
      {6, [](FakeProperty& p) { p.d = 1e300; }, INT64_MAX, "*"},
      {9, [](FakeProperty&) {}, -1, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.value_type);
    // Both conversions are static and take only the property, so neither a row nor a window is
    // needed.
    FakeProperty p(3, c.value_type);
    c.set(p);
    EXPECT_EQ(CCtrlListItem::ReadValue(&p), c.read);
    if (c.text != "*") {
      EXPECT_EQ(CCtrlListItem::GetValueText(&p), c.text);
    }
  }
}

// WriteText picks the setter by the value kind. A bool becomes 1 only for the exact lower-case
// word true, so TRUE and 1 both store 0. Numbers outside the range of the kind stop at its end: -5
// as a dword gives 0, and 99999999999 as a long gives 2147483647.
TEST(PropertyRow, TextsAreWrittenInTheKindOfTheProperty) {
  struct Case {
    int value_type;
    const char* text;
    std::string expect;
  } cases[] = {
      {1, "true", "bool:1"},
      {1, "TRUE", "bool:0"},
      {1, "1", "bool:0"},
      {2, "any text", "string:any text"},
      {3, "12", "dword:12"},
      {3, "-5", "dword:0"},
      {4, "99999999999", "long:2147483647"},
      {5, "1.25", "float:1.250000"},
      {6, "3.5", "double:3.500000"},
  };
  Page page;
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeProperty p(3, c.value_type);
    // The row is made directly, without building a list, since writing a text needs only the
    // property.
    CCtrlListItem row(nullptr, &p, 200);
    EXPECT_EQ(row.WriteText(&p, c.text), 0);
    EXPECT_EQ(p.last_set, c.expect);
  }
  // Kind 9 is none of the six, so there is no setter to call. The row itself answers 2, the status
  // of a refusal, and set_calls staying at 0 shows that the property was never asked.
  FakeProperty other(3, 9);
  CCtrlListItem row(nullptr, &other, 200);
  EXPECT_EQ(row.WriteText(&other, "1"), 2);
  EXPECT_EQ(row.WriteValue(&other, 1), 2);
  EXPECT_EQ(other.set_calls, 0);
}

// Number edits pull a typed value to the nearest limit, then show and write the corrected value:
// with limits 10 and 50, 3 becomes 10 and 77 becomes 50. A number too long for 32 bits also ends
// at the limit instead of wrapping, and a string property takes its text unchanged.
TEST(PropertyRow, NumberEditsKeepWithinTheLimits) {
  QuietServices services;
  struct Case {
    int control, value_type;
    double min, max;
    const char* typed;
    const char* shown;
    std::string expect;
  } cases[] = {
      {3, 4, 10, 50, "3", "10", "long:10"},
      {3, 4, 10, 50, "77", "50", "long:50"},
      {4, 3, 0, 500, "12345678901", "500", "dword:500"},
      {18, 4, -5, 5, "-9", "-5", "long:-5"},
      {3, 2, 0, 0, "free text", "free text", "string:free text"},
      // A bool in a number edit: "true" or a number, not a text that always stores FALSE.
      {3, 1, 0, 1, "true", "true", "bool:1"},
      // Real values are compared in their own unit, not against the thousandfold limits.
      {3, 6, 0, 10, "20", "10.000000", "double:10.000000"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Page page;
    CScrCtrlList list;
    ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 400, 300}, &page));
    FakeList props;
    FakeProperty* p = props.Add(c.control, c.value_type);
    p->min = c.min;
    p->max = c.max;
    ASSERT_TRUE(list.Build(&props, 3));
    CCtrlListItem& row = *list.Rows()[0];
    row.control->SetWindowText(c.typed);
    // For the spin edit too, row.id is the id of the edit part, so the same command commits every
    // case.
    Command(list, row, EN_KILLFOCUS);
    // Checking the text and the written value together shows that the control never displays
    // something other than what was stored.
    EXPECT_EQ(row.control->GetWindowText(), c.shown);
    EXPECT_EQ(p->last_set, c.expect);
  }
}

// Unlike the number edit, the real edit doesn't correct a value outside its limits. 2.5 against a
// maximum of 2 is neither written nor reported and stays in the edit until the row is refreshed.
TEST(PropertyRow, RealEditOutsideItsLimitsWritesNothing) {
  QuietServices services;
  Page page;
  CScrCtrlList list;
  ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 400, 300}, &page));
  FakeList props;
  FakeProperty* p = props.Add(11, 6);
  p->min = 1;
  p->max = 2;
  p->d = 1.5;
  ASSERT_TRUE(list.Build(&props, 3));
  CCtrlListItem& row = *list.Rows()[0];
  // The real edit shows two decimals, unlike the six of GetValueText.
  EXPECT_EQ(row.control->GetWindowText(), "1.50");
  row.control->SetWindowText("2.5");
  Command(list, row, EN_KILLFOCUS);
  EXPECT_EQ(p->set_calls, 0);
  EXPECT_EQ(row.control->GetWindowText(), "2.5");
  EXPECT_EQ(page.Count(CTRLLIST_NOTIFY_CHANGED), 0);
  // Refresh reads the property again; its value is still 1.5, so the rejected text goes away.
  row.Refresh();
  EXPECT_EQ(row.control->GetWindowText(), "1.50");
}

// Flag 8 makes the value run round at the limits: up from 10 gives 0, down from 0 gives 10.
// Without it the value stays at the limit and is still written. A negative delta means up, so 4
// with -1 gives 5.
TEST(PropertyRow, SpinEditWrapsOnlyWithItsFlag) {
  QuietServices services;
  struct Case {
    int flags;
    const char* start;
    int delta;
    std::string expect;
  } cases[] = {
      {8, "10", -1, "long:0"}, {8, "0", 1, "long:10"}, {0, "10", -1, "long:10"},
      {0, "0", 1, "long:0"},   {0, "4", -1, "long:5"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + " " + c.start);
    Page page;
    CScrCtrlList list;
    ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 400, 300}, &page));
    FakeList props;
    FakeProperty* p = props.Add(18, 4);
    p->min = 0;
    p->max = 10;
    p->flags = c.flags;
    ASSERT_TRUE(list.Build(&props, 3));
    CCtrlListItem& row = *list.Rows()[0];
    // Bit 0x1 is UDS_WRAP, so the flag has to show in the style of the up-down control as well as
    // in the written value.
    EXPECT_EQ((row.spin->GetStyle() & 0x1) != 0, c.flags == 8);
    row.control->SetWindowText(c.start);
    NMUPDOWN nm;
    nm.hdr.hwndFrom = row.spin->m_hWnd;
    nm.hdr.idFrom = row.id + 1;
    nm.hdr.code = UDN_DELTAPOS;
    nm.iDelta = c.delta;
    list.SendMessage(WM_NOTIFY, row.id + 1, reinterpret_cast<LPARAM>(&nm));
    EXPECT_EQ(p->last_set, c.expect);
  }
}

// A real property gets a hundred positions per unit, so 1 to 10 becomes 100 to 1000; a long gets
// one position per ten units, so 0 to 500 becomes 0 to 50.
TEST(PropertyRow, SliderRangesFollowTheLimits) {
  QuietServices services;
  struct Case {
    int value_type;
    double min, max;
    // A line_size of -1 means that the line size is not checked.
    int lo, hi, page_size, line_size;
  } cases[] = {
      {5, 0, 10, 0, 1000, 1000, 1000},
      {5, 1, 10, 100, 1000, 1000, 1000},
      {4, 0, 500, 0, 50, 1, -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.max);
    Page page;
    CScrCtrlList list;
    ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 400, 300}, &page));
    FakeList props;
    FakeProperty* p = props.Add(1, c.value_type);
    p->min = c.min;
    p->max = c.max;
    ASSERT_TRUE(list.Build(&props, 3));
    // The cast fails unless control type 1 really made a CSlider, and it gives access to
    // realDisplay, which only the real kinds are to have set.
    auto* s = dynamic_cast<CSlider*>(list.Rows()[0]->control.get());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetRangeMin(), c.lo);
    EXPECT_EQ(s->GetRangeMax(), c.hi);
    EXPECT_EQ(int(s->SendMessage(TBM_GETPAGESIZE)), c.page_size);
    if (c.line_size > 0) {
      EXPECT_EQ(int(s->SendMessage(TBM_GETLINESIZE)), c.line_size);
    }
    EXPECT_EQ(bool(s->realDisplay), c.value_type == 5);
  }
}

// Number properties look for their value among choice_values, string properties for their text
// among the choices. With no match the drop-down list falls back to entry 0, while the editable
// combo has no selection.
TEST(PropertyRow, ChoiceListsSelectByValueOrText) {
  QuietServices services;
  Page page;
  CScrCtrlList list;
  ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 400, 600}, &page));
  FakeList props;
  FakeProperty* drop = props.Add(10, 4);
  FakeProperty* edit = props.Add(9, 2);
  FakeProperty* box = props.Add(8, 4);
  for (FakeProperty* p : {drop, edit, box}) {
    p->choices = "Low\nMid\nHigh";
    p->choice_values = {1, 2, 3};
  }
  drop->i = 7;  // no such choice: the first is shown
  // Matches the start of no entry, so the combo answers -1, which is CB_ERR.
  edit->s = "nothing";
  box->i = 3;
  ASSERT_TRUE(list.Build(&props, 3));
  EXPECT_EQ(list.Rows()[0]->control->SendMessage(CB_GETCURSEL), 0);
  EXPECT_EQ(list.Rows()[1]->control->SendMessage(CB_GETCURSEL), -1);
  EXPECT_EQ(list.Rows()[2]->control->SendMessage(LB_GETCURSEL), 2);
  edit->s = "mi";  // matched from the start, ignoring case
  // Refresh selects again from the property's present value; the list need not be rebuilt.
  list.Rows()[1]->Refresh();
  EXPECT_EQ(list.Rows()[1]->control->SendMessage(CB_GETCURSEL), 1);
}

// The open chooser offers one entry for all the extensions together and then one for each, while
// the save chooser offers a single named entry. Without extensions both pass an empty filter.
TEST(PropertyRow, FileChoosersGetTheFiltersOfTheExtensions) {
  QuietServices services;
  struct Case {
    int control;
    const char* extensions;
    std::string filter;
  } cases[] = {
      {14, "mpg|ts", "All Files (*.mpg;*.ts)|*.mpg;*.ts|*.mpg|*.mpg|*.ts|*.ts||"},
      {14, "", ""},
      {15, "m2v", "m2v files (*.m2v)|*.m2v|"},
      {15, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.extensions);
    Page page;
    CScrCtrlList list;
    ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 400, 300}, &page));
    FakeList props;
    FakeProperty* p = props.Add(c.control, 2);
    p->extensions = c.extensions;
    ASSERT_TRUE(list.Build(&props, 3));
    // Tells a dialog that never opened from one that opened with an empty filter.
    std::string seen = "not asked";
    // An empty result stands for a cancelled dialog. The lambda holds a reference to seen, a local
    // of this round, so it must be removed before the round ends.
    SetFileDialogAnswer([&](const FileDialogRequest& r) {
      seen = r.filter;
      return std::vector<std::string>{};
    });
    Command(list, *list.Rows()[0], BN_CLICKED);
    // The chooser's filter arrives as NUL-separated texts.
    std::string expect = c.filter;
    while (!expect.empty() && expect.back() == '|') expect.pop_back();
    // Bars at the end are cut from the expected text first: the save filter is compared as m2v
    // files (*.m2v)|*.m2v.
    EXPECT_EQ(seen, expect);
    // Cancelled: nothing is written.
    EXPECT_EQ(p->set_calls, 0);
    SetFileDialogAnswer(nullptr);
  }
}

// Rows come in the order the properties were added: 0 to 3 have no control, 4 is the static text
// and 5 the disabled edit. A disabled property still gets its control, which is only switched off.
TEST(PropertyRow, RowsWithoutControlsAndStaticTexts) {
  QuietServices services;
  Page page;
  CScrCtrlList list;
  ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 400, 300}, &page));
  FakeList props;
  for (int type : {5, 6, 7, 12}) props.Add(type, 4);
  FakeProperty* text = props.Add(13, 2);
  // Help and value differ so that the check below can tell which one the static text shows: it is
  // the value.
  text->help = "Shown text";
  text->s = "value text";
  FakeProperty* disabled = props.Add(3, 4);
  disabled->enabled = false;
  ASSERT_TRUE(list.Build(&props, 3));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(list.Rows()[size_t(i)]->control) << i;
  // A heading spans the label column too.
  const CCtrlListItem& heading = *list.Rows()[3];
  EXPECT_EQ(heading.rect.left, 0);
  EXPECT_EQ(heading.rect.right, 400);
  auto* st = dynamic_cast<CStaticExSp*>(list.Rows()[4]->control.get());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->backColour, RGB(183, 201, 205));
  EXPECT_EQ(st->GetWindowText(), "value text");
  EXPECT_FALSE(list.Rows()[5]->control->IsWindowEnabled());
}

}  // namespace
