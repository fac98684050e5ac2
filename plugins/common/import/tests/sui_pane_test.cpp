// Widgets and the pane base over a real property list.
#include "tpiimport/sui_pane.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tpi/protocol.h"

namespace {

using namespace tpiimport;

// Holds the property list the widgets add their items to and the highest result raised so far. A
// later, lower code cannot take a change back, so a test has to reset result by hand before
// looking for the next one.
struct Host : PaneHost {
  int32_t result = TPI_CONFIG_UNCHANGED;
  TPIConfigList list;
  void RaiseResult(int32_t code) override { result = std::max(result, code); }
  TPIConfigList* GetPropertyList() override { return &list; }
};

// One widget of each kind; the answers come from the test's fields.
class TestPane : public SUIPane {
 public:
  explicit TestPane(Host* host) : SUIPane(host) {}
  // Each widget is tied to the address of a field of this pane. The same address later tells
  // Update which item changed and tells GetText which widget is asking, so the fields must stay
  // where they are while the widgets live.
  void CreateWidgets() override {
    Add<CStaticText>(text, uint32_t(sizeof text), this, "t_text");
    edit_widget = Add<CEditText>(edit, uint32_t(sizeof edit), this, "t_edit");
    Add<CDropdownListBox>(&list_value, this, "t_list");
    Add<CCheckBox>(&check, this, "t_check");
    Add<CSpinLong>(&spin, this, "t_spin");
    Add<CDialogTrigger>(trigger, uint32_t(sizeof trigger), this, "t_trigger");
  }
  // A null item stands for no particular item. When the pane is off the widgets are not asked at
  // all, so their disabled state has to come from SetEnabled alone.
  void Update(const void* item, uint32_t code) override {
    SetEnabled(on);
    if (on) UpdateWidgets(item, code);
  }
  // Serves both the static text and the edit box and records the code for both. Only the static
  // text gets new content; the edit buffer is left as it is, so typed text survives.
  void GetText(const void* value, char* buffer, uint32_t size, bool& enabled,
               uint32_t code) override {
    codes.push_back(code);
    if (value == text) std::snprintf(buffer, size, "%s", shown.c_str());
    enabled = value == text ? text_enabled : true;
  }
  // Texts and values run in parallel, so a test that shortens one has to shorten the other.
  void GetChoices(const void*, Choices& c, uint32_t) override {
    c.texts = offered_texts;
    c.values = offered;
    c.selected = list_default;
    c.enabled = list_enabled;
  }
  // The state is offered on each call, but the widget decides from the code and the enabled flag
  // whether to take it over the current value. The spin answer below works the same way.
  void GetCheck(const void*, int32_t& state, bool& enabled, uint32_t) override {
    state = check_answer;
    enabled = check_enabled;
  }
  void GetSpinRange(const void*, int32_t& lo, int32_t& hi, int32_t& v, int32_t& step, bool& en,
                    uint32_t) override {
    lo = -10;
    hi = 10;
    v = spin_answer;
    step = 1;
    en = true;
  }
  // The trigger's address is passed to Update to press it; triggered is then true for that one
  // call.
  void GetTrigger(const void*, char* buffer, uint32_t size, bool& enabled, bool triggered,
                  uint32_t) override {
    std::snprintf(buffer, size, "settings");
    enabled = true;
    if (triggered) ++pressed;
  }

