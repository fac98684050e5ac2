// The main window's source and target pages over the real engine: sources dropped on the
// list are loaded, ordered, sorted and removed on the engine; a target added from a template
// is changed through its settings page, which reopens where it was left, and the change
// reaches the file the program writes. The settings pages open at their tabs and follow the
// tab bar; a target is matched to the chosen source and gets a preset saved from it back; a
// conversion started on the conversion page finishes and its file is listed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "e2e_support.h"
#include "pages_fixture.h"
#include "tv3app/conversion_control.h"
#include "tv3app/document.h"
#include "tv3app/engine_abi.h"
#include "tv3app/engine_host.h"
#include "tv3app/frame_logic.h"
#include "tv3app/main_frame.h"
#include "tv3app/message_output.h"
#include "tv3pages/main_pages.h"
#include "tv3pages/page_services.h"
#include "tv3pages/setup_src.h"
#include "tv3test/support.h"
#include "win/backend.h"
#include "win/controls.h"
#include "win/window.h"

namespace fs = std::filesystem;
using namespace win;
using namespace tv3pages;

namespace {

class Host : public mfc::CWnd {
 public:
  Host() { CreateEx(0, "Static", "view", WS_POPUP | WS_VISIBLE, RECT{0, 0, 800, 560}, nullptr, 0); }
  ~Host() override { DestroyWindow(); }
};

// The main view's part: every document hint goes to the page.
class ForwardView : public mfc::CView {
 public:
  ForwardView(tv3app::CVantiroDoc* doc, CMainDialog* page) : page_(page) { SetDocument(doc); }
  ~ForwardView() override { SetDocument(nullptr); }
  void OnDraw(mfc::CDC*) override {}
  void OnUpdate(mfc::CView*, LPARAM hint, void* object) override {
    if (page_->m_hWnd) page_->OnDocumentUpdate(int(hint), object);
  }

 private:
  CMainDialog* page_;
};

// A main page over a document on a host window of its own, with a view forwarding the
// document's hints to it; `shown` once the page is made at the window's size.
template <class Page>
struct PageOnHost {
  PageOnHost(const PageContext& context, tv3app::CVantiroDoc* doc)
      : page(context, &host), view(doc, &page), shown(page.CreatePage(&host)) {
    if (shown) page.OnResize(800, 560);
  }
  Host host;
  Page page;
  ForwardView view;
  const bool shown;
};

class MainPagesE2E : public e2e::PagesTest {
 protected:
  void TearDown() override {
    ResetServices();
    // No settings page is remembered as open for the next test's pages.
    SourceSettingsRecord() = {};
    TargetSettingsRecord() = {};
    SetFilterPageMaker(nullptr);
    e2e::ProgramTest::TearDown();
  }
  // Copies of one short stream under the given names, in the test folder.
  std::vector<std::string> Copies(const std::vector<std::string>& names) {
    const std::string ts = e2e::Ts302m(1);
    std::vector<std::string> out;
    for (const std::string& n : names) {
      out.push_back(dir_.File(n));
      fs::copy_file(ts, out.back(), fs::copy_options::overwrite_existing);
    }
    return out;
  }
  static std::vector<std::string> EngineOrder(JobManager* jm) {
    std::vector<std::string> names;
    for (int i = 0; i < jm->GetSourceCount(); ++i) {
      char name[260] = {};
      jm->GetSource(i)->GetName(name, sizeof(name));
      names.push_back(fs::path(name).filename().string());
    }
    return names;
  }
  static std::vector<std::string> ListOrder(const CFileListBox& list) {
    std::vector<std::string> names;
    for (int i = 0; i < list.GetCount(); ++i)
      names.push_back(fs::path(list.Item(i)->row.name).filename().string());
    return names;
  }
};

TEST_F(MainPagesE2E, DroppedSourcesAreLoadedOrderedSortedAndRemovedOnTheEngine) {
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  tv3app::CVantiroDoc doc(job.operator->());
  PageOnHost<CMainSrc> on(Context(&doc, job.operator->()), &doc);
  ASSERT_TRUE(on.shown);
  CMainSrc& page = on.page;

  // A colon and a backslash are ordinary characters of a file name; a path longer than a
  // source field is refused with its reason, not cut.
  std::vector<std::string> files = Copies({"c clip.ts", "a 10:30.ts", "b back\\slash.ts"});
  const std::string too_long = dir_.File(std::string(270, 'x') + ".ts");
  std::vector<std::string> dropped = files;
  dropped.push_back(too_long);
  input::DropFiles(page.list.m_hWnd, dropped, 5, 5);
  PumpMessages();
  const std::vector<tv3app::SourceError>& errors = page.dropErrors;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, too_long);
  EXPECT_NE(errors[0].second.find("259"), std::string::npos) << errors[0].second;
  ASSERT_EQ(job->GetSourceCount(), 3);
  EXPECT_EQ(EngineOrder(job.operator->()),
            (std::vector<std::string>{"c clip.ts", "a 10:30.ts", "b back\\slash.ts"}));
  EXPECT_EQ(ListOrder(page.list), EngineOrder(job.operator->()));
  // The shown source has its properties listed and named in the header.
  EXPECT_GE(page.ShownIndex(), 0);
  EXPECT_FALSE(page.properties.Rows().empty());
  EXPECT_NE(page.HeaderText().find("Source - "), std::string::npos) << page.HeaderText();

  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> order;
  };
  const std::vector<Step> steps = {
      {"sort by name",
       [&] { page.SendMessage(WM_COMMAND, CMainSrc::ID_SORT_NAME); },
       {"a 10:30.ts", "b back\\slash.ts", "c clip.ts"}},
      {"move the first down",
       [&] {
         page.list.SetCurSel(0);
         page.SendMessage(WM_COMMAND, CMainSrc::IDC_DOWN);
       },
       {"b back\\slash.ts", "a 10:30.ts", "c clip.ts"}},
      {"drag the last to the top",
       [&] { page.list.MoveRow(2, 0); },
       {"c clip.ts", "b back\\slash.ts", "a 10:30.ts"}},
  };
  for (const Step& s : steps) {
    s.act();
    PumpMessages();
    EXPECT_EQ(EngineOrder(job.operator->()), s.order) << s.what;
    EXPECT_EQ(ListOrder(page.list), s.order) << s.what;
    std::vector<std::string> in_doc;
    for (auto& item : doc.Sources()) in_doc.push_back(fs::path(item.row.name).filename().string());
    EXPECT_EQ(in_doc, s.order) << s.what;
  }

  // Stitching is the engine's switch.
  page.CheckDlgButton(CMainSrc::IDC_STITCH, BST_CHECKED);
  page.SendMessage(WM_COMMAND, CMainSrc::IDC_STITCH);
  EXPECT_TRUE(job->GetStitchSources());

  // Removing the last row selects the new last row; remove all empties engine and page.
  page.list.SetCurSel(2);
  page.SendMessage(WM_COMMAND, CMainSrc::IDC_REMOVE);
  EXPECT_EQ(job->GetSourceCount(), 2);
  EXPECT_EQ(page.list.GetCurSel(), 1);
  page.SendMessage(WM_COMMAND, CMainSrc::IDC_REMOVE_ALL);
  EXPECT_EQ(job->GetSourceCount(), 0);
  EXPECT_TRUE(doc.Sources().empty());
  EXPECT_EQ(page.HeaderText(), "Source");
  EXPECT_FALSE(page.GetDlgItem(CMainSrc::IDC_REMOVE)->IsWindowEnabled());
  EXPECT_FALSE(page.GetDlgItem(CMainSrc::IDC_ADVANCED)->IsWindowEnabled());
  page.DestroyWindow();
}

