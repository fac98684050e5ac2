// Every text a user reads from a module's settings lists, in both languages: each shown row of
// every plug-in has its category, its label, its help and a text for each of its choices, and
// the second language its own label, category and help. A
// string id that names no string in the module's tables gives an empty text, which is caught
// here for the rows a person never happens to open as well (rows hidden until another choice
// shows them).
#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dsqmp3enc/fhmp3_prop.h"
#include "dvd_media.h"
#include "e2e_support.h"
#include "qvtransvue/pixel_aspect_option.h"
#include "tpihost/host.h"
#include "tv3app/strings.h"
#include "tv3farm/droplet_builder.h"
#include "tv3farm/droplet_dialog.h"
#include "tv3farm/queue.h"
#include "tv3farm/queue_dialogs.h"
#include "tv3pages/filter_pages.h"
#include "tv3pages/main_pages.h"
#include "tv3pages/option_dialogs.h"
#include "tv3pages/popup_help.h"
#include "tv3pages/preview_dialogs.h"
#include "tv3pages/setup_multi.h"
#include "tv3pages/setup_src.h"
#include "tv3pages/wizard.h"
#include "tv3presets/preset_dialog.h"
#include "tv3test/support.h"
#include "vntiqt3/movie_properties.h"
#include "win/controls.h"
#include "win/dialogs.h"
#include "win/resources.h"

namespace {

namespace fs = std::filesystem;

// A source module's config list is made when it opens a file: one of its own kind.
std::string SmallMovie() {
  return tv3test::EnsureMedia(
      "e2e_strings_dv.mov",
      {"-f",       "lavfi",   "-i",   "testsrc2=size=720x480:rate=30000/1001:duration=1",
       "-f",       "lavfi",   "-i",   "sine=frequency=1000:sample_rate=48000:duration=1",
       "-threads", "1",       "-c:v", "dvvideo",
       "-pix_fmt", "yuv411p", "-c:a", "pcm_s16le",
       "-ac",      "2",       "-f",   "mov"});
}

// How each module gets its list: targets need only an instance; sources a file to open.
const std::map<std::string, std::function<std::string()>>& Sources() {
  static const std::map<std::string, std::function<std::string()>> m = {
      {"VNTSRCSMPTE302M", [] { return e2e::Ts302m(); }},
      {"VNTSH264", [] { return e2e::H264Ts("strings", "aac", 1); }},
      {"VNTSVOB", [] { return vobtest::VideoTs() + "VIDEO_TS.IFO"; }},
      {"VNTIQT3", [] { return SmallMovie(); }},
  };
  return m;
}

// Whether a text holds words of a Latin script, which the second language writes its own way.
bool Latin(const std::string& text) {
  for (size_t i = 0; i + 1 < text.size(); ++i)
    if (std::isalpha(static_cast<unsigned char>(text[i])) &&
        std::isalpha(static_cast<unsigned char>(text[i + 1])))
      return true;
  return false;
}

// What is wrong with one row's texts; empty when nothing is.
std::string RowFaults(const TPIConfigItem& item) {
  if (item.control_type == TPI_CTRL_HIDDEN) return "";
  std::string out;
  auto empty = [](const char* s) { return !s || !*s; };
  if (empty(item.category)) out += " no category;";
  if (empty(item.label)) out += " no label;";
  if (empty(item.help)) out += " no help;";
  // A dialog trigger shows its text on the row's button.
  if (item.control_type == TPI_CTRL_DIALOG_TRIGGER &&
      (!item.dialog_target || !*static_cast<const char*>(item.dialog_target)))
    out += " its button has no text;";
  if (item.control_type == TPI_CTRL_LIST_BOX && item.list_texts) {
    const std::string texts = item.list_texts;
    size_t start = 0;
    for (int i = 0; start <= texts.size(); ++i) {
      size_t end = texts.find('\n', start);
      if (end == std::string::npos) end = texts.size();
      if (end == start && !texts.empty()) out += " choice " + std::to_string(i) + " has no text;";
      start = end + 1;
    }
  }
  return out.empty() ? "" : std::string(item.key) + ":" + out;
}

class StringsWalk : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("TRANSVUE_LANGUAGE"); }
};

