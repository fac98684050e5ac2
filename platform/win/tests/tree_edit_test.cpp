// Editing a tree item's label in a dialog as a user does: the edit appears over the label,
// keys go to it (not to the dialog's default button), and the parent decides on the text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "win/backend.h"
#include "win/controls.h"
#include "win/dialogs.h"
#include "win/window.h"

using namespace win;

namespace {

constexpr int kTree = 100;

DialogTemplate TreeTemplate() {
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION;
  t.caption = "Tree";
  t.cx = 200;
  t.cy = 120;
  t.items.push_back(
      {WC_TREEVIEW, "", kTree, WS_TABSTOP | WS_BORDER | TVS_HASBUTTONS, 0, 5, 5, 120, 100});
  t.items.push_back({WC_BUTTON, "OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 140, 100, 50, 14});
  return t;
}

// One run of the dialog: steps run one after another from the dialog's queue, so the input
// of a step has arrived before the next one looks.
struct EditRun {
  std::vector<std::function<void(HWND)>> steps;
  size_t next = 0;
  // The parent's answers and what it heard.
  bool refuse_begin = false;
  std::function<LRESULT(HWND, const NMTVDISPINFO&)> on_end;
  std::vector<std::string> ended;  // "<text>" or "(cancelled)"
  int begun = 0;
  bool ok_pressed = false;
  std::vector<HWND> context_menus;  // the windows a context menu was asked over
};
EditRun* g_run = nullptr;

INT_PTR TreeDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  EditRun& run = *g_run;
  switch (msg) {
    case WM_INITDIALOG: {
      TVINSERTSTRUCT is;
      is.hParent = TVI_ROOT;
      is.hInsertAfter = TVI_LAST;
      is.item.mask = TVIF_TEXT;
      for (const char* s : {"Film", "Video"}) {
        is.item.pszText = const_cast<char*>(s);
        SendDlgItemMessage(h, kTree, TVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&is));
      }
      PostMessage(h, WM_APP, 0, 0);
      return TRUE;
    }
    case WM_APP:
      if (run.next < run.steps.size()) {
        run.steps[run.next++](h);
        PostMessage(h, WM_APP, 0, 0);
      } else {
        EndDialog(h, IDCANCEL);
      }
      return TRUE;
    case WM_NOTIFY: {
      const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
      if (hdr->code == TVN_BEGINLABELEDIT) {
        ++run.begun;
        SetWindowLongPtr(h, DWLP_MSGRESULT, run.refuse_begin ? TRUE : FALSE);
        return TRUE;
      }
      if (hdr->code == TVN_ENDLABELEDIT) {
        const auto& nm = *reinterpret_cast<const NMTVDISPINFO*>(lp);
        run.ended.push_back(nm.item.pszText ? nm.item.pszText : "(cancelled)");
        SetWindowLongPtr(h, DWLP_MSGRESULT, run.on_end ? run.on_end(h, nm) : TRUE);
        return TRUE;
      }
      return FALSE;
    }
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK) run.ok_pressed = true;
      return TRUE;
    case WM_CONTEXTMENU:
      run.context_menus.push_back(reinterpret_cast<HWND>(wp));
      return TRUE;
  }
  return FALSE;
}