// A source or target taken out of the document by someone other than the page (the wizard,
// a rebuild) leaves the page with rows of the items that remain only, and its properties and
// settings page let go of the one that went before the engine frees it.
TEST_F(MainPagesE2E, RemovalMadeElsewhereTakesItsRowAndPropertiesOffThePage) {
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  tv3app::CVantiroDoc doc(job.operator->());
  PageOnHost<CMainSrc> on(Context(&doc, job.operator->()), &doc);
  ASSERT_TRUE(on.shown);
  CMainSrc& page = on.page;
  input::DropFiles(page.list.m_hWnd, Copies({"a.ts", "b.ts", "c.ts", "d.ts"}), 5, 5);
  PumpMessages();
  ASSERT_EQ(job->GetSourceCount(), 4);
  page.list.SetCurSel(2);
  page.OnSelChange();
  ASSERT_EQ(page.ShownIndex(), 2);

  auto remove = [&](const std::string& name) {
    CVNTSrcModule* source = nullptr;
    for (auto& item : doc.Sources())
      if (fs::path(item.row.name).filename() == name) source = item.source;
    ASSERT_TRUE(source) << name;
    ASSERT_TRUE(doc.RemoveSource(source));
    ASSERT_EQ(job->RemoveSource(source), 0);
    PumpMessages();
  };
  auto keys_readable = [&] {
    for (auto& row : page.properties.Rows()) EXPECT_NE(row->property->GetKey(), nullptr);
  };
  struct Case {
    const char* removed;
    std::vector<std::string> left;
    const char* shown;  // the source the page shows after, in its header
  };
  const std::vector<Case> cases = {
      {"a.ts", {"b.ts", "c.ts", "d.ts"}, "c.ts"},  // a row before the shown one
      {"d.ts", {"b.ts", "c.ts"}, "c.ts"},          // a row after it
      {"c.ts", {"b.ts"}, "b.ts"},                  // the shown one itself
  };
  for (const Case& c : cases) {
    remove(c.removed);
    EXPECT_EQ(ListOrder(page.list), c.left) << c.removed;
    EXPECT_EQ(EngineOrder(job.operator->()), c.left) << c.removed;
    ASSERT_GE(page.ShownIndex(), 0) << c.removed;
    EXPECT_EQ(fs::path(page.list.Item(page.ShownIndex())->row.name).filename(), c.shown)
        << c.removed;
    EXPECT_NE(page.HeaderText().find(c.shown), std::string::npos) << page.HeaderText();
    keys_readable();
  }
  remove("b.ts");
  EXPECT_EQ(page.list.GetCount(), 0);
  EXPECT_FALSE(page.GetDlgItem(CMainSrc::IDC_REMOVE)->IsWindowEnabled());
  page.DestroyWindow();

  if (!e2e::HaveMp3()) return;
  // A target removed while its settings page is open: the page closes over the item first.
  CMainDst targets(Context(&doc, job.operator->()), &on.host);
  ForwardView target_view(&doc, &targets);
  ASSERT_TRUE(targets.CreatePage(&on.host));
  targets.OnResize(800, 560);
  int mp3 = -1;
  for (int i = 0; i < job->GetTemplateCount() && mp3 < 0; ++i) {
    VNTPresetInfo t{};
    if (job->GetTemplate(i, &t) == 0 && std::strstr(t.name, "MP3")) mp3 = i;
  }
  ASSERT_GE(mp3, 0);
  ASSERT_EQ(targets.AddFromTemplate(mp3), 0);
  ASSERT_EQ(targets.AddFromTemplate(mp3), 0);
  ASSERT_EQ(targets.list.GetCount(), 2);
  targets.list.SetCurSel(1);
  targets.OnSelChange();
  targets.SendMessage(WM_COMMAND, CMainDst::IDC_ADVANCED);
  ASSERT_TRUE(targets.Settings());
  CVNTDstModule* gone = targets.DocItem(1)->target;
  CVNTDstModule* kept = targets.DocItem(0)->target;
  ASSERT_TRUE(doc.RemoveTarget(gone));
  ASSERT_EQ(job->RemoveTarget(gone), 0);
  PumpMessages();
  EXPECT_TRUE(targets.ListSideShown());
  EXPECT_FALSE(targets.Settings() && targets.Settings()->m_hWnd);
  ASSERT_EQ(targets.list.GetCount(), 1);
  EXPECT_EQ(targets.DocItem(0)->target, kept);
  EXPECT_EQ(targets.list.GetCurSel(), 0);
  EXPECT_FALSE(targets.properties.Rows().empty());
  for (auto& row : targets.properties.Rows()) EXPECT_NE(row->property->GetKey(), nullptr);
  targets.DestroyWindow();
}