TEST_F(StringsWalk, EveryRowOfEveryPlugInsSettingsHasItsTexts) {
  std::vector<fs::path> modules;
  for (const auto& e : fs::directory_iterator(E2E_PLUGIN_DIR))
    if (e.path().extension() == ".so") modules.push_back(e.path());
  ASSERT_GE(modules.size(), 7u) << E2E_PLUGIN_DIR;
  for (const fs::path& path : modules) {
    const std::string name = path.stem().string();
    SCOPED_TRACE(name);
    tpihost::Host host;
    std::string error;
    ASSERT_TRUE(host.Load(path.string(), &error)) << error;
    host.SetConfigString(TPI_CFGCHAR_PLUGINDIR, E2E_CODEC_DIR);
    ASSERT_EQ(host.Initialize(), 0);
    TPIPluginInfo info{};
    ASSERT_EQ(host.GetPluginInfo(&info), 0);
    const bool target = info.kind == TPI_KIND_DESTINATION;
    auto source = Sources().find(name);
    ASSERT_TRUE(target || source != Sources().end())
        << "a source module with no file of its kind here";
    const std::string file = target ? "" : source->second();
    // The default language's label and category of each row: the second language has its own.
    std::map<std::string, std::string> first, first_help;
    for (const char* language : {"1033", "1041"}) {
      SCOPED_TRACE(language);
      setenv("TRANSVUE_LANGUAGE", language, 1);
      int r = -1;
      const uintptr_t inst = host.CreateInstance(
          target ? TPI_CMD_CREATE_TARGET_INSTANCE : TPI_CMD_CREATE_SOURCE_INSTANCE, &r);
      ASSERT_NE(inst, 0u) << r;
      if (target) {
        const std::string folder = fs::temp_directory_path().string();
        host.Execute(inst, TPI_CMD_SET_TARGET_PATH, 0, tpihost::Host::Arg(folder.c_str()));
        char record[268] = {};
        std::strncpy(record, "clip", 259);
        ASSERT_EQ(host.Execute(inst, TPI_CMD_ADD_OUTPUT_FILE, tpihost::Host::Arg(record)), 0);
        ASSERT_EQ(host.Execute(inst, TPI_CMD_SELECT_OUTPUT, 0), 0);
      } else {
        ASSERT_EQ(host.OpenSource(inst, file), 0) << file;
      }
      TPIConfigList* list = host.ConfigList(inst);
      ASSERT_TRUE(list);
      int shown = 0;
      std::string faults;
      for (int i = 0; i < list->Count(); ++i) {
        const TPIConfigItem* item = list->Item(i);
        if (!item) continue;
        shown += item->control_type != TPI_CTRL_HIDDEN;
        if (std::string f = RowFaults(*item); !f.empty()) faults += f + "\n";
        if (item->control_type == TPI_CTRL_HIDDEN || !item->label || !item->category) continue;
        const std::string texts = std::string(item->label) + " | " + item->category;
        const std::string help = item->help ? item->help : "";
        if (std::strcmp(language, "1033") == 0) {
          first[item->key] = texts;
          first_help[item->key] = help;
        } else {
          if (first[item->key] == texts && Latin(texts))
            faults +=
                std::string(item->key) + ": \"" + texts + "\" is not in the second language\n";
          if (first_help[item->key] == help && Latin(help))
            faults += std::string(item->key) + ": its help \"" + help +
                      "\" is not in the second language\n";
        }
      }
      EXPECT_GT(shown, 0);
      EXPECT_EQ(faults, "");
      host.DestroyInstance(inst);
    }
  }
}