HTREEITEM First(HWND h) {
  return reinterpret_cast<HTREEITEM>(SendDlgItemMessage(h, kTree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
}

std::string Label(HWND h, HTREEITEM item) {
  return TreeItemText(GetDlgItem(h, kTree), item);
}

HWND EditLabel(HWND h, HTREEITEM item) {
  return reinterpret_cast<HWND>(
      SendDlgItemMessage(h, kTree, TVM_EDITLABEL, 0, reinterpret_cast<LPARAM>(item)));
}

HWND EditControl(HWND h) {
  return reinterpret_cast<HWND>(SendDlgItemMessage(h, kTree, TVM_GETEDITCONTROL, 0, 0));
}

void RunDialog(EditRun& run) {
  UseHeadless();
  g_run = &run;
  static const DialogTemplate t = TreeTemplate();
  DialogBoxIndirectParam(nullptr, &t, nullptr, TreeDialogProc, 0);
  g_run = nullptr;
}

TEST(TreeLabelEdit, KeysEndTheEditAndTheParentDecides) {
  struct Case {
    const char* name;
    UINT key;        // ends the edit; 0: the edit loses the focus to the OK button
    LRESULT answer;  // the parent's answer to the end
    const char* heard;
    const char* label;  // afterwards
  };
  const Case cases[] = {
      {"enter taken", VK_RETURN, TRUE, "Web", "Web"},
      {"enter refused", VK_RETURN, FALSE, "Web", "Film"},
      {"escape", VK_ESCAPE, TRUE, "(cancelled)", "Film"},
      {"focus lost", 0, TRUE, "Web", "Web"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditRun run;
    run.on_end = [&](HWND, const NMTVDISPINFO&) { return c.answer; };
    HWND edit = nullptr;
    std::string shown, label;
    bool focused = false;
    run.steps = {
        [&](HWND h) {
          edit = EditLabel(h, First(h));
          shown = GetWindowText(edit);
          focused = GetFocus() == edit;
          // The user replaces the selected text.
          input::Type(h, "Web");
        },
        [&](HWND h) {
          if (c.key)
            input::Key(h, c.key);
          else
            SetFocus(GetDlgItem(h, IDOK));
        },
        [&](HWND h) {
          label = Label(h, First(h));
          EXPECT_EQ(EditControl(h), nullptr);
          EXPECT_FALSE(IsWindow(edit));
        },
    };
    RunDialog(run);
    EXPECT_EQ(shown, "Film");
    EXPECT_TRUE(focused);
    EXPECT_EQ(run.begun, 1);
    EXPECT_EQ(run.ended, std::vector<std::string>{c.heard});
    EXPECT_EQ(label, c.label);
    // Enter and Escape belong to the edit, not to the dialog's buttons.
    EXPECT_FALSE(run.ok_pressed);
  }
}

TEST(TreeLabelEdit, ParentMayRefuseTheStartOrStartAgain) {
  EditRun refused;
  refused.refuse_begin = true;
  HWND edit = reinterpret_cast<HWND>(1);
  refused.steps = {[&](HWND h) { edit = EditLabel(h, First(h)); }};
  RunDialog(refused);
  EXPECT_EQ(edit, nullptr);
  EXPECT_TRUE(refused.ended.empty());

  // A refused text starts the edit again from inside the answer; the second text is taken.
  EditRun again;
  again.on_end = [](HWND h, const NMTVDISPINFO& nm) -> LRESULT {
    if (std::string(nm.item.pszText) != "Video") return TRUE;
    HWND e = EditLabel(h, nm.item.hItem);
    SetWindowText(e, "Video");
    SendMessage(e, EM_SETSEL, 0, -1);
    return FALSE;
  };
  std::string label;
  HWND second = nullptr;
  again.steps = {
      [&](HWND h) {
        EditLabel(h, First(h));
        input::Type(h, "Video");
        input::Key(h, VK_RETURN);
      },
      [&](HWND h) {
        second = EditControl(h);
        EXPECT_EQ(GetFocus(), second);
        input::Type(h, "Stills");
        input::Key(h, VK_RETURN);
      },
      [&](HWND h) { label = Label(h, First(h)); },
  };
  RunDialog(again);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(again.ended, (std::vector<std::string>{"Video", "Stills"}));
  EXPECT_EQ(label, "Stills");
}

TEST(TreeLabelEdit, EndsFromOutsideAndWithItsItem) {
  EditRun run;
  std::string label;
  bool edit_gone = false;
  run.steps = {
      [&](HWND h) {
        EditLabel(h, First(h));
        SetWindowText(EditControl(h), "Web");
        EXPECT_TRUE(SendDlgItemMessage(h, kTree, TVM_ENDEDITLABELNOW, TRUE, 0));
        EXPECT_FALSE(SendDlgItemMessage(h, kTree, TVM_ENDEDITLABELNOW, FALSE, 0));
        label = Label(h, First(h));
        // Deleting the item being edited takes its edit away, unannounced.
        HWND e = EditLabel(h, First(h));
        SendDlgItemMessage(h, kTree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(First(h)));
        edit_gone = !IsWindow(e) && EditControl(h) == nullptr;
      },
  };
  RunDialog(run);
  EXPECT_EQ(run.ended, std::vector<std::string>{"(cancelled)"});
  EXPECT_EQ(label, "Film");
  EXPECT_TRUE(edit_gone);
}

// The right button on an item asks the dialog for the tree's context menu, also once an edit
// of a label has ended there.
TEST(TreeLabelEdit, TheRightButtonAsksForTheContextMenu) {
  EditRun run;
  RECT item{};
  auto right_click = [&](HWND h) {
    HWND tree = GetDlgItem(h, kTree);
    *reinterpret_cast<HTREEITEM*>(&item) = First(h);
    SendMessage(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&item));
    input::MouseDown(tree, int(item.left) + 4, int(item.top) + 4, true);
    input::MouseUp(tree, int(item.left) + 4, int(item.top) + 4, true);
  };
  run.steps = {
      right_click,
      [&](HWND h) { EditLabel(h, First(h)); },
      [&](HWND h) { input::Key(h, VK_RETURN); },
      right_click,
      [&](HWND) {},
  };
  RunDialog(run);
  ASSERT_EQ(run.context_menus.size(), 2u);
  EXPECT_EQ(run.ended.size(), 1u);
}

}  // namespace
