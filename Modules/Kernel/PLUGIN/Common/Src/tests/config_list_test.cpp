/*
 * Checks how a configuration list builds its items, writes defaults into the caller's variables
 * and finds items again. Items keep the address of the variable they edit, so the variables must
 * outlive their use through the list. The last test goes through a plugin instance instead, which
 * must be initialized before it hands out its list of common keys.
 */
#include "tpi/config_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tpi/instance.h"

namespace {

TEST(ConfigList, ListBoxValues) {
  TPIConfigList list;
  int32_t v = -1;
  const int32_t values[] = {10, 20};
  struct Case {
    const char* texts;
    const int32_t* values;
    int count;
    bool has_values;
    int32_t first, second;
  };
  const Case cases[] = {
      {"a\nb", nullptr, 0, true, 0, 1},     // no array: 0, 1, ...
      {"a\nb", values, 2, true, 10, 20},    // matching array
      {"a\nb\nc", values, 2, false, 0, 0},  // count differs: no values at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texts);
    // The default 20 is written to v each round, even in the first case, where the list only
    // offers 0 and 1.
    TPIConfigItem* item = list.AddListBox(1, 2, 3, "List", &v, c.texts, c.values, c.count, 20, 0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(v, 20);
    EXPECT_EQ(item->control_type, TPI_CTRL_LIST_BOX);
    EXPECT_EQ(item->value_kind, TPI_VALUE_INT);
    EXPECT_STREQ(item->list_texts, c.texts);
    ASSERT_EQ(item->list_values != nullptr, c.has_values);
    if (c.has_values) {
      EXPECT_EQ(item->list_values[0], c.first);
      EXPECT_EQ(item->list_values[1], c.second);
    }
  }
  TPIConfigItem* item = list.Item(0);
  // Replaces the texts of an existing item. The new default 2 reaches v through the address stored
  // when the item was added, and without an array the values are numbered again from 0.
  item->SetListItems("x\ny\nz", nullptr, 0, 2);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(item->def.i, 2);
  EXPECT_EQ(item->list_values[2], 2);
}

TEST(ConfigList, The200thItemIsDropped) {
  TPIConfigList list;
  int32_t v[200];
  for (int i = 0; i < 200; ++i) list.AddCheckBox(1, 2, 3, "Check", &v[i], i & 1, 0);
  EXPECT_EQ(list.Count(), 199);
  // The slot after the 199 items stays null, so the pointer array can be walked up to a null
  // entry. Once full, the list refuses every further kind tried here by returning null.
  EXPECT_EQ(list.Items()[199], nullptr);
  EXPECT_EQ(list.AddHiddenData("Data", v, sizeof v), nullptr);
  EXPECT_EQ(list.Count(), 199);
}

TEST(ConfigList, BuildersSetKindsLimitsAndDefaults) {
  TPIConfigList list;
  int32_t spin = 0, num = 0, ro = 5;
  float f = 0;
  double d = 0;
  char text[8], folder[260] = "/out", file[16];
  TPIConfigItem* s = list.AddSpinLong(1, 2, 3, "Spin", &spin, 7, 0, 10, 0, 4, 0x42);
  // A step of 0 was passed; the integer spin control turns it into 1, while the double one below
  // keeps 0.
  EXPECT_EQ(s->step, 1);
  EXPECT_EQ(s->group, 4);
  EXPECT_EQ(s->attributes, 0x42u);
  EXPECT_EQ(spin, 7);
  TPIConfigItem* n = list.AddNumber(1, 2, 3, "Num", &num, 3, 1, 9, 0);
  EXPECT_EQ(n->attributes, TPI_ATTR_DEFAULT);
  EXPECT_EQ(n->min.i, 1);
  EXPECT_EQ(n->max.i, 9);
  // A default text longer than its buffer is cut, still terminated.
  TPIConfigItem* e = list.AddEditText(1, 2, 3, "Edit", text, "abcdefghij", sizeof text, 0);
  EXPECT_STREQ(text, "abcdefg");
  // Only the caller's buffer is cut to 7 characters and a terminator; the item's default keeps the
  // full text.
  EXPECT_STREQ(e->def.text, "abcdefghij");
  EXPECT_EQ(e->value_size, sizeof text);
  TPIConfigItem* fl = list.AddFloat(1, 2, 3, "Float", &f, 1.5f, 0.5f, 2.5f, 0);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(fl->max.f, 2.5f);
  TPIConfigItem* db = list.AddSpinDouble(1, 2, 3, "Double", &d, 29.97, 1.0, 60.0, 0, 0);
  EXPECT_EQ(d, 29.97);
  EXPECT_EQ(db->step, 0);
  EXPECT_EQ(db->value_size, 8u);
  TPIConfigItem* fn = list.AddFileName(1, 2, 3, "File", file, "a.mpg", sizeof file, folder, 0);
  // Compares addresses, not text: the item refers to the caller's folder buffer itself.
  EXPECT_EQ(fn->dialog_target, folder);
  EXPECT_EQ(fn->control_type, TPI_CTRL_FILE_NAME);
  TPIConfigItem* sn = list.AddStaticNumber(1, 2, 3, "Static", &ro, 0);
  EXPECT_EQ(sn->state & TPI_STATE_READ_ONLY, TPI_STATE_READ_ONLY);
  EXPECT_EQ(ro, 5);  // no default written
  TPIConfigItem* h = list.AddHiddenData("Blob", &ro, 4);
  EXPECT_STREQ(h->category, "SSKey");
  EXPECT_STREQ(h->label, "SSName");
  EXPECT_EQ(h->state & TPI_STATE_DISABLED, TPI_STATE_DISABLED);
  // Lookup goes by the address of the edited variable, so an address that no item edits, such as
  // that of the list, finds nothing.
  EXPECT_EQ(list.FindItem(&num), n);
  EXPECT_EQ(list.FindItem(&list), nullptr);
  EXPECT_EQ(list.FindKey("Double"), db);
  // Missing strings give empty texts.
  EXPECT_STREQ(n->label, "");
}

// Points two of the inherited value pointers at its own members, leaving the rest as the base
// class set them.
class Exposes : public CTPIInstance {
 public:
  Exposes() {
    width_ = &w_;
    sample_rate_ = &rate_;
  }
  int32_t w_ = 720, rate_ = 44100;
};

TEST(ConfigList, CommonKeysOnlyForExposedValues) {
  Exposes inst;
  ASSERT_EQ(inst.Initialize(), 0);
  TPIConfigList* list = nullptr;
  ASSERT_EQ(inst.GetConfigList(&list), 0);
  ASSERT_EQ(list->Count(), 2);
  EXPECT_STREQ(list->Item(0)->key, "VNT_V_SizeX");
  EXPECT_STREQ(list->Item(1)->key, "VNT_A_SampleRate");
  // The default is the value the exposed variable holds, 720 from w_.
  EXPECT_EQ(list->Item(0)->def.i, 720);
  EXPECT_EQ(list->Item(1)->group, 1);
  // Both common items are disabled.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(list->Item(i)->state & TPI_STATE_DISABLED, 1u);
  EXPECT_EQ(inst.GetConfigList(nullptr), 2);
}

}  // namespace