// The controls of a dialog template that a person would find without their text: buttons,
// check boxes, radio buttons and group boxes with an empty caption (a picture button draws its
// own), and labels with no id of their own, which nothing can fill in later. Hidden controls
// are never seen.
std::string TemplateFaults(const win::DialogTemplate& t) {
  std::string out;
  if (t.caption.empty() && !(t.style & win::DS_CONTROL)) out += " the dialog has no title;";
  for (const win::DialogItemTemplate& item : t.items) {
    if (!item.text.empty() || !item.visible) continue;
    if (strcasecmp(item.class_name.c_str(), "Button") == 0) {
      const win::DWORD type = item.style & win::BS_TYPEMASK;
      if (type == win::BS_OWNERDRAW || (item.style & win::BS_BITMAP)) continue;
      // A group box of its own id may be a bare frame or be named when the dialog starts;
      // the window checks see it as shown.
      if (type == win::BS_GROUPBOX && item.id != win::IDC_STATIC) continue;
      out += " button " + std::to_string(item.id) + " has no caption;";
    } else if (strcasecmp(item.class_name.c_str(), "Static") == 0 && item.id == win::IDC_STATIC) {
      const win::DWORD type = item.style & win::SS_TYPEMASK;
      if (type == win::SS_LEFT || type == win::SS_CENTER || type == win::SS_RIGHT ||
          type == win::SS_SIMPLE || type == win::SS_LEFTNOWORDWRAP)
        out += " a label at " + std::to_string(item.x) + "," + std::to_string(item.y) +
               " has no text;";
    }
  }
  return out;
}

TEST_F(StringsWalk, EveryDialogOfTheProgramHasItsCaptionsAndLabels) {
  const std::vector<std::pair<const char*, const win::DialogTemplate*>> dialogs = {
      {"presets", &tv3presets::CPresetDialog::Template()},
      {"queue", &tv3farm::CMainQueue::Template()},
      {"drop box", &tv3farm::CMainQueueDrop::Template()},
      {"droplet", &tv3farm::CDropletDialog::Template()},
      {"capture segment", &tv3pages::CCaptureSegmentDlg::Template()},
      {"test encode", &tv3pages::CTestEncodeDlg::Template()},
      {"error list", &tv3pages::CErrorListDlg::Template()},
      // The plug-ins' own dialogs.
      {"pixel aspect", &PixelAspectOption::DialogTemplate()},
      {"QuickTime movie properties", &vntiqt3::MoviePropertiesTemplate()},
      {"MP3 encoder settings", &dsqmp3enc::FhMP3Prop::Template()},
  };
  for (const auto& [name, t] : dialogs) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(t->items.empty());
    EXPECT_EQ(TemplateFaults(*t), "");
  }
}

// The pages of the main window and of the wizard are made from templates of their own, filled
// in when a page is made: walked here as made, with no job behind them.
TEST_F(StringsWalk, EveryPageOfTheMainWindowAndTheWizardHasItsCaptionsAndLabels) {
  const tv3pages::PageContext none;
  tv3app::AppSetup setup;
  const tv3pages::CMainSrc sources(none, nullptr);
  const tv3pages::CMainDst targets(none, nullptr);
  const tv3pages::CMainConvert conversion(none, nullptr);
  const tv3pages::CSetupSrc in_out(none, nullptr, nullptr);
  const tv3pages::CSetupDest target_setup(none, nullptr, nullptr);
  const tv3pages::CFilterVideoSrc video(nullptr, nullptr, nullptr, none);
  const tv3pages::CFilterAudioSrc audio(nullptr, nullptr, nullptr, none);
  const tv3pages::CDlgOption options(&setup, nullptr);
  const tv3pages::CWizSrc wizard_source;
  const tv3pages::CWizCate wizard_kind;
  const tv3pages::CWizDst wizard_target;
  const tv3pages::CWizProg wizard_progress;
  const std::vector<std::pair<const char*, const win::DialogTemplate*>> pages = {
      {"source page", &sources.OwnTemplate()},
      {"target page", &targets.OwnTemplate()},
      {"conversion page", &conversion.OwnTemplate()},
      {"in/out page", &in_out.OwnTemplate()},
      {"target settings page", &target_setup.OwnTemplate()},
      {"video filter page", &video.OwnTemplate()},
      {"audio filter page", &audio.OwnTemplate()},
      {"options", &options.OwnTemplate()},
      {"wizard: source", &wizard_source.OwnTemplate()},
      {"wizard: kind of target", &wizard_kind.OwnTemplate()},
      {"wizard: target", &wizard_target.OwnTemplate()},
      {"wizard: progress", &wizard_progress.OwnTemplate()},
  };
  for (const auto& [name, t] : pages) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(t->items.empty());
    EXPECT_EQ(TemplateFaults(*t), "");
  }
}