  char text[32] = {};
  char edit[32] = {};
  char trigger[32] = {};
  int32_t list_value = 0, check = 0, spin = 0;
  std::string shown = "first";
  bool on = true, text_enabled = true, list_enabled = true, check_enabled = true;
  std::vector<std::string> offered_texts = {"a", "b", "c"};
  std::vector<int32_t> offered = {1, 2, 3};
  int32_t list_default = 2, check_answer = 1, spin_answer = 5;
  int pressed = 0;
  std::vector<uint32_t> codes;
  CWidget* edit_widget = nullptr;
};

TEST(ImportPanes, WidgetsCreateTheirItemsAndFollowThePane) {
  Host host;
  boost::intrusive_ptr<TestPane> pane(new TestPane(&host));
  // Start creates the items and takes the pane's answers, which replace the zeros in the fields: 2
  // for the list, 1 for the check box and 5 for the spin.
  pane->Start();
  ASSERT_EQ(host.list.Count(), 6);
  EXPECT_STREQ(pane->text, "first");
  EXPECT_EQ(pane->list_value, 2);
  EXPECT_EQ(pane->check, 1);
  EXPECT_EQ(pane->spin, 5);
  EXPECT_STREQ(host.list.FindKey("t_list")->list_texts, "a\nb\nc");

  // A value no longer offered falls back to the default; an offered one stays.
  pane->list_value = 3;
  pane->offered = {1, 2};
  pane->offered_texts = {"a", "b"};
  pane->Update(nullptr, kUpdateChanged);
  // The value 3 is gone from the choices, so the default of 2 takes its place.
  EXPECT_EQ(pane->list_value, 2);
  pane->list_value = 1;
  pane->Update(nullptr, kUpdateChanged);
  EXPECT_EQ(pane->list_value, 1);
  // Mask 5 takes the pane's answers.
  pane->Update(nullptr, kUpdateCancel);
  EXPECT_EQ(pane->list_value, 2);
  // An ordinary change keeps the user's 7 and 0, although the pane still answers 5 and 1. Opening
  // then puts the answers back.
  pane->spin = 7;
  pane->check = 0;
  pane->Update(nullptr, kUpdateChanged);
  EXPECT_EQ(pane->spin, 7);
  EXPECT_EQ(pane->check, 0);
  pane->Update(nullptr, kUpdateOpen);
  EXPECT_EQ(pane->spin, 5);
  EXPECT_EQ(pane->check, 1);
  // A check box the pane says is off limits takes the pane's state and bit 2.
  pane->check_enabled = false;
  pane->check_answer = 0;
  pane->check = 1;
  pane->Update(nullptr, kUpdateChanged);
  EXPECT_EQ(pane->check, 0);
  EXPECT_TRUE(host.list.FindKey("t_check")->state & kItemPaneDisabled);
  // The trigger fires only for its own item.
  pane->Update(pane->text, kUpdateChanged);
  EXPECT_EQ(pane->pressed, 0);
  pane->Update(pane->trigger, kUpdateChanged);
  EXPECT_EQ(pane->pressed, 1);
}

TEST(ImportPanes, PaneAndWidgetEnabling) {
  Host host;
  boost::intrusive_ptr<TestPane> pane(new TestPane(&host));
  pane->Start();
  pane->text_enabled = false;  // the text widget disables itself
  pane->Update(nullptr, kUpdateChanged);
  EXPECT_TRUE(host.list.FindKey("t_text")->state & kItemDisabled);
  EXPECT_EQ(host.result, TPI_CONFIG_CHANGED);
  // Without this reset the result would still show the change raised by the text widget, and the
  // check after switching the pane off would prove nothing.
  host.result = TPI_CONFIG_UNCHANGED;
  pane->on = false;
  pane->Update(nullptr, kUpdateChanged);
  for (int i = 0; i < host.list.Count(); ++i)
    EXPECT_TRUE(host.list.Item(i)->state & kItemDisabled) << host.list.Item(i)->key;
  EXPECT_EQ(host.result, TPI_CONFIG_CHANGED);
  pane->on = true;
  pane->Update(nullptr, kUpdateChanged);
  // Switching the pane back on does not enable everything: text_enabled is still false, so the
  // text stays disabled while the list and edit box recover.
  EXPECT_TRUE(host.list.FindKey("t_text")->state & kItemDisabled);
  EXPECT_FALSE(host.list.FindKey("t_list")->state & kItemDisabled);
  EXPECT_FALSE(host.list.FindKey("t_edit")->state & kItemDisabled);
}

TEST(ImportPanes, TypingMarksTheNextUpdate) {
  Host host;
  boost::intrusive_ptr<TestPane> pane(new TestPane(&host));
  pane->Start();
  // Start has already asked for texts and left codes behind; clearing them makes the indexes below
  // count from the first update.
  pane->codes.clear();
  pane->Update(nullptr, kUpdateChanged);
  // Writes straight into the edit's buffer, as typing would. The first update saw it empty, so the
  // second finds it different and adds the value-changed bit to the code it passes on.
  std::snprintf(pane->edit, sizeof pane->edit, "typed");
  pane->Update(nullptr, kUpdateChanged);
  // Text widget, edit widget per update: the edit's second answer carries bit 31.
  ASSERT_EQ(pane->codes.size(), 4u);
  EXPECT_EQ(pane->codes[1], kUpdateChanged);
  EXPECT_EQ(pane->codes[3], kUpdateChanged | kUpdateValueChanged);
}

}  // namespace