TEST_F(MainPagesE2E, SortByNameKeepsANameThatBeginsWithItsSuccessor) {
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  tv3app::CVantiroDoc doc(job.operator->());
  Host host;
  CMainSrc page(Context(&doc, job.operator->()), &host);
  ForwardView view(&doc, &page);
  ASSERT_TRUE(page.CreatePage(&host));
  CFileListBox::Dropped d;
  d.paths = Copies({"clip.ts.ts", "clip.ts", "a.ts"});
  ASSERT_TRUE(page.AddDroppedFiles(d).empty());
  page.list.SetCurSel(1);
  page.SendMessage(WM_COMMAND, CMainSrc::ID_SORT_NAME);
  // "clip.ts.ts" begins with the whole of "clip.ts": the two count as equal and stay.
  EXPECT_EQ(EngineOrder(job.operator->()),
            (std::vector<std::string>{"a.ts", "clip.ts.ts", "clip.ts"}));
  EXPECT_EQ(ListOrder(page.list), EngineOrder(job.operator->()));
  // The source selected before the sort stays selected.
  ASSERT_GE(page.list.GetCurSel(), 0);
  EXPECT_EQ(fs::path(page.list.Item(page.list.GetCurSel())->row.name).filename(), "clip.ts");
  page.DestroyWindow();
}

TEST_F(MainPagesE2E, DroppedProjectOpensInsteadOfTheFilesAfterIt) {
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  tv3app::CVantiroDoc doc(job.operator->());
  Host host;
  CMainSrc page(Context(&doc, job.operator->()), &host);
  ForwardView view(&doc, &page);
  ASSERT_TRUE(page.CreatePage(&host));
  std::vector<std::string> files = Copies({"one.ts", "two.ts"});
  CFileListBox::Dropped d;
  d.paths = {files[0], dir_.File("job.tvp"), files[1]};
  // Without a frame the project is not opened, but the files after it are still left out.
  EXPECT_TRUE(page.AddDroppedFiles(d).empty());
  EXPECT_EQ(job->GetSourceCount(), 1);
  page.DestroyWindow();
}

std::string Text(const char* s) {
  return s ? s : "";
}

int64_t BitRate(const std::string& mp3) {
  std::string out;
  if (tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                    "stream=bit_rate", "-of", "default=nw=1:nk=1", mp3},
                   &out) != 0)
    return -1;
  return std::atoll(out.c_str());
}

TEST_F(MainPagesE2E, TargetFromTemplateChangedInItsSettingsPageReachesTheWrittenFile) {
  if (!e2e::HaveMp3()) GTEST_SKIP() << "the MP3 target is not built";
  const std::string project = dir_.File("pages.TVP");
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    tv3app::CVantiroDoc doc(job.operator->());
    PageOnHost<CMainDst> on(Context(&doc, job.operator->()), &doc);
    ASSERT_TRUE(on.shown);
    CMainDst& page = on.page;
    // A project without targets: nothing to open or remove.
    EXPECT_EQ(page.list.GetCount(), 0);
    EXPECT_FALSE(page.GetDlgItem(CMainDst::IDC_ADVANCED)->IsWindowEnabled());

    int mp3 = -1;
    for (int i = 0; i < job->GetTemplateCount() && mp3 < 0; ++i) {
      VNTPresetInfo t{};
      if (job->GetTemplate(i, &t) == 0 && std::strstr(t.name, "MP3")) mp3 = i;
    }
    ASSERT_GE(mp3, 0);
    ASSERT_EQ(page.AddFromTemplate(mp3), 0);
    ASSERT_EQ(job->GetTargetCount(), 1);
    ASSERT_EQ(page.list.GetCount(), 1);
    ASSERT_EQ(doc.Targets().size(), 1u);
    EXPECT_EQ(page.list.GetCurSel(), 0);
    EXPECT_TRUE(page.GetDlgItem(CMainDst::IDC_ADVANCED)->IsWindowEnabled());
    EXPECT_FALSE(page.properties.Rows().empty());

    // The settings page covers the list side and shows every property with its tree.
    page.SendMessage(WM_COMMAND, CMainDst::IDC_ADVANCED);
    ASSERT_TRUE(page.Settings());
    EXPECT_FALSE(page.ListSideShown());
    CSetupDest* setup = page.Settings();
    ASSERT_FALSE(setup->properties.Rows().empty());
    EXPECT_GT(setup->tree.CountObjectItems() + int(setup->tree.GetRootItem() != nullptr), 0);
    CCtrlListItem* rate = nullptr;
    for (auto& row : setup->properties.Rows())
      if (std::string(row->property->GetKey()) == "bitrate") rate = row.get();
    ASSERT_TRUE(rate && rate->control);
    const int type = rate->ControlType();
    ASSERT_TRUE(type == 8 || type == 10) << type;
    const UINT count_msg = type == 8 ? LB_GETCOUNT : CB_GETCOUNT;
    const UINT data_msg = type == 8 ? LB_GETITEMDATA : CB_GETITEMDATA;
    int chosen = -1;
    for (int i = 0; i < int(rate->control->SendMessage(count_msg)); ++i)
      if (int(rate->control->SendMessage(data_msg, WPARAM(i))) == 192000) chosen = i;
    ASSERT_GE(chosen, 0);
    rate->control->SendMessage(type == 8 ? LB_SETCURSEL : CB_SETCURSEL, WPARAM(chosen));
    setup->properties.SendMessage(WM_COMMAND,
                                  MAKEWPARAM(rate->id, type == 8 ? LBN_SELCHANGE : CBN_SELCHANGE),
                                  reinterpret_cast<LPARAM>(rate->control->m_hWnd));
    PumpMessages();

    // Choose the tree's last item, close, reopen: the page comes back at that item.
    HTREEITEM last = nullptr;
    for (HTREEITEM it = setup->tree.GetRootItem(); it; it = setup->tree.GetNextItem(it, TVGN_NEXT))
      last = it;
    ASSERT_TRUE(last);
    setup->tree.SelectItem(last);
    PumpMessages();
    std::string name;
    const std::string path = Text(setup->tree.GetItemTexts(last, &name));
    setup->SendMessage(WM_COMMAND, IDCANCEL);
    PumpMessages();
    EXPECT_TRUE(page.ListSideShown());
    EXPECT_EQ(doc.Targets().front().setup_name, name);
    page.SendMessage(WM_COMMAND, CMainDst::IDC_ADVANCED);
    ASSERT_TRUE(page.Settings());
    HTREEITEM again = page.Settings()->tree.GetSelectedItem();
    ASSERT_TRUE(again);
    std::string again_name;
    const std::string again_path = Text(page.Settings()->tree.GetItemTexts(again, &again_name));
    EXPECT_EQ(again_name, name);
    EXPECT_EQ(again_path, path);
    page.Settings()->SendMessage(WM_COMMAND, IDCANCEL);
    PumpMessages();
    page.DestroyWindow();
    ASSERT_EQ(job->SaveProject(project.c_str()), 0);
  }
  // The saved project holds the setting and the program writes the file with it.
  EXPECT_NE(e2e::ReadText(project).find("192000"), std::string::npos);
  const std::string folder = dir_.File("out");
  fs::create_directories(folder);
  std::string log;
  ASSERT_EQ(e2e::RunProgram(project, e2e::Ts302m(1), folder, dir_.File("run.log"), log), 0) << log;
  const std::vector<std::string> mp3 = e2e::FindFiles(folder, ".mp3");
  ASSERT_EQ(mp3.size(), 1u) << log;
  EXPECT_EQ(BitRate(mp3[0]), 192000);
  EXPECT_EQ(e2e::DecodeErrors(mp3[0]), "");
}

