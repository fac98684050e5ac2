// The main window's property list over a real target of the engine: every row the target
// offers gets its control, and a setting chosen in its row's control reaches the file the
// program writes.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e_support.h"
#include "tv3pages/ctrl_list.h"
#include "tv3pages/page_services.h"
#include "win/backend.h"

namespace fs = std::filesystem;
using namespace win;
using namespace tv3pages;

namespace {

// A page window for the list.
class Page : public mfc::CWnd {
 public:
  // The window is a plain top-level popup with no parent, 500 by 400, the same size the lists get
  // as its children.
  Page() { CreateEx(0, "Static", "page", WS_POPUP | WS_VISIBLE, RECT{0, 0, 500, 400}, nullptr, 0); }
  ~Page() override { DestroyWindow(); }
};

// Each test gets the real engine's property compiler behind the page services. Those services are
// shared state outside the fixture, so SetUp fills them in and TearDown has to put them back.
class PropertyListE2E : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    e2e::ProgramTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the rest
    // would run for a test already skipped.
    if (IsSkipped()) return;
    if (!e2e::HaveMp3()) GTEST_SKIP() << "the MP3 target is not built";
    std::string why;
    engine_ = platform::LoadedModule::Load(E2E_ENGINE, &why);
    ASSERT_TRUE(engine_) << why;
    auto compile = engine_->Function<VNTCompileConfigListFn>("CompileConfigList");
    ASSERT_TRUE(compile);
    UseHeadless();
    // The lambda keeps a bare function pointer into the loaded module, so it may be called only
    // while engine_ holds that module.
    Services().compile_config_list = [compile](CVNTPropertyList* l, int mode) {
      return compile(l, mode);
    };
    Services().report_status = [](int s) { return s; };
  }
  void TearDown() override {
    // Runs while engine_ is still loaded: the member is destroyed after TearDown, so no service is
    // left pointing into an unloaded module.
    ResetServices();
    e2e::ProgramTest::TearDown();
  }
  std::unique_ptr<platform::LoadedModule> engine_;
};

// Asks ffprobe for the first audio stream's rate in bit/s. The result is -1 when ffprobe fails and
// 0 when its output does not start with a number, so neither can match an expected rate.
int64_t BitRate(const std::string& mp3) {
  std::string out;
  if (tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                    "stream=bit_rate", "-of", "default=nw=1:nk=1", mp3},
                   &out) != 0)
    return -1;
  return std::atoll(out.c_str());
}

TEST_F(PropertyListE2E, BitRateChosenInItsRowReachesTheWrittenFile) {
  const std::string project = dir_.File("chosen.TVP");
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    CVNTDstModule* target = nullptr;
    ASSERT_EQ(job.AddTarget("MP3", &target), 0);
    // Declared before the list, so the list is destroyed first and its parent window outlives it.
    Page page;
    CDstCtrlList list;
    ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 500, 400}, &page));
    ASSERT_TRUE(list.Load(target, FALSE, 3, nullptr));
    ASSERT_FALSE(list.Rows().empty());
    // Borrowed from the list's rows; not to be used after list.Clear().
    CCtrlListItem* rate = nullptr;
    for (auto& row : list.Rows()) {
      const int type = row->ControlType();
      // Every row of the real target that edits a value has its control.
      if (type != 5 && type != 6 && type != 7 && type != 12) {
        // EXPECT rather than ASSERT, so one run names every row that lacks its control.
        EXPECT_TRUE(row->control) << row->property->GetName();
      }
      if (std::string(row->property->GetKey()) == "bitrate") rate = row.get();
    }
    ASSERT_TRUE(rate);
    ASSERT_TRUE(rate->control);
    // Choose 256 kbit/s the way a user does: in the row's list, then the list's notification.
    const int type = rate->ControlType();
    // Type 8 answers list box messages and type 10 combo box messages; the two sets have different
    // numbers, so each message below is picked by type.
    ASSERT_TRUE(type == 8 || type == 10) << type;
    const UINT count_msg = type == 8 ? LB_GETCOUNT : CB_GETCOUNT;
    const UINT data_msg = type == 8 ? LB_GETITEMDATA : CB_GETITEMDATA;
    // The entry is found by its item data, the rate in bit/s, so neither its text nor its position
    // matters. -1 means no entry holds 256000.
    int chosen = -1;
    for (int i = 0; i < int(rate->control->SendMessage(count_msg)); ++i)
      if (int(rate->control->SendMessage(data_msg, WPARAM(i))) == 256000) chosen = i;
    ASSERT_GE(chosen, 0);
    rate->control->SendMessage(type == 8 ? LB_SETCURSEL : CB_SETCURSEL, WPARAM(chosen));
    // Setting the selection by message sends no notification to the parent, so the test sends it:
    // row id in the low word, notification code in the high word, control handle in lParam.
    list.SendMessage(WM_COMMAND, MAKEWPARAM(rate->id, type == 8 ? LBN_SELCHANGE : CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(rate->control->m_hWnd));
    PumpMessages();
    // Checked before saving, so a failure here points at the list and a failure only in the
    // written file points at saving or converting.
    EXPECT_EQ(CCtrlListItem::ReadValue(rate->property), 256000);
    list.Clear();
    ASSERT_EQ(job->SaveProject(project.c_str()), 0);
  }
  const std::string folder = dir_.File("out");
  fs::create_directories(folder);
  std::string log;
  // The run gets the settings only through the saved project, so the rate measured below must have
  // passed through that file.
  ASSERT_EQ(e2e::RunProgram(project, e2e::Ts302m(2), folder, dir_.File("run.log"), log), 0) << log;
  const std::vector<std::string> mp3 = e2e::FindFiles(folder, ".mp3");
  ASSERT_EQ(mp3.size(), 1u) << log;
  EXPECT_EQ(BitRate(mp3[0]), 256000);
  EXPECT_EQ(e2e::DecodeErrors(mp3[0]), "");
}