// The pop-up help a page's context menu shows: every control of a page's table has its text,
// and the second language its own.
TEST_F(StringsWalk, EveryPagesPopUpHelpHasItsTextInBothLanguages) {
  const auto module = platform::resources::ModuleOf(reinterpret_cast<const void*>(
      static_cast<unsigned (*)(std::span<const tv3pages::HelpTopic>, int)>(
          &tv3pages::HelpTopicOf)));
  for (const auto& [page, table] : {std::pair{"source page", tv3pages::SourcePageHelp()},
                                    std::pair{"conversion page", tv3pages::ConversionPageHelp()}}) {
    SCOPED_TRACE(page);
    EXPECT_FALSE(table.empty());
    for (const tv3pages::HelpTopic& t : table) {
      SCOPED_TRACE(t.control);
      setenv("TRANSVUE_LANGUAGE", "1033", 1);
      const auto first = platform::resources::LoadString(module, t.topic);
      setenv("TRANSVUE_LANGUAGE", "1041", 1);
      const auto second = platform::resources::LoadString(module, t.topic);
      ASSERT_TRUE(first && second);
      EXPECT_FALSE(first->empty());
      EXPECT_NE(*first, *second) << *second;
      EXPECT_FALSE(Latin(*second)) << *second;
    }
  }
}

// The program's own texts (page names, counts, questions, the wizard's buttons) and those of
// its render farm and droplets in the second language too; a name or a format of no words may
// stay as it is.
TEST_F(StringsWalk, EveryTextOfTheProgramHasItsSecondLanguage) {
  std::vector<std::pair<uint32_t, std::string (*)(uint32_t)>> texts;
  for (uint32_t id : tv3app::TextIds()) texts.emplace_back(id, &tv3app::LoadText);
  EXPECT_GT(texts.size(), 40u);
  // The render farm's and the droplets' texts.
  for (uint32_t id : {tv3farm::IDS_FARM_DESCRIPTION_PREFIX, tv3farm::IDS_FARM_NO_JOB_SERVER,
                      tv3farm::IDS_FARM_TARGET_RENAME, tv3farm::IDS_FARM_TARGET_OVERWRITE,
                      tv3farm::IDS_FARM_JOB_REFUSED, tv3farm::IDS_FARM_DROP_BOX_FAILED,
                      tv3farm::IDS_FARM_NO_DROP_BOX, tv3farm::IDS_FARM_NOT_EXPORTED})
    texts.emplace_back(id, &tv3farm::FarmText);
  for (uint32_t id : {tv3farm::IDS_DROPLET_NO_NAME, tv3farm::IDS_DROPLET_NOT_WRITTEN,
                      tv3farm::IDS_DROPLET_REPLACE, tv3farm::IDS_DROPLET_NO_TARGET_FOLDER,
                      tv3farm::IDS_DROPLET_ACTION_OPEN, tv3farm::IDS_DROPLET_ACTION_CONVERT,
                      tv3farm::IDS_DROPLET_ACTION_QUEUE, tv3farm::IDS_DROPLET_NO_FOLDER})
    texts.emplace_back(id, &tv3farm::DropletText);
  for (const auto& [id, text_of] : texts) {
    SCOPED_TRACE(id);
    setenv("TRANSVUE_LANGUAGE", "1033", 1);
    const std::string first = text_of(id);
    setenv("TRANSVUE_LANGUAGE", "1041", 1);
    const std::string second = text_of(id);
    EXPECT_FALSE(first.empty());
    EXPECT_FALSE(second.empty());
    if (id != tv3app::IDS_APP_TITLE && id != tv3app::IDS_FORMAT_SIZE && Latin(first)) {
      EXPECT_NE(first, second);
    }
  }
}

}  // namespace