// The frame's road to the engine for adding sources; the user presses Cancel as the file
// numbered cancel_at (1-based) starts loading, and the press is seen before it loads.
class CancellingAdder : public tv3app::SourceAdder {
 public:
  CancellingAdder(JobManager* jm, int cancel_at) : jm_(jm), cancel_at_(cancel_at) {}
  int GetSourceCount() override { return jm_->GetSourceCount(); }
  int AddSourceFile(const std::string& path, HWND window, UINT message) override {
    if (++calls_ == cancel_at_ && window) {
      PostMessage(window, WM_COMMAND, IDCANCEL, 0);
      HWND button = GetDlgItem(window, IDCANCEL);
      for (int i = 0; i < 4000 && IsWindowEnabled(button); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CVNTSrcModule* source = nullptr;
    return jm_->AddSourceFile(path.c_str(), &source, window, message);
  }
  bool GetErrorInfo(int status, VNTErrorInfo* info) override {
    return jm_->GetErrorInfo(status, info) == 0;
  }

 private:
  JobManager* jm_;
  int cancel_at_;
  int calls_ = 0;
};

class PagesEngine : public tv3app::FrameEngine {
 public:
  PagesEngine(JobManager* jm, int cancel_at) : jm_(jm), adder_(jm, cancel_at) {}
  int OpenProject(const std::string& path) override { return jm_->OpenProject(path.c_str()); }
  int SaveProject(const std::string& path) override { return jm_->SaveProject(path.c_str()); }
  bool OnlyWarnings(int) override { return false; }
  bool StitchSources() override { return jm_->GetStitchSources() != 0; }
  tv3app::SourceAdder* Adder() override { return &adder_; }
  std::vector<std::string> SourceFileTypes() override { return jm_->GetSourceFileTypes(); }
  bool AddDocumentSource(tv3app::CVantiroDoc* doc, int index) override {
    return doc->AddSourceItem(jm_->GetSource(index));
  }

 private:
  JobManager* jm_;
  CancellingAdder adder_;
};

TEST_F(MainPagesE2E, AddButtonLoadsUnderTheProgressDialogAndCancelKeepsTheFileInHand) {
  tv3app::SetPageMaker(MakeMainPage);
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    tv3app::AppSetup setup = tv3app::DefaultSetup();
    setup.ask_save_on_exit = 0;
    tv3app::CVantiroDoc doc(job.operator->());
    PagesEngine engine(job.operator->(), 3);
    tv3app::CMainFrame frame(&doc, &setup, 0);
    frame.SetEngine(&engine);
    ASSERT_TRUE(frame.CreateFrame());
    const std::vector<std::string> files = Copies({"1.ts", "2.ts", "3.ts", "4.ts", "5.ts"});
    SetFileDialogAnswer([&](const FileDialogRequest&) { return files; });
    auto* sources = dynamic_cast<CMainSrc*>(frame.MainView().Page()->Window());
    ASSERT_TRUE(sources);
    sources->SendMessage(WM_COMMAND, CMainSrc::IDC_ADD);
    SetFileDialogAnswer(nullptr);
    // The third file was loading when Cancel came: it is kept, the two after it are not.
    EXPECT_EQ(job->GetSourceCount(), 3);
    EXPECT_EQ(doc.Sources().size(), 3u);
    EXPECT_EQ(sources->list.GetCount(), 3);
    EXPECT_EQ(sources->list.GetCurSel(), 2);
    EXPECT_EQ(fs::path(sources->list.Item(2)->row.name).filename(), "3.ts");
    frame.DestroyWindow();
  }
  tv3app::SetPageMaker(nullptr);
}

void Settle() {
  for (int i = 0; i < 30; ++i) {
    PumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The part of a top-level window's picture that a child covers: how many colours it shows.
size_t ColoursUnder(const Snapshot& shot, HWND top, HWND child) {
  RECT t{}, c{};
  GetWindowRect(top, &t);
  GetWindowRect(child, &c);
  std::set<uint32_t> colours;
  for (int y = c.top - t.top; y < c.bottom - t.top; ++y)
    for (int x = c.left - t.left; x < c.right - t.left; ++x)
      if (x >= 0 && y >= 0 && x < shot.width && y < shot.height) colours.insert(shot.At(x, y));
  return colours.size();
}

TEST_F(MainPagesE2E, MainWindowWithALoadedJobShowsItsListsOnTheScreen) {
  tv3test::Xvfb server("1280x800x24");
  if (!server.ok()) GTEST_SKIP() << "no X server could be started";
  ASSERT_TRUE(UseX11(server.display().c_str())) << server.display();
  tv3app::SetPageMaker(MakeMainPage);
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    tv3app::AppSetup setup = tv3app::DefaultSetup();
    setup.ask_save_on_exit = 0;
    tv3app::CVantiroDoc doc(job.operator->());
    tv3app::CMainFrame frame(&doc, &setup, 0);
    ASSERT_TRUE(frame.CreateFrame());
    for (const std::string& f : Copies({"interview.ts", "b-roll.ts"})) {
      CVNTSrcModule* source = nullptr;
      ASSERT_EQ(job->AddSourceFile(f.c_str(), &source, nullptr, 0), 0);
      ASSERT_TRUE(doc.AddSourceItem(source));
    }
    doc.UpdateAllViews(nullptr, tv3app::HINT_SOURCES_CHANGED, nullptr);
    frame.ShowWindow(SW_SHOW);
    Settle();
    ASSERT_TRUE(frame.MainView().Page());
    auto* sources = dynamic_cast<CMainSrc*>(frame.MainView().Page()->Window());
    ASSERT_TRUE(sources);
    EXPECT_EQ(sources->list.GetCount(), 2);
    EXPECT_TRUE(sources->list.IsWindowVisible());
    Snapshot shot = TakeDisplaySnapshot(frame.m_hWnd);
    ASSERT_GT(shot.width, 0);
    // The rows' texts on the list's face, and the shown source's property rows.
    EXPECT_GT(ColoursUnder(shot, frame.m_hWnd, sources->list.m_hWnd), 2u);
    EXPECT_GT(ColoursUnder(shot, frame.m_hWnd, sources->properties.m_hWnd), 2u);
    shot.SavePng(std::string(E2E_BUILD_DIR) + "/main_pages_sources.png");

    // The target page takes the view's place.
    if (e2e::HaveMp3()) {
      frame.SwitchPage(tv3app::ID_PAGE_TARGETS);
      Settle();
      auto* targets = dynamic_cast<CMainDst*>(frame.MainView().Page()->Window());
      ASSERT_TRUE(targets);
      int mp3 = -1;
      for (int i = 0; i < job->GetTemplateCount() && mp3 < 0; ++i) {
        VNTPresetInfo t{};
        if (job->GetTemplate(i, &t) == 0 && std::strstr(t.name, "MP3")) mp3 = i;
      }
      ASSERT_GE(mp3, 0);
      ASSERT_EQ(targets->AddFromTemplate(mp3), 0);
      Settle();
      EXPECT_EQ(targets->list.GetCount(), 1);
      Snapshot t = TakeDisplaySnapshot(frame.m_hWnd);
      EXPECT_GT(ColoursUnder(t, frame.m_hWnd, targets->list.m_hWnd), 2u);
      t.SavePng(std::string(E2E_BUILD_DIR) + "/main_pages_targets.png");
    }
    frame.DestroyWindow();
  }
  tv3app::SetPageMaker(nullptr);
  UseHeadless();
  CloseX11();
}

// A filter page as the filter pages' maker would give it: a settings page with the tab bar.
class StandInFilterPage : public CBaseDialog {
 public:
  explicit StandInFilterPage(mfc::CWnd* parent) : CBaseDialog(0, parent) {
    template_.style = WS_CHILD | DS_CONTROL;
    template_.cx = 200;
    template_.cy = 100;
    template_.items = {
        {WC_STATIC, "Setup\nVideo filters\nAudio filters", int(kTabId), SS_LEFT, 0, 0, 0, 200, 12},
        {WC_BUTTON, "x", IDCANCEL, BS_PUSHBUTTON, 0, 186, 14, 12, 12},
    };
  }
  BOOL Make(mfc::CWnd* parent) { return CreateIndirect(&template_, parent); }

 private:
  DialogTemplate template_;
};

// Makes stand-in filter pages and notes what was asked.
struct FilterPages {
  std::vector<FilterPageRequest> asked;
  FilterPages() {
    SetFilterPageMaker([this](const FilterPageRequest& r) -> std::unique_ptr<CBaseDialog> {
      asked.push_back(r);
      auto page = std::make_unique<StandInFilterPage>(r.page);
      if (!page->Make(r.page)) return nullptr;
      return page;
    });
  }
  ~FilterPages() { SetFilterPageMaker(nullptr); }
};

// The tab bar of an open settings page, chosen as a user clicks it.
void ChooseTab(CBaseDialog* page, int tab) {
  page->tabs.SelectTab(tab, TRUE);
  PumpMessages();
}

TEST_F(MainPagesE2E, SourceSettingsPagesOpenAtTheirTabAndFollowTheTabBar) {
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  tv3app::CVantiroDoc doc(job.operator->());
  Host host;
  auto page = std::make_unique<CMainSrc>(Context(&doc, job.operator->()), &host);
  auto view = std::make_unique<ForwardView>(&doc, page.get());
  ASSERT_TRUE(page->CreatePage(&host));
  page->OnResize(800, 560);
  CFileListBox::Dropped d;
  d.paths = Copies({"one.ts", "two.ts"});
  ASSERT_TRUE(page->AddDroppedFiles(d).empty());
  page->list.SetCurSel(1);
  page->OnSelChange();
  const size_t basic_rows = page->properties.Rows().size();

  // Advanced: the setup page covers the list side.
  page->SendMessage(WM_COMMAND, CMainSrc::IDC_ADVANCED);
  auto* setup = dynamic_cast<CSetupSrc*>(page->SettingsPage());
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->Item(), page->list.Item(1));
  EXPECT_FALSE(page->ListSideShown());
  EXPECT_FALSE(page->list.IsWindowVisible());
  // The setup tab shows the source's timeline.
  EXPECT_GT(setup->timeline.stepCount, 0);
  (void)basic_rows;
  EXPECT_TRUE(page->properties.Rows().empty());
  EXPECT_TRUE(SourceSettingsRecord().open);
  EXPECT_EQ(SourceSettingsRecord().tab, 0);

  // Without filter pages the setup page stands in for a filter tab.
  ChooseTab(setup, 1);
  ASSERT_TRUE(dynamic_cast<CSetupSrc*>(page->SettingsPage()));
  EXPECT_EQ(page->OpenTab(), 0);
  {
    FilterPages filters;
    for (int tab : {1, 2}) {
      ChooseTab(page->SettingsPage(), tab);
      ASSERT_TRUE(dynamic_cast<StandInFilterPage*>(page->SettingsPage())) << tab;
      EXPECT_EQ(page->OpenTab(), tab);
      ASSERT_FALSE(filters.asked.empty());
      EXPECT_EQ(filters.asked.back().tab, tab);
      EXPECT_EQ(filters.asked.back().source, page->list.Item(1));
      EXPECT_EQ(SourceSettingsRecord().tab, tab);
    }
    // The page made again opens the settings page that was open, at its tab.
    view.reset();
    page->DestroyWindow();
    page.reset();
    std::unique_ptr<tv3app::ViewPage> again =
        MakeMainPage(tv3app::HINT_SHOW_SOURCES, &host, &doc, nullptr);
    ASSERT_TRUE(again);
    auto* remade = dynamic_cast<CMainSrc*>(again->Window());
    ASSERT_TRUE(remade);
    EXPECT_FALSE(remade->ListSideShown());
    EXPECT_EQ(remade->OpenTab(), 2);
    ASSERT_TRUE(dynamic_cast<StandInFilterPage*>(remade->SettingsPage()));
    // Closing it gives the list side back, with the source's properties.
    ForwardView remade_view(&doc, remade);
    remade->SettingsPage()->SendMessage(WM_COMMAND, IDCANCEL);
    PumpMessages();
    EXPECT_TRUE(remade->ListSideShown());
    EXPECT_TRUE(remade->list.IsWindowVisible());
    EXPECT_FALSE(remade->properties.Rows().empty());
    EXPECT_FALSE(SourceSettingsRecord().open);
    EXPECT_EQ(SourceSettingsRecord().tab, -1);
    // The document's request to close the dialogs closes an open one.
    remade->SendMessage(WM_COMMAND, CMainSrc::IDC_ADVANCED);
    ASSERT_TRUE(remade->SettingsPage());
    doc.UpdateAllViews(nullptr, tv3app::HINT_CLOSE_SETUP, nullptr);
    PumpMessages();
    EXPECT_TRUE(remade->ListSideShown());
    // The document read again from the engine: the page over an item that goes closes first.
    remade->SendMessage(WM_COMMAND, CMainSrc::IDC_ADVANCED);
    ASSERT_TRUE(remade->SettingsPage());
    ASSERT_TRUE(doc.RebuildFromEngine());
    PumpMessages();
    EXPECT_TRUE(remade->ListSideShown());
    EXPECT_EQ(remade->list.GetCount(), 2);
  }
}

// A target's setting read back from the engine. The engine makes the properties anew for
// this: a list that shows them lets go of its rows first.
int64_t TargetValue(CVNTDstModule* target, const std::string& key, CScrCtrlList* shown) {
  if (shown) shown->Clear();
  CVNTPropertyList* list = nullptr;
  if (target->GetUpdatedPropertyList(&list) != 0 || !list) return -1;
  int64_t value = -1;
  for (int i = 0; i < list->count; ++i) {
    CVNTProperty* p = list->items[i];
    if (!p || key != p->GetKey()) continue;
    uint32_t d = 0;
    int32_t l = 0;
    if (p->GetValueType() == 3 && p->GetDword(&d) == 0) value = d;
    if (p->GetValueType() == 4 && p->GetLong(&l) == 0) value = l;
  }
  target->ReleasePropertyList(list);
  return value;
}

// A setting as the page's property list has it from the engine.
int64_t RowValue(const CScrCtrlList& list, const std::string& key) {
  for (const auto& row : list.Rows()) {
    CVNTProperty* p = row->property;
    if (!p || key != p->GetKey()) continue;
    uint32_t d = 0;
    int32_t l = 0;
    if (p->GetValueType() == 3 && p->GetDword(&d) == 0) return d;
    if (p->GetValueType() == 4 && p->GetLong(&l) == 0) return l;
  }
  return -1;
}

TEST_F(MainPagesE2E, TargetIsMatchedToTheChosenSource) {
  if (!e2e::HaveAvi()) GTEST_SKIP() << "the AVI target is not built";
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  tv3app::CVantiroDoc doc(job.operator->());
  // Two sources of different picture sizes.
  const std::string small =
      tv3test::EnsureMedia("pages_match_720x480.ts",
                           {"-f", "lavfi", "-i", "testsrc2=size=720x480:rate=30000/1001:duration=1",
                            "-f", "lavfi", "-i", "sine=f=1000:r=44100:d=1", "-c:v", "mpeg2video",
                            "-g", "15", "-c:a", "mp2", "-ar", "44100", "-f", "mpegts"});
  for (const std::string& f : {e2e::Ts302m(1), small}) {
    CVNTSrcModule* source = nullptr;
    ASSERT_EQ(job->AddSourceFile(f.c_str(), &source, nullptr, 0), 0);
    ASSERT_TRUE(doc.AddSourceItem(source));
  }
  CVNTDstModule* avi = nullptr;
  ASSERT_EQ(job.AddTarget("AVI", &avi), 0);
  ASSERT_TRUE(avi);
  VNTPresetInfo d{};
  ASSERT_EQ(avi->GetDescription(&d), 0);
  ASSERT_TRUE(doc.AddTargetItem(avi, d.name, d.description));
  Host host;
  CMainDst page(Context(&doc, job.operator->()), &host);
  ForwardView view(&doc, &page);
  ASSERT_TRUE(page.CreatePage(&host));
  ASSERT_EQ(page.list.GetCount(), 1);
  struct Case {
    const char* what;
    UINT answer;  // the menu's choice; 0 dismisses it
    int64_t width;
  };
  const Case cases[] = {{"the second source", list_page::kFirstRowCommand + 1, 720},
                        {"the first source", list_page::kFirstRowCommand, 1920},
                        {"dismissed: the last source", 0, 720}};
  // On the target page and on its settings page: the rows are the engine's new ones.
  for (bool settings : {false, true}) {
    if (settings) page.SendMessage(WM_COMMAND, CMainDst::IDC_ADVANCED);
    mfc::CWnd* where = settings ? static_cast<mfc::CWnd*>(page.Settings()) : &page;
    ASSERT_TRUE(where);
    for (const Case& c : cases) {
      int offered = 0;
      SetPopupMenuAnswer([&](HMENU menu) {
        offered = GetMenuItemCount(menu);
        return c.answer;
      });
      where->SendMessage(WM_COMMAND, list_page::kMatchSource);
      SetPopupMenuAnswer(nullptr);
      EXPECT_EQ(offered, 2) << c.what;
      CScrCtrlList& rows =
          settings ? static_cast<CScrCtrlList&>(page.Settings()->properties) : page.properties;
      // The page shows the engine's new rows.
      EXPECT_FALSE(rows.Rows().empty()) << c.what;
      EXPECT_EQ(TargetValue(avi, "VNT_V_SizeX", &rows), c.width)
          << c.what << " settings " << settings;
    }
  }
  page.DestroyWindow();
}

TEST_F(MainPagesE2E, PresetSavedFromTheSettingsPageIsAppliedBack) {
  if (!e2e::HaveMp3()) GTEST_SKIP() << "the MP3 target is not built";
  e2e::EngineJob job;
  ASSERT_TRUE(job.ok()) << job.why();
  tv3app::CVantiroDoc doc(job.operator->());
  CVNTDstModule* mp3 = nullptr;
  ASSERT_EQ(job.AddTarget("MP3", &mp3), 0);
  ASSERT_TRUE(mp3);
  VNTPresetInfo d{};
  ASSERT_EQ(mp3->GetDescription(&d), 0);
  ASSERT_TRUE(doc.AddTargetItem(mp3, d.name, d.description));
  ASSERT_EQ(job.SetTargetValue(mp3, "bitrate", 192000), 0);
  PageOnHost<CMainDst> on(Context(&doc, job.operator->()), &doc);
  ASSERT_TRUE(on.shown);
  CMainDst& page = on.page;
  page.SendMessage(WM_COMMAND, CMainDst::IDC_ADVANCED);
  CSetupDest* setup = page.Settings();
  ASSERT_TRUE(setup);

  // The dialog's part: save under the proposed name, or choose the preset by that name.
  std::vector<TargetPresetRequest> asked;
  std::string saved_name;
  bool give_garbage = false;
  Services().target_preset_dialog = [&](TargetPresetRequest& r) {
    asked.push_back(r);
    if (!r.apply) {
      saved_name = r.proposed_name;
      return r.jm->SaveTargetPreset(r.target, "Tests", saved_name.c_str(), "", TRUE) == 0;
    }
    if (give_garbage) {
      std::snprintf(r.chosen.name, sizeof r.chosen.name, "%s", "no such preset");
      r.chosen.kind = VNT_PRESET_KIND_TARGET;
      return true;
    }
    VNTPresetInfo info{};
    r.target->GetDescription(&info);
    const TPIGuid cls = info.target_class;
    for (int i = 0; i < r.jm->GetTargetPresetCount(&cls); ++i)
      if (r.jm->GetTargetPreset(&cls, i, &r.chosen) == 0 && saved_name == r.chosen.name)
        return true;
    return false;
  };
  setup->SendMessage(WM_COMMAND, CSetupDest::IDC_SAVE_PRESET);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].apply);
  EXPECT_EQ(asked[0].proposed_name, std::string(d.name) + " New preset");
  EXPECT_NE(asked[0].based_on.find(d.description), std::string::npos) << asked[0].based_on;

  // The engine makes the rows anew when a value is set from outside: the list lets go first.
  setup->properties.Clear();
  ASSERT_EQ(job.SetTargetValue(mp3, "bitrate", 128000), 0);
  EXPECT_EQ(setup->ApplyPreset(), 0);
  EXPECT_EQ(RowValue(setup->properties, "bitrate"), 192000);
  EXPECT_FALSE(page.ListSideShown());

  // A preset the engine refuses closes the page: its rows no longer say what the target has.
  give_garbage = true;
  EXPECT_NE(setup->ApplyPreset(), 0);
  PumpMessages();
  EXPECT_TRUE(page.ListSideShown());
  Services().target_preset_dialog = nullptr;

  // An audio-only target: its setup page offers the audio filters only, and the tab leads
  // there; the video filter tab asked for by the program opens the audio filters too.
  page.SetOption1(0);
  page.SendMessage(WM_COMMAND, CMainDst::IDC_ADVANCED);
  ASSERT_TRUE(page.Settings());
  ASSERT_EQ(page.Settings()->tabs.ItemCount(), 2);
  EXPECT_EQ(page.Settings()->tabs.GetItemText(1)->text, "Audio filters");
  FilterPages filters;
  ChooseTab(page.Settings(), 1);
  EXPECT_EQ(page.OpenTab(), 2);
  ASSERT_EQ(filters.asked.size(), 1u);
  EXPECT_EQ(filters.asked.back().tab, 2);
  page.SetOption1(1);
  page.SendMessage(WM_COMMAND, CMainDst::IDC_ADVANCED);
  EXPECT_EQ(page.OpenTab(), 2);
  ASSERT_EQ(filters.asked.size(), 2u);
  EXPECT_EQ(filters.asked.back().target, &doc.Targets().front());
  EXPECT_TRUE(TargetSettingsRecord().open);
  page.SettingsPage()->SendMessage(WM_COMMAND, IDCANCEL);
  PumpMessages();
  EXPECT_TRUE(page.ListSideShown());
  EXPECT_FALSE(TargetSettingsRecord().open);

  // Save configuration: the job's one target as a template under the proposed name; the list
  // side's rows are the engine's new ones after it.
  std::vector<TargetPresetRequest> templates;
  Services().template_save_dialog = [&](TargetPresetRequest& r) {
    templates.push_back(r);
    return r.jm->SaveTemplate("Tests", r.proposed_name.c_str(), "", TRUE, 0) == 0;
  };
  const int before = job->GetTemplateCount();
  ASSERT_TRUE(page.GetDlgItem(CMainDst::IDC_SAVE_TEMPLATE)->IsWindowEnabled());
  page.SendMessage(WM_COMMAND, CMainDst::IDC_SAVE_TEMPLATE);
  ASSERT_EQ(templates.size(), 1u);
  EXPECT_EQ(templates[0].proposed_name, std::string(d.name) + " New preset");
  EXPECT_EQ(job->GetTemplateCount(), before + 1);
  EXPECT_FALSE(page.properties.Rows().empty());
  EXPECT_EQ(RowValue(page.properties, "bitrate"), 192000);
  page.DestroyWindow();
}