// Two lists on one target, as its page and its settings dialog show it: loading the second
// reads the settings again, and the rows of the first still edit the target.
TEST_F(PropertyListE2E, RowsOfAListStayOnTheTargetWhileAnotherListIsBuilt) {
  const std::string project = dir_.File("two.TVP");
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    CVNTDstModule* target = nullptr;
    ASSERT_EQ(job.AddTarget("MP3", &target), 0);
    Page page;
    CDstCtrlList first, second;
    ASSERT_TRUE(first.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 500, 400}, &page));
    ASSERT_TRUE(second.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 500, 400}, &page));
    ASSERT_TRUE(first.Load(target, FALSE, 3, nullptr));
    ASSERT_TRUE(second.Load(target, FALSE, 3, nullptr));
    // Must be fatal: the loop below indexes both lists by the first one's size.
    ASSERT_EQ(first.Rows().size(), second.Rows().size());
    // Compares addresses, not values: both lists must hold the same property objects, or an edit
    // in the first would miss what the second reads.
    for (size_t i = 0; i < first.Rows().size(); ++i)
      EXPECT_EQ(first.Rows()[i]->property, second.Rows()[i]->property)
          << first.Rows()[i]->property->GetKey();
    CCtrlListItem* rate = nullptr;
    for (auto& row : first.Rows())
      if (std::string(row->property->GetKey()) == "bitrate") rate = row.get();
    ASSERT_TRUE(rate && rate->control);
    const int type = rate->ControlType();
    ASSERT_TRUE(type == 8 || type == 10) << type;
    int chosen = -1;
    for (int i = 0; i < int(rate->control->SendMessage(type == 8 ? LB_GETCOUNT : CB_GETCOUNT)); ++i)
      if (int(rate->control->SendMessage(type == 8 ? LB_GETITEMDATA : CB_GETITEMDATA, WPARAM(i))) ==
          128000)
        chosen = i;
    ASSERT_GE(chosen, 0);
    rate->control->SendMessage(type == 8 ? LB_SETCURSEL : CB_SETCURSEL, WPARAM(chosen));
    // Sent to the first list, whose row owns this id and control, although the second was loaded
    // later.
    first.SendMessage(WM_COMMAND, MAKEWPARAM(rate->id, type == 8 ? LBN_SELCHANGE : CBN_SELCHANGE),
                      reinterpret_cast<LPARAM>(rate->control->m_hWnd));
    PumpMessages();
    // The second list shows what the first one wrote once it reads its rows again.
    ASSERT_TRUE(second.RefreshAll());
    for (auto& row : second.Rows())
      if (std::string(row->property->GetKey()) == "bitrate") {
        EXPECT_EQ(CCtrlListItem::ReadValue(row->property), 128000);
      }
    second.Clear();
    first.Clear();
    ASSERT_EQ(job->SaveProject(project.c_str()), 0);
  }
  const std::string folder = dir_.File("out");
  fs::create_directories(folder);
  std::string log;
  ASSERT_EQ(e2e::RunProgram(project, e2e::Ts302m(2), folder, dir_.File("run.log"), log), 0) << log;
  const std::vector<std::string> mp3 = e2e::FindFiles(folder, ".mp3");
  ASSERT_EQ(mp3.size(), 1u) << log;
  EXPECT_EQ(BitRate(mp3[0]), 128000);
}

}  // namespace