TEST_F(MainPagesE2E, ConversionStartedFromThePagesFinishesAndTheListShowsIt) {
  if (!e2e::HaveMp3()) GTEST_SKIP() << "the MP3 target is not built";
  tv3app::SetPageMaker(MakeMainPage);
  const std::string folder = dir_.File("converted");
  fs::create_directories(folder);
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    // The program's road: the engine posts its notifications to the frame.
    job->SetMessageHandler(nullptr);
    tv3app::AppSetup setup = tv3app::DefaultSetup();
    setup.ask_save_on_exit = 0;
    tv3app::CVantiroDoc doc(job.operator->());
    tv3app::CMainFrame frame(&doc, &setup, 0);
    ASSERT_TRUE(frame.CreateFrame());
    tv3app::JobManagerConversion engine(job.operator->());
    tv3app::ConversionEvents events;
    events.converting_changed = [&frame](bool converting) { frame.SetConverting(converting); };
    // The power-off box is ticked: the stand-in for powering off counts a normal end.
    int power_offs = 0;
    events.power_off = [&power_offs] { ++power_offs; };
    tv3app::ConversionControl conversion(engine, tv3app::Messages(), events);
    frame.SetConversion(&conversion);
    frame.SetNotifyHandler(RegisterWindowMessage(tv3app::kNotifyMessageName),
                           [&conversion](uint32_t code, LPARAM lp) {
                             conversion.OnNotify(code, lp, tv3app::CConvertEstimator::NowTick());
                           });
    ASSERT_EQ(job->SetNotifyWindow(frame.m_hWnd, tv3app::kNotifyMessageName), 0);
    conversion.Initialise();

    // A source dropped on the source page, an MP3 target from the target page.
    auto* sources = dynamic_cast<CMainSrc*>(frame.MainView().Page()->Window());
    ASSERT_TRUE(sources);
    CFileListBox::Dropped dropped;
    dropped.paths = Copies({"talk.ts"});
    ASSERT_TRUE(sources->AddDroppedFiles(dropped).empty());
    frame.SwitchPage(tv3app::ID_PAGE_TARGETS);
    auto* targets = dynamic_cast<CMainDst*>(frame.MainView().Page()->Window());
    ASSERT_TRUE(targets);
    int mp3 = -1;
    for (int i = 0; i < job->GetTemplateCount() && mp3 < 0; ++i) {
      VNTPresetInfo t{};
      if (job->GetTemplate(i, &t) == 0 && std::strstr(t.name, "MP3")) mp3 = i;
    }
    ASSERT_GE(mp3, 0);
    ASSERT_EQ(targets->AddFromTemplate(mp3), 0);
    ASSERT_EQ(job->GetTargetCount(), 1);
    ASSERT_EQ(job.SetTargetString(job->GetTarget(0), "VNT_P_Path", folder), 0);

    frame.SwitchPage(tv3app::ID_PAGE_CONVERT);
    auto* convert = dynamic_cast<CMainConvert*>(frame.MainView().Page()->Window());
    ASSERT_TRUE(convert);
    EXPECT_TRUE(convert->GetDlgItem(CMainConvert::IDC_CONVERT)->IsWindowEnabled());
    EXPECT_FALSE(convert->GetDlgItem(CMainConvert::IDC_STOP)->IsWindowEnabled());
    convert->CheckDlgButton(CMainConvert::IDC_POWER_OFF, BST_CHECKED);
    convert->SendMessage(WM_COMMAND, CMainConvert::IDC_POWER_OFF);
    convert->SendMessage(WM_COMMAND, CMainConvert::IDC_CONVERT);
    ASSERT_TRUE(conversion.Converting());
    EXPECT_FALSE(convert->GetDlgItem(CMainConvert::IDC_CONVERT)->IsWindowEnabled());
    EXPECT_TRUE(convert->GetDlgItem(CMainConvert::IDC_STOP)->IsWindowEnabled());
    // Generous: the sanitizer build on a small machine is slow.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (conversion.Converting() && std::chrono::steady_clock::now() < deadline) {
      PumpMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    PumpMessages();
    ASSERT_FALSE(conversion.Converting());
    EXPECT_TRUE(conversion.FinishedNormally());
    EXPECT_TRUE(convert->GetDlgItem(CMainConvert::IDC_CONVERT)->IsWindowEnabled());
    EXPECT_FALSE(convert->GetDlgItem(CMainConvert::IDC_STOP)->IsWindowEnabled());

    // The list shows the written file, finished.
    const std::vector<std::string> written = e2e::FindFiles(folder, ".mp3");
    ASSERT_EQ(written.size(), 1u);
    ASSERT_EQ(convert->outputs.GetCount(), 1);
    auto* row = reinterpret_cast<CProgListItem*>(convert->outputs.GetItemData(0));
    ASSERT_TRUE(row);
    EXPECT_EQ(fs::path(row->title).filename(), fs::path(written[0]).filename());
    EXPECT_EQ(convert->outputs.FindItem(row->title.c_str()), row);
    EXPECT_EQ(row->done, 1);
    EXPECT_EQ(convert->outputs.GetText(0).find("Converting"), std::string::npos)
        << convert->outputs.GetText(0);
    EXPECT_EQ(e2e::DecodeErrors(written[0]), "");
    EXPECT_EQ(power_offs, 1);

    // Play and Open folder hand the written file and its folder to the system's opener.
    std::vector<std::vector<std::string>> started;
    Services().start_program = [&started](const std::vector<std::string>& argv) {
      started.push_back(argv);
      return true;
    };
    ASSERT_TRUE(convert->GetDlgItem(CMainConvert::IDC_PLAY)->IsWindowEnabled());
    convert->SendMessage(WM_COMMAND, CMainConvert::IDC_PLAY);
    convert->SendMessage(WM_COMMAND, CMainConvert::IDC_OPEN_FOLDER);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(fs::canonical(started[0].back()), fs::canonical(written[0]));
    EXPECT_EQ(fs::canonical(started[1].back()), fs::canonical(fs::path(written[0]).parent_path()));
    job->SetNotifyWindow(nullptr, nullptr);
    frame.SetNotifyHandler(0, nullptr);
    frame.SetConversion(nullptr);
    frame.DestroyWindow();
  }
  tv3app::SetPageMaker(nullptr);
}

}  // namespace
