// The framework seen from the engine's side: the test host loads the test plug-ins and drives
// every command through TPIExecute.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "platform/registry.h"
#include "platform/text.h"
#include "test_plugin.h"
#include "tpi/config_list.h"
#include "tpi/dst_instance.h"
#include "tpi/formats.h"
#include "tpi/plugin.h"
#include "tpi/src_instance.h"
#include "tpihost/host.h"
#include "tv3test/support.h"

namespace reg = platform::registry;
using tpihost::Host;

namespace {

// The text form is 38 characters long: 32 hex digits, four hyphens and two braces. The FormatGuid
// checks rely on that length, and the registry checks append the same text to kRegKey to name the
// plug-in's own key.
constexpr char kGuidText[] = "{5A1C0DE5-1234-4321-ABCD-0123456789AB}";
// Handed to the plug-in through the host's configuration strings. The plug-in's own key sits one
// level below it, so a test that looks in the registry adds a backslash and kGuidText first.
constexpr char kRegKey[] = "Software\\Veltrane\\Transvue 3\\Plugins";

// Gives each test a freshly loaded and initialized source module with its hook trace switched on.
// Tests call Execute with an instance handle, a command and two integer arguments, then judge the
// answer code, the records filled in and the trace texts.
class PluginHost : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp, and GoogleTest then skips the test body, so no test runs
  // against a module that did not load. The trace notification and the registry key are in place
  // before the first Initialize.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.Load(TPI_TEST_SOURCE_MODULE, &error)) << error;
    host_.SetTextNotification(tpitest::kTraceNotify);
    host_.SetConfigString(TPI_CFGCHAR_PLUGINREGKEY, kRegKey);
    ASSERT_EQ(host_.Initialize(), 0);
  }
  // Creates an instance and opens a path on it. The handle is the instance's address as an
  // integer, which some tests cast back to reach its accessors. The caller must destroy it. EXPECT
  // is used because ASSERT cannot return from a function that yields a value.
  uintptr_t NewSource(const char* path = "/tmp/synthetic.mpg") {
    // Starts at a value that is not success, so a creation call that leaves the result unwritten
    // fails the check.
    int r = -1;
    uintptr_t inst = host_.CreateInstance(TPI_CMD_CREATE_SOURCE_INSTANCE, &r);
    EXPECT_EQ(r, 0);
    EXPECT_NE(inst, 0u);
    EXPECT_EQ(host_.Execute(inst, TPI_CMD_OPEN_SOURCE, Host::Arg(path), 0), 0);
    return inst;
  }
  // The hook names the plug-in announced since the last ClearRecords, oldest first. Opening a
  // source adds entries too, so tests clear the records before the command they want to observe.
  std::vector<std::string> Trace() { return host_.NotificationTexts(tpitest::kTraceNotify); }
  std::string LastTrace() {
    auto t = Trace();
    return t.empty() ? std::string() : t.back();
  }

  // Declared before host_ so that it is destroyed after it: the scoped registry is still in place
  // while the host ends its instances and lets go of the module.
  tv3test::ScopedRegistry registry_;
  Host host_;
};

TEST_F(PluginHost, LoaderRefusesMissingAndRelativeModules) {
  Host other;
  std::string error;
  EXPECT_FALSE(other.Load("/nonexistent/plugin.dll", &error));
  // The missing absolute path is checked against the whole message; the relative one below only
  // needs to contain the words for a missing file.
  EXPECT_EQ(error, "The plug-in module /nonexistent/plugin.dll was not found.");
  EXPECT_FALSE(other.Load("relative/tpitestsource.so", &error));
  EXPECT_NE(error.find("not found"), std::string::npos);
  // "x.dll" names the module "x.so" beside it.
  std::string dll = TPI_TEST_SOURCE_MODULE;
  // Drops the last three characters and appends the other extension in capitals, so ".so" becomes
  // ".DLL". The capitals show that the mapping does not depend on case.
  dll = dll.substr(0, dll.size() - 3) + ".DLL";
  EXPECT_TRUE(other.Load(dll, &error)) << error;
}

TEST_F(PluginHost, InitializeFetchesEveryServiceInOrderAndChecksTheVersion) {
  // 0x2000A is expected fourth, between 0x20002 and 0x20003, not at the end where its number would
  // put it. Comparing whole vectors also catches a service that is left out or asked for twice.
  // The requests were recorded by the Initialize in SetUp.
  const std::vector<uint32_t> order = {0x20000, 0x20001, 0x20002, 0x2000A, 0x20003, 0x20004,
                                       0x20005, 0x20006, 0x20007, 0x20008, 0x20009};
  EXPECT_EQ(host_.ServiceRequests(), order);
  // Without this the requests from SetUp would still be listed. The empty list afterwards proves
  // that a refused version is turned down before a single service is fetched.
  host_.ClearRecords();
  EXPECT_EQ(host_.Initialize(0x80000001), 2);
  EXPECT_EQ(host_.Initialize(0x00000002), 2);
  EXPECT_TRUE(host_.ServiceRequests().empty());
  // Right version but an instance argument: refused too.
  TPIHostInit init = host_.HostInit();
  EXPECT_EQ(host_.Execute(1, TPI_CMD_INITIALIZE, 0, Host::Arg(&init)), 2);
  // The counterpart of the line above: no instance this time, but a null init record, which is
  // refused with 2 as well.
  EXPECT_EQ(host_.Execute(0, TPI_CMD_INITIALIZE, 0, 0), 2);
  EXPECT_TRUE(host_.ServiceRequests().empty());
}

TEST_F(PluginHost, ModuleCommands) {
  // Filled with 7 so that written and untouched words can be told apart: the query sets word 1 to
  // -1 and word 3 to 0, and leaves words 0 and 2 as the caller had them.
  TPIQuery q{{7, 7, 7, 7}};
  EXPECT_EQ(host_.Execute(0, TPI_CMD_QUERY, 0, Host::Arg(&q)), 0);
  EXPECT_EQ(q.words[0], 7);
  EXPECT_EQ(q.words[1], -1);
  EXPECT_EQ(q.words[2], 7);
  EXPECT_EQ(q.words[3], 0);
  // Module commands take instance 0. A nonzero handle gets 2 here and for TERMINATE below.
  EXPECT_EQ(host_.Execute(5, TPI_CMD_QUERY, 0, Host::Arg(&q)), 2);
  EXPECT_EQ(host_.Execute(0, TPI_CMD_TERMINATE), 0);
  EXPECT_EQ(host_.Execute(1, TPI_CMD_TERMINATE), 2);

  TPIPluginInfo info{};
  // A marker value: the command fills the record field by field and must leave this one alone.
  info.reserved = 0xABCD;
  EXPECT_EQ(host_.GetPluginInfo(&info), 0);
  // The unary plus turns the field into a temporary value, so the macro does not bind a reference
  // to the record's member. The same idiom appears on record fields throughout these tests.
  EXPECT_EQ(+info.kind, TPI_KIND_SOURCE);
  EXPECT_EQ(info.version, 0x101u);
  EXPECT_EQ(+info.flags, 0x20680000u);
  EXPECT_EQ(info.reserved, 0xABCDu);
  char guid[64];
  ASSERT_TRUE(CTPIPlugin::FormatGuid(info.guid, guid, sizeof guid));
  EXPECT_STREQ(guid, kGuidText);
  // 38 bytes hold the text but not its terminator, so formatting is refused instead of cut. The
  // 64-byte buffer above is roomy enough.
  EXPECT_FALSE(CTPIPlugin::FormatGuid(info.guid, guid, 38));
  // Plug-in numbers count from 1, so both 0 and 2 are out of range for this module.
  for (uintptr_t bad : {uintptr_t{0}, uintptr_t{2}}) EXPECT_EQ(host_.GetPluginInfo(&info, bad), 2);
}

// Follows the names through two calls: the first creates the registry key, the second finds a key
// that was edited in between. The built-in extension list stays in front and the registry's
// ImportExtensions value is appended after a '|'.
TEST_F(PluginHost, NamesRegisterTheKeyAndAppendImportExtensions) {
  const std::string key = std::string(kRegKey) + "\\" + kGuidText;
  std::string name, ext, desc;
  ASSERT_EQ(host_.GetPluginNames(&name, &ext, &desc), 0);
  EXPECT_EQ(name, "SMPTE 302m Importer");
  EXPECT_EQ(desc, "SMPTE 302m File Importer");
  EXPECT_EQ(ext, "mpe|mpg|mpeg|tp|ts|m2t|saf");
  // The key was created with the plug-in's name as its default value.
  ASSERT_TRUE(reg::KeyExists(reg::Root::CurrentUser, key));
  EXPECT_EQ(reg::GetString(reg::Root::CurrentUser, key, "").value_or("?"), name);
  // A second call keeps an existing default value.
  ASSERT_TRUE(reg::SetString(reg::Root::CurrentUser, key, "", "renamed"));
  // The extra extension goes into the plug-in's own key and is picked up by the next names call
  // without a new Initialize.
  ASSERT_TRUE(reg::SetString(reg::Root::CurrentUser, key, "ImportExtensions", "mp4"));
  ASSERT_EQ(host_.GetPluginNames(&name, &ext, &desc), 0);
  EXPECT_EQ(reg::GetString(reg::Root::CurrentUser, key, "").value_or("?"), "renamed");
  EXPECT_EQ(ext, "mpe|mpg|mpeg|tp|ts|m2t|saf|mp4");

  struct Case {
    uint32_t size;
    const char* value;
    const char* expected;
  };
  // The built-in list has 26 characters. With "|mp4" it has 30, so 31 bytes are needed: size 31
  // returns it all, while size 30 drops the addition as a whole and returns the plain list. Size
  // 10 leaves nine characters and a terminator, which cuts the list inside "mpeg".
  const Case cases[] = {
      {31, "mp4", "mpe|mpg|mpeg|tp|ts|m2t|saf|mp4"},  // exactly fits with its terminator
      {30, "mp4", "mpe|mpg|mpeg|tp|ts|m2t|saf"},      // a value that does not fit is ignored
      {10, "mp4", "mpe|mpg|m"},                       // a short buffer gets the cut list
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_TRUE(reg::SetString(reg::Root::CurrentUser, key, "ImportExtensions", +c.value));
    // The size is the room offered for the extension list; the value was written again just
    // before, so each row stands alone.
    ASSERT_EQ(host_.GetPluginNames(&name, &ext, &desc, +c.size), 0);
    EXPECT_EQ(ext, c.expected);
  }
}

TEST_F(PluginHost, NamesWithoutTheRegistryKeyServiceLeaveTheRegistryAlone) {
  // The service must be disabled before a fresh Initialize, because that is when the plug-in asks
  // for its services. The one in SetUp had already obtained this service.
  host_.DisableService(TPI_SVC_GET_CONFIG_STRING);
  ASSERT_EQ(host_.Initialize(), 0);
  std::string name, ext, desc;
  ASSERT_EQ(host_.GetPluginNames(&name, &ext, &desc), 0);
  EXPECT_EQ(ext, "mpe|mpg|mpeg|tp|ts|m2t|saf");
  // Without the configuration string the plug-in has no parent key to work under, so asking for
  // the names creates nothing, whereas the same call in the test above creates the key.
  EXPECT_FALSE(reg::KeyExists(reg::Root::CurrentUser, std::string(kRegKey) + "\\" + kGuidText));
}

// 1041 is the Windows language identifier for Japanese. Both variables are removed before the
// second names call, so getting the default name back shows that the table is picked anew on each
// call instead of being kept from the first.
TEST_F(PluginHost, JapaneseTableIsChosenByTheLanguageSetting) {
  // The interface texts are single-byte text in the ANSI code page; Japanese needs one that
  // holds it.
  setenv("TRANSVUE_LANGUAGE", "1041", 1);
  setenv("TRANSVUE_ANSI_CODEPAGE", "SHIFT_JIS", 1);
  std::string name, ext, desc;
  ASSERT_EQ(host_.GetPluginNames(&name, &ext, &desc), 0);
  unsetenv("TRANSVUE_LANGUAGE");
  unsetenv("TRANSVUE_ANSI_CODEPAGE");
  // The name comes back in the code page chosen above, so it is converted to UTF-8 before the
  // comparison. The expected bytes are spelled as escapes, which keeps the test independent of the
  // source file's encoding.
  EXPECT_EQ(platform::text::Convert(name, "SHIFT_JIS", "UTF-8").value_or("?"),
            "SMPTE 302m \xe3\x82\xa4\xe3\x83\xb3\xe3\x83\x9d\xe3\x83\xbc\xe3\x82\xbf");
  // Back in the default table.
  ASSERT_EQ(host_.GetPluginNames(&name, &ext, &desc), 0);
  EXPECT_EQ(name, "SMPTE 302m Importer");
}

TEST_F(PluginHost, InstanceCreationAndBadInstances) {
  // An impossible address rather than null: finding null afterwards proves that the refused call
  // cleared the output. It is set again for each bad index, or the second round would pass on the
  // first one's result.
  CTPIInstance* out = reinterpret_cast<CTPIInstance*>(0x1);
  for (uintptr_t bad_index : {uintptr_t{0}, uintptr_t{2}}) {
    out = reinterpret_cast<CTPIInstance*>(0x1);
    EXPECT_EQ(host_.Execute(0, TPI_CMD_CREATE_SOURCE_INSTANCE, bad_index, Host::Arg(&out)), 2);
    EXPECT_EQ(out, nullptr);
  }
  // A valid plug-in number, but nowhere to put the new instance.
  EXPECT_EQ(host_.Execute(0, TPI_CMD_CREATE_SOURCE_INSTANCE, 1, 0), 2);
  for (uint32_t cmd : {TPI_CMD_CREATE_SOURCE_INSTANCE, TPI_CMD_CREATE_TARGET_INSTANCE,
                       TPI_CMD_CREATE_AUX_INSTANCE}) {
    ASSERT_EQ(host_.Execute(0, cmd, 1, Host::Arg(&out)), 0);
    ASSERT_NE(out, nullptr);
    // The list is borrowed from the instance: the test frees nothing and reads it before the
    // instance is destroyed.
    TPIConfigList* list = nullptr;
    ASSERT_EQ(host_.Execute(Host::Arg(out), TPI_CMD_GET_CONFIG_LIST, 0, Host::Arg(&list)), 0);
    // The default Initialize registered the four common keys, each disabled.
    ASSERT_EQ(list->Count(), 4);
    // Position matters here: keys[i] and maxima[i] describe item i, so the four settings must be
    // registered in this order.
    const char* keys[] = {"VNT_V_SizeX", "VNT_V_SizeY", "VNT_A_Channels", "VNT_A_SampleRate"};
    const int32_t maxima[] = {2048, 1536, 12, 96000};
    for (int i = 0; i < 4; ++i) {
      EXPECT_STREQ(list->Item(i)->key, keys[i]);
      EXPECT_EQ(list->Item(i)->max.i, maxima[i]);
      // Masked because the state word may carry other bits beside the disabled one.
      EXPECT_EQ(list->Item(i)->state & TPI_STATE_DISABLED, TPI_STATE_DISABLED);
      EXPECT_EQ(list->Item(i)->control_type, TPI_CTRL_NUMBER);
    }
    EXPECT_STREQ(list->Item(0)->label, "Width");
    EXPECT_STREQ(list->Item(0)->category, "Video\\Basic");
    EXPECT_EQ(list->Item(3)->def.i, 48000);
    // The item array ends with a null pointer right behind its four entries, so code that walks it
    // needs no count.
    EXPECT_EQ(list->Items()[4], nullptr);
    EXPECT_EQ(host_.DestroyInstance(Host::Arg(out)), 0);
  }
  // Instance commands need an instance the plug-in handed out.
  int64_t t = 0;
  EXPECT_EQ(host_.Execute(0, TPI_CMD_START, 0, 0), 2);
  EXPECT_EQ(host_.Execute(0, TPI_CMD_DESTROY_INSTANCE, 0, 0), 2);
  EXPECT_EQ(host_.Execute(Host::Arg(&t), TPI_CMD_SET_IN_POINT, 0, Host::Arg(&t)), 2);
  EXPECT_EQ(host_.Execute(Host::Arg(out), TPI_CMD_STOP), 2);  // destroyed already
  EXPECT_EQ(host_.Execute(0, 0x7777), 2);
}

// Each command lands in its own hook.
TEST_F(PluginHost, EveryCommandIsRoutedToItsOperation) {
  // All rows share this one instance and run in table order, so the second OPEN_SOURCE comes after
  // CLOSE and STOP have already been sent to it.
  uintptr_t inst = NewSource();
  TPIStreamFormat fmt;
  fmt.Init(0);
  int64_t t = 0;
  void* out = nullptr;
  TPIConfigItem item{};
  char buffer[64];
  struct Case {
    // The expected hook is the name as the test plug-in traces it, which is why some rows have no
    // "On" prefix.
    uint32_t command;
    uintptr_t p1, p2;
    const char* hook;
  };
  // Ready-made addresses for the rows that need a format record, a time or an output pointer. Zero
  // is passed where routing alone is of interest.
  const uintptr_t f = Host::Arg(&fmt), pt = Host::Arg(&t), po = Host::Arg(&out);
  const Case cases[] = {
      {TPI_CMD_RESET, 0, 0, "OnReset"},
      {TPI_CMD_SET_CALLBACK, 5, 9, "OnSetCallback"},
      {TPI_CMD_RESERVED_14, 0, 0, "Reserved14"},
      {TPI_CMD_RESERVED_15, 0, 0, "OnReserved15"},
      {TPI_CMD_RESERVED_18, 0, 0, "OnReserved18"},
      {TPI_CMD_RESERVED_19, 0, 0, "Reserved19"},
      {TPI_CMD_CLOSE, 0, 0, "OnClose"},
      {TPI_CMD_CANCEL_CONFIG, 0, 0, "OnCancelConfig"},
      {TPI_CMD_CONFIG_CHANGED, 0, Host::Arg(&item), "OnConfigChanged"},
      {TPI_CMD_RESERVED_1F, 0, 0, "Reserved1F"},
      {TPI_CMD_RESERVED_24, 0, 0, "OnReserved24"},
      {TPI_CMD_GET_PROPERTY, 1, po, "OnGetProperty"},
      {TPI_CMD_GET_ICON, 0, po, "GetIcon"},
      {TPI_CMD_SET_INPUT_FORMAT, 0, f, "OnSetInputFormat"},
      {TPI_CMD_GET_CURRENT_INPUT_FORMAT, 0, f, "OnGetCurrentInputFormat"},
      {TPI_CMD_GET_INPUT_FORMAT, 0, f, "OnGetInputFormat"},
      {TPI_CMD_SET_INPUT_STREAM, 0, 0, "OnSetInputStream"},
      {TPI_CMD_SET_OUTPUT_FORMAT, 0, f, "OnSetOutputFormat"},
      {TPI_CMD_SET_OUTPUT_STREAM, 0, 0, "OnSetOutputStream"},
      {TPI_CMD_GET_OUTPUT_STREAM, 0, po, "OnGetOutputStream"},
      {TPI_CMD_GET_INPUT_STREAM, 0, po, "OnGetInputStream"},
      {TPI_CMD_STOP, 0, 0, "OnStop"},
      {TPI_CMD_OPEN_SOURCE, Host::Arg("/tmp/again.mpg"), 0, "OnOpenSource"},
      {TPI_CMD_GET_FRAME, pt, po, "OnGetFrame"},
      {TPI_CMD_PREVIEW_OPEN, 0, 0, "PreviewOpen"},
      {TPI_CMD_PREVIEW_SHOW_FRAME, 0, pt, "PreviewShowFrame"},
      {TPI_CMD_PREVIEW_STOP, 0, pt, "PreviewStop"},
      {TPI_CMD_PREVIEW_SEEK, 0, pt, "PreviewSeek"},
      {TPI_CMD_PREVIEW_GET_POSITION, 0, pt, "PreviewGetPosition"},
      {TPI_CMD_PREVIEW_CLOSE, 0, 0, "PreviewClose"},
      {TPI_CMD_PREVIEW_SET_WINDOW, 0, 0, "PreviewSetWindow"},
      {TPI_CMD_RESERVED_21011, 0, 0, "Reserved21011"},
      {TPI_CMD_RESERVED_21012, 0, 0, "Reserved21012"},
      {TPI_CMD_RESERVED_21013, 0, 0, "Reserved21013"},
      {TPI_CMD_RESERVED_21014, 0, 0, "Reserved21014"},
      {TPI_CMD_AUX_SET_STATUS_HOOK, 0, 0, "OnSetStatusCallback"},
      {TPI_CMD_AUX_SET_SAMPLE_HOOK, 0, 0, "OnSetSampleCallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook);
    // Clears what the previous row and NewSource traced, so the first text afterwards belongs to
    // this command.
    host_.ClearRecords();
    // The answer is ignored on purpose: a hook may well fail with these arguments, and the test
    // only asks whether the right one was reached.
    host_.Execute(inst, c.command, c.p1, c.p2);
    auto trace = Trace();
    ASSERT_FALSE(trace.empty());
    // Only the first text is compared, since a command may lead to more hooks after its own.
    EXPECT_EQ(trace.front(), c.hook);
  }
  // The apply default announces every item, first item first.
  host_.ClearRecords();
  // Four texts, because the default Initialize registered four common settings and the apply step
  // reports each of them through the same hook as a single change.
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_APPLY_CONFIG), 0);
  EXPECT_EQ(Trace(), std::vector<std::string>(4, "OnConfigChanged"));
  // Cancel answers 0 even though the hook failed.
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_CANCEL_CONFIG), 0);
  (void)buffer;
  host_.DestroyInstance(inst);
}

TEST_F(PluginHost, CodesWithoutARowAnswer2AndTouchNothing) {
  uintptr_t inst = NewSource();
  // The codes lie next to real ones as well as far outside, as 0x12345 does. An empty trace shows
  // that no hook ran, which the answer 2 alone would not prove.
  for (uint32_t cmd : {0x2002Du, 0x2002Eu, 0x20038u, 0x22011u, 0x20022u, 0x21018u, 0x2301Au,
                       0x22002u, 0x22015u, 0x12345u}) {
    SCOPED_TRACE(cmd);
    host_.ClearRecords();
    EXPECT_EQ(host_.Execute(inst, cmd, 0, 0), 2);
    EXPECT_TRUE(Trace().empty());
  }
  host_.DestroyInstance(inst);
}

// Runs in two parts: first null arguments, where surviving the call is all that counts, then valid
// records with indices out of range, where the answer must be 2.
TEST_F(PluginHost, NullAndOutOfRangeArgumentsNeverCrash) {
  uintptr_t inst = NewSource();
  const uint32_t commands[] = {TPI_CMD_SET_CALLBACK,
                               TPI_CMD_GET_ERROR_INFO,
                               TPI_CMD_START,
                               TPI_CMD_STOP,
                               TPI_CMD_GET_CONFIG_LIST,
                               TPI_CMD_CONFIG_CHANGED,
                               TPI_CMD_GET_USER_DATA,
                               TPI_CMD_SET_LABEL,
                               TPI_CMD_GET_LABEL,
                               TPI_CMD_GET_PROPERTY,
                               TPI_CMD_SET_INPUT_FORMAT,
                               TPI_CMD_GET_CURRENT_INPUT_FORMAT,
                               TPI_CMD_GET_INPUT_FORMAT,
                               TPI_CMD_SET_OUTPUT_FORMAT,
                               TPI_CMD_GET_CURRENT_OUTPUT_FORMAT,
                               TPI_CMD_GET_OUTPUT_FORMAT,
                               TPI_CMD_SET_OUTPUT_STREAM,
                               TPI_CMD_GET_OUTPUT_STREAM,
                               TPI_CMD_GET_INPUT_STREAM,
                               TPI_CMD_OPEN_SOURCE,
                               TPI_CMD_GET_SOURCE_INFO,
                               TPI_CMD_GET_STREAM_INFO,
                               TPI_CMD_GET_FRAME,
                               TPI_CMD_SET_IN_POINT,
                               TPI_CMD_SET_OUT_POINT,
                               TPI_CMD_ADD_MARKER,
                               TPI_CMD_GET_MARKER,
                               TPI_CMD_GET_MARKER_NAME,
                               TPI_CMD_AUX_SET_CALLBACKS};
  for (uint32_t cmd : commands) {
    SCOPED_TRACE(cmd);
    // No answer is checked, since some of these commands may accept a null argument.
    host_.Execute(inst, cmd, 0, 0);
  }
  // Indices out of range, with valid records.
  TPIStreamFormat fmt;
  fmt.Init(0);
  TPIStreamInfo si{};
  void* out = nullptr;
  char name[300];
  int64_t t = 0;
  // 2 is the first index past the source's two streams, 1000 lies well outside, and -1 wraps to
  // the largest unsigned value, which a signed comparison would let through.
  const uintptr_t bad[] = {2, 1000, static_cast<uintptr_t>(-1)};
  for (uintptr_t index : bad) {
    SCOPED_TRACE(index);
    EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_STREAM_INFO, index, Host::Arg(&si)), 2);
    EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_OUTPUT_FORMAT, index, Host::Arg(&fmt)), 2);
    EXPECT_EQ(host_.Execute(inst, TPI_CMD_SET_OUTPUT_STREAM, index, Host::Arg(&si)), 2);
    EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_OUTPUT_STREAM, index, Host::Arg(&out)), 2);
    EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_MARKER, index, Host::Arg(&t)), 2);
    EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_MARKER_NAME, index, Host::Arg(name)), 2);
    // For this command the second argument is the slot, and ten slots exist. Slot 2 would be
    // valid, so the first round uses 10 instead; the others pass 1000 and the wrapped -1.
    EXPECT_EQ(host_.Execute(inst, TPI_CMD_SET_CALLBACK, 1, index == 2 ? 10 : index), 2);
    host_.Execute(inst, TPI_CMD_STOP, index, 0);
  }
  // The index is valid from here on; now the kind in the record is what must be refused.
  fmt.kind = 7;
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_OUTPUT_FORMAT, 0, Host::Arg(&fmt)), 2);
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_CURRENT_OUTPUT_FORMAT, 0, Host::Arg(&fmt)), 2);
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_SET_CALLBACK, 1, 10), 2);  // index past the ten
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_MARKER, static_cast<uintptr_t>(-1), 0), 2);
  // The code belongs to the translated errors, but there is no record to fill.
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_ERROR_INFO, 0x40000, 0), 2);
  EXPECT_EQ(host_.DestroyInstance(inst), 0);
  // Counted after the instance is gone, so a sample that GET_FRAME or another call left behind
  // would show.
  EXPECT_EQ(host_.LiveSamples(), 0);
}

// The reported label length includes the terminator, which separates two states: 0 means no label
// was ever set, 1 means the label is empty. "Camera 1" has eight characters and reports 9.
TEST_F(PluginHost, LabelsUserDataAndEngineValues) {
  uintptr_t inst = NewSource();
  // Starts at 99 so that the expected 0 has to be written by the call.
  uint32_t len = 99;
  char buffer[300];
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_LABEL, Host::Arg(&len), 0), 0);
  EXPECT_EQ(len, 0u);
  // Asking for the text when no label was set fails, although asking for its length alone just
  // succeeded.
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_LABEL, Host::Arg(&len), Host::Arg(buffer)), 2);
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_LABEL, 0, 0), 2);
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_SET_LABEL, 0, Host::Arg("")), 0);
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_LABEL, Host::Arg(&len), 0), 0);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_SET_LABEL, 0, Host::Arg("Camera 1")), 0);
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_LABEL, Host::Arg(&len), Host::Arg(buffer)), 0);
  EXPECT_STREQ(buffer, "Camera 1");
  EXPECT_EQ(len, 9u);
  // A label longer than the engine's fields is kept within them.
  std::string huge(10000, 'L');
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_SET_LABEL, 0, Host::Arg(huge.c_str())), 0);
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_LABEL, Host::Arg(&len), 0), 0);
  // The 10000 characters are cut so that the text and its terminator together take kMaxLabel.
  EXPECT_EQ(len, CTPIInstance::kMaxLabel);

  uintptr_t data = 0;
  // The value needs 48 bits, so it comes back intact only if it is carried at full pointer width.
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_SET_USER_DATA, 0, 0xFEEDFACECAFEull), 0);
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_USER_DATA, 0, Host::Arg(&data)), 0);
  EXPECT_EQ(data, 0xFEEDFACECAFEull);

  auto* instance = reinterpret_cast<CTPIInstance*>(inst);
  // Slot 1 holds 3 before the test stores anything. Reset is selective: it clears the 55 put into
  // slot 3, while the 77 in slot 9 and the 3 in slot 1 survive.
  EXPECT_EQ(instance->EngineValue(1), 3u);
  // The first argument is the value and the second the slot, so this stores 77 in slot 9.
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_SET_CALLBACK, 77, 9), 0);
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_SET_CALLBACK, 55, 3), 0);
  EXPECT_EQ(instance->EngineValue(9), 77u);
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_RESET), 0);
  EXPECT_EQ(instance->EngineValue(3), 0u);
  EXPECT_EQ(instance->EngineValue(9), 77u);
  EXPECT_EQ(instance->EngineValue(1), 3u);
  host_.DestroyInstance(inst);
}

// ---- errors ----------------------------------------------------------------------------

TEST_F(PluginHost, EachExceptionLeavesAsItsCodeAndText) {
  uintptr_t inst = NewSource("/tmp/source.mpg");
  struct Case {
    uint32_t kind;
    int code;
    const char* text;  // a part of the message
  };
  // Kinds and codes are not one to one: file I/O and sharing violations share 0x40003, and
  // multi-pass and invalid streams share 0x4000B. The text tells the first two apart by the file
  // it names.
  const Case cases[] = {
      {tpitest::kAccessDenied, 0x40000, "File name: C:\\in.mpg"},
      {tpitest::kDiskFull, 0x40001, "C:\\out.mpg"},
      {tpitest::kModuleNotAvailable, 0x40002, "Module name: xqempeg3.dll"},
      {tpitest::kFileIO, 0x40003,
       "Failed to perform a requested operation due to File I/O error. File name: C:\\io.mpg"},
      {tpitest::kSharingViolation, 0x40003, "C:\\shared.mpg"},
      {tpitest::kInterfaceNotAvailable, 0x40004,
       "Interface name: IMediaControl\nObject name: Graph\nObject management system name: "
       "COM\nError from the system: No such interface"},
      {tpitest::kInvalidParameter, 0x40005, "Bitrate"},
      {tpitest::kInvalidStreamParam, 0x40006,
       "Parameter name: frame_rate\nParameter Value: 7\nExpected value: 1..8."},
      {tpitest::kInvalidStreamType, 0x40007, "AC-4"},
      {tpitest::kComponentNotFound, 0x40008, "Expected component name: video"},
      {tpitest::kTooShort, 0x40009, "incoming stream is too short"},
      {tpitest::kRegisteredInvalidStream, 0x4000A, "sequence headers are not found"},
      {tpitest::kMultiPass, 0x4000B, "it's invalid or not supported"},
      {tpitest::kInvalidStream, 0x4000B, "it's invalid or not supported"},
      {tpitest::kRuntime, 0x4000C, "technical support"},
      {tpitest::kRegisteredNetwork, 0x4000E, "Application Error Code: 10054"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    void* out = nullptr;
    int code =
        host_.Execute(inst, TPI_CMD_GET_PROPERTY, tpitest::kThrowBase + c.kind, Host::Arg(&out));
    EXPECT_EQ(code, c.code);
    TPIErrorInfo info{};
    ASSERT_EQ(
        host_.Execute(inst, TPI_CMD_GET_ERROR_INFO, static_cast<uintptr_t>(code), Host::Arg(&info)),
        0);
    EXPECT_EQ(+info.flags & 2, 2u);
    // A search rather than a comparison, because the table mostly holds fragments. The full
    // message is printed on failure.
    EXPECT_NE(std::string(info.text).find(c.text), std::string::npos) << info.text;
    EXPECT_STREQ(info.path, "/tmp/source.mpg");
  }
  // Not a library runtime error: 2 and no text.
  for (uint32_t kind : {tpitest::kLogic, tpitest::kStdRuntime, tpitest::kNonStandard}) {
    void* out = nullptr;
    EXPECT_EQ(
        host_.Execute(inst, TPI_CMD_GET_PROPERTY, tpitest::kThrowBase + kind, Host::Arg(&out)), 2);
  }
  host_.DestroyInstance(inst);
}

TEST_F(PluginHost, ErrorInfoKeepsTheHookFailureAndBoundsThePath) {
  uintptr_t inst = NewSource("/tmp/source.mpg");
  TPIErrorInfo info{};
  // Fills the record with non-zero bytes, so the path below is right only if the command both
  // wrote and terminated it, even though it answers 2.
  std::memset(&info, 0x5A, sizeof info);
  // No translated error for this code: the hook fails, and so does the command.
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_ERROR_INFO, 0x3FFFF, Host::Arg(&info)), 2);
  EXPECT_STREQ(info.path, "/tmp/source.mpg");
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_ERROR_INFO, 0x7FFFF, Host::Arg(&info)), 2);
  host_.DestroyInstance(inst);
}

// The path field holds 260 characters with the terminator. A path of 259 is therefore accepted and
// one of 260 is refused with the file I/O code instead of being cut.
TEST_F(PluginHost, PathLongerThanItsFieldIsRefused) {
  int r = -1;
  uintptr_t inst = host_.CreateInstance(TPI_CMD_CREATE_SOURCE_INSTANCE, &r);
  std::string longest(259, 'a');
  // Makes it an absolute path without changing its length.
  longest[0] = '/';
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_OPEN_SOURCE, Host::Arg(longest.c_str()), 0), 0);
  std::string too_long(260, 'b');
  too_long[0] = '/';
  int code = host_.Execute(inst, TPI_CMD_OPEN_SOURCE, Host::Arg(too_long.c_str()), 0);
  EXPECT_EQ(code, 0x40003);
  TPIErrorInfo info{};
  ASSERT_EQ(
      host_.Execute(inst, TPI_CMD_GET_ERROR_INFO, static_cast<uintptr_t>(code), Host::Arg(&info)),
      0);
  // The message still names the refused file, although the instance does not keep that path.
  EXPECT_NE(std::string(info.text).find("File name: /bbbb"), std::string::npos);
  EXPECT_STREQ(info.path, "");  // nothing held: no cut path reaches the record
  TPISourceInfo si{};
  // The refused open also dropped the 259-character path accepted before it, so the source
  // information comes back with an empty name and still answers 0.
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_SOURCE_INFO, 0, Host::Arg(&si)), 0);
  EXPECT_STREQ(si.file_name, "");
  host_.DestroyInstance(inst);
}

// ---- delivery --------------------------------------------------------------------------

struct Delivered3 {
  // Stream 0 is recorded as video and stream 1 as audio; the statuses keep their order of arrival,
  // which the tests depend on.
  std::vector<tpihost::Delivered> video, audio;
  std::vector<tpihost::StatusEvent> statuses;
};

// Adds a complete delivery run to the source fixture: open, set points and format, start, wait for
// the final status, stop, destroy, and then check that no sample is left over.
class Delivery : public PluginHost {
 protected:
  // The default -1 means that the point is not sent at all. Records stay in the host, so they can
  // be returned after the instance is destroyed, and a test that delivers twice must clear them in
  // between.
  Delivered3 Deliver(const char* path, int64_t in = -1, int64_t out = -1) {
    uintptr_t inst = NewSource(path);
    // Comes before Start, because the delivery thread reports through these callbacks.
    EXPECT_EQ(host_.SetCallbacks(inst), 0);
    if (in != -1) {
      EXPECT_EQ(host_.Execute(inst, TPI_CMD_SET_IN_POINT, 0, Host::Arg(&in)), 0);
    }
    if (out != -1) {
      EXPECT_EQ(host_.Execute(inst, TPI_CMD_SET_OUT_POINT, 0, Host::Arg(&out)), 0);
    }
    TPIStreamFormat f;
    f.Init(0);
    // Takes the format the source offers for stream 0 and hands it straight back. A source that
    // offers none skips the step and is still started.
    if (host_.Execute(inst, TPI_CMD_GET_OUTPUT_FORMAT, 0, Host::Arg(&f)) == 0)
      host_.Execute(inst, TPI_CMD_SET_OUTPUT_FORMAT, 0, Host::Arg(&f));
    EXPECT_EQ(host_.Start(inst), 0);
    EXPECT_TRUE(host_.WaitFinished());
    EXPECT_EQ(host_.Stop(inst), 0);
    EXPECT_EQ(host_.DestroyInstance(inst), 0);
    // Checked after the destroy, when the thread has ended and each sample should have been given
    // back; BadReleases covers the opposite mistake of giving back too much.
    EXPECT_EQ(host_.LiveSamples(), 0);
    EXPECT_EQ(host_.BadReleases(), 0);
    return {host_.Samples(0), host_.Samples(1), host_.Statuses()};
  }
};

TEST_F(Delivery, VideoAndPcmArriveInTimeOrderWithEndStatuses) {
  Delivered3 r = Deliver("/tmp/synthetic.mpg");
  ASSERT_EQ(r.video.size(), 25u);
  for (size_t i = 0; i < r.video.size(); ++i) {
    // Frames adjoin without gaps: at 25 frames a second one frame is 1080000 ticks, so frame 3
    // runs from 3240000 to 4320000.
    EXPECT_EQ(r.video[i].start, int64_t(i) * tpitest::kFrameTicks);
    EXPECT_EQ(r.video[i].end, int64_t(i + 1) * tpitest::kFrameTicks);
    // Time codes count on from the source's start time code.
    EXPECT_EQ(+r.video[i].time_code.hours, 10);
    EXPECT_EQ(+r.video[i].time_code.frames, i % 25);
    EXPECT_EQ(r.video[i].buffer_flags & TPISampleBuffer::kTimeCodePresent, 2u);
  }
  // The running sample total drives the expected times. Each start is computed from the total
  // instead of adding up packet lengths, because one sample at 48000 Hz is 562.5 ticks and
  // rounding per packet would drift. 1920 samples give 1080000.
  int64_t frames = 0, expected_start = 0;
  for (const auto& a : r.audio) {
    EXPECT_EQ(a.start, expected_start);
    frames += a.sample_count;
    expected_start = frames * kTicksPerSecond / tpitest::kRate;
    EXPECT_EQ(a.end, expected_start);
    // The PCM ramp arrives unchanged.
    auto* pcm = reinterpret_cast<const int16_t*>(a.data.data());
    // Four bytes per sample: two channels of 16 bits.
    ASSERT_EQ(a.data.size(), +a.sample_count * 4u);
    // The total already includes this packet, so subtracting its count gives the number of its
    // first sample. The ramp wraps at 32768: sample 33000 carries 232.
    EXPECT_EQ(pcm[0], static_cast<int16_t>((frames - +a.sample_count) & 0x7FFF));
  }
  EXPECT_EQ(frames, 48000);
  // Per-stream ends (1) come before the final status (2), which comes last.
  ASSERT_GE(r.statuses.size(), 3u);
  // The final status is checked by position and the loop below stops one short of it. The two
  // stream ends may come in either order, so they are gathered in a set; with exactly three
  // statuses, each stream ended once.
  EXPECT_EQ(r.statuses.back().type, TPI_STATUS_FINISHED);
  std::set<int> ended;
  for (size_t i = 0; i + 1 < r.statuses.size(); ++i) {
    EXPECT_EQ(r.statuses[i].type, TPI_STATUS_STREAM_END);
    ended.insert(r.statuses[i].index);
  }
  EXPECT_EQ(ended, (std::set<int>{0, 1}));
  EXPECT_EQ(r.statuses.size(), 3u);
}

TEST_F(Delivery, InAndOutPointsSnapToFramesAndClip) {
  // In 1500000 snaps to frame 1 (1080000) with a one-frame pre-roll; out 2000000 snaps to
  // frame 2 (2160000). Delivery starts at the pre-roll frame, times count from the in point.
  Delivered3 r = Deliver("/tmp/synthetic.mpg", 1500000, 2000000);
  ASSERT_EQ(r.video.size(), 1u);
  EXPECT_EQ(r.video[0].start, 0);
  EXPECT_EQ(r.video[0].end, tpitest::kFrameTicks);
  int64_t frames = 0;
  for (const auto& a : r.audio) {
    // Packets that straddle the in or out point have to be trimmed, so none starts before 0 or
    // ends after one frame. The trimmed pieces must add up to 48000 / 25 = 1920 samples.
    EXPECT_GE(a.start, 0);
    EXPECT_LE(a.end, tpitest::kFrameTicks);
    frames += a.sample_count;
  }
  EXPECT_EQ(frames, 1920);  // exactly one frame of PCM
  EXPECT_EQ(r.statuses.back().type, TPI_STATUS_FINISHED);
}

// Shows two values for each point: the requested one, rounded to the nearest frame, and the
// effective one, widened by a frame. The in point moves one frame earlier as pre-roll and the out
// point one frame later.
TEST_F(Delivery, InPointBelowHalfAFrameSnapsToZero) {
  uintptr_t inst = NewSource();
  auto* src = reinterpret_cast<CTPIBaseSrcInstance*>(inst);
  struct Case {
    int64_t in, out;
    int64_t req_in, eff_in, req_out, eff_out;
    bool preroll;
  };
  // In the first row 1500000 rounds to 1080000 and the pre-roll starts at 0; 2000000 rounds to
  // 2160000 and widens to 3240000. 500000 is under half a frame, so it becomes 0 and has no room
  // for a pre-roll. An out point of -1 means none and stays -1.
  const Case cases[] = {
      {1500000, 2000000, 1080000, 0, 2160000, 3240000, true},
      {500000, -1, 0, 0, -1, -1, false},
      {5400000, 27000000, 5400000, 4320000, 27000000, 28080000, true},
      {0, 0, 0, 0, 0, 1080000, false},
  };
  // The rows reuse one instance, so each must fully replace the points before it; the -1 in the
  // second row has to remove the first row's out point.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ASSERT_EQ(host_.Execute(inst, TPI_CMD_SET_IN_POINT, 0, Host::Arg(&c.in)), 0);
    ASSERT_EQ(host_.Execute(inst, TPI_CMD_SET_OUT_POINT, 0, Host::Arg(&c.out)), 0);
    EXPECT_EQ(src->RequestedInPoint(), c.req_in);
    EXPECT_EQ(src->InPoint(), c.eff_in);
    EXPECT_EQ(src->RequestedOutPoint(), c.req_out);
    EXPECT_EQ(src->OutPoint(), c.eff_out);
    EXPECT_EQ(src->HasPreRoll(), c.preroll);
  }
  host_.DestroyInstance(inst);
}

// Covers the host's own helpers, which wrap the commands that other tests send one by one. The
// formats are chosen before the delivery, and the error text is looked up by the code the failing
// command answered.
TEST_F(Delivery, HostConveniencesDriveAWholeDelivery) {
  uintptr_t inst = NewSource();
  host_.UseDefaultFormats(inst);
  TPISourceInfo info{};
  ASSERT_EQ(host_.GetSourceInfo(inst, &info), 0);
  EXPECT_EQ(+info.duration, tpitest::kDuration);
  ASSERT_EQ(host_.Deliver(inst), 0);
  EXPECT_EQ(host_.Samples(0).size(), 25u);
  void* out = nullptr;
  int code = host_.Execute(inst, TPI_CMD_GET_PROPERTY, tpitest::kThrowBase + tpitest::kTooShort,
                           Host::Arg(&out));
  EXPECT_NE(host_.ErrorText(inst, code).find("too short"), std::string::npos);
  ASSERT_NE(host_.ConfigList(inst), nullptr);
  EXPECT_EQ(host_.ConfigList(inst)->Count(), 4);
  host_.DestroyInstance(inst);
  EXPECT_EQ(host_.LiveSamples(), 0);
}

TEST_F(Delivery, OneStreamOnly) {
  Delivered3 v = Deliver("/tmp/noaudio.mpg");
  EXPECT_EQ(v.video.size(), 25u);
  EXPECT_TRUE(v.audio.empty());
  // Clears the 25 frames of the first run, so the empty video list below can only describe the
  // second source.
  host_.ClearRecords();
  Delivered3 a = Deliver("/tmp/novideo.mpg");
  EXPECT_TRUE(a.video.empty());
  // The PCM is still found under stream 1 although the source has no video.
  EXPECT_FALSE(a.audio.empty());
}

TEST_F(Delivery, FillFailureReportsErrorThenFinished) {
  Delivered3 r = Deliver("/tmp/err.mpg");
  ASSERT_GE(r.statuses.size(), 2u);
  // The status just before the last one. The ASSERT above guarantees two entries, without which
  // the subtraction would wrap.
  const auto& err = r.statuses[r.statuses.size() - 2];
  EXPECT_EQ(err.type, TPI_STATUS_ERROR);
  // For an error status the index field carries the error code, here the one for an invalid
  // parameter, and not a stream number.
  EXPECT_EQ(+err.index, 0x40005);
  EXPECT_EQ(r.statuses.back().type, TPI_STATUS_FINISHED);
  // Frames handed over before the failure stay delivered.
  EXPECT_EQ(r.video.size(), 5u);
}

TEST_F(Delivery, UnloadingTheHostEndsRunningInstancesFirst) {
  {
    // A second host in its own block, so its destructor runs while the instance it started is
    // still delivering. Nothing stops or destroys that instance explicitly.
    Host other;
    ASSERT_TRUE(other.Load(TPI_TEST_SOURCE_MODULE));
    ASSERT_EQ(other.Initialize(), 0);
    uintptr_t inst = other.CreateInstance();
    ASSERT_EQ(other.OpenSource(inst, "/tmp/x.mpg"), 0);
    ASSERT_EQ(other.SetCallbacks(inst), 0);
    ASSERT_EQ(other.Start(inst), 0);
  }  // no crash: the instance and its thread are gone before the module
  // The module is loaded once per process: the fixture's host takes it back.
  ASSERT_EQ(host_.Initialize(), 0);
}

// Sample counts become times by dividing by the rate, so a rate of zero leaves nothing to compute
// with. The run ends with the error status carrying 2 and then the final one, without stream ends.
TEST_F(Delivery, PcmWithoutASampleRateIsRefused) {
  Delivered3 r = Deliver("/tmp/rate0.mpg");
  ASSERT_EQ(r.statuses.size(), 2u);
  EXPECT_EQ(r.statuses[0].type, TPI_STATUS_ERROR);
  EXPECT_EQ(r.statuses[0].index, 2);
  EXPECT_EQ(r.statuses[1].type, TPI_STATUS_FINISHED);
  EXPECT_TRUE(r.audio.empty());
}

TEST_F(Delivery, AThreadStillBusyAfterStopsWaitIsJoinedByDestroy) {
  // A source without audio leaves one stream, so the allocation count below follows the video
  // frames alone.
  uintptr_t inst = NewSource("/tmp/noaudio.mpg");
  ASSERT_EQ(host_.SetCallbacks(inst), 0);
  // Makes the engine's sample callback slow enough that the thread is still inside it when Stop
  // begins to wait.
  host_.SetSampleDelay(std::chrono::milliseconds(700));
  ASSERT_EQ(host_.Start(inst), 0);
  // Once the second frame exists the thread is handing the first to the slow engine.
  for (int i = 0; i < 500 && host_.Allocations() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto* src = reinterpret_cast<CTPIBaseSrcInstance*>(inst);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(host_.Stop(inst), 0);
  const auto waited = std::chrono::steady_clock::now() - t0;
  // Stop gives up after its bounded wait; the thread keeps its stop request ...
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_TRUE(src->DeliveryRunning());
  EXPECT_TRUE(src->StopRequested());
  // ... and the instance never goes while it runs.
  EXPECT_EQ(host_.DestroyInstance(inst), 0);
  EXPECT_EQ(host_.LiveSamples(), 0);
  EXPECT_EQ(host_.BadReleases(), 0);
  // With a timeout of zero this asks whether the final status is already there. It must be,
  // because the destroy above joined the thread.
  EXPECT_TRUE(host_.WaitFinished(std::chrono::milliseconds(0)));
}

TEST_F(Delivery, AllocationFailureEndsWithCode2) {
  // Set before the delivery so that it hits the thread's own work. Start still answers 0, as
  // Deliver checks; the failure surfaces only through the error status.
  host_.FailAllocations(1);
  Delivered3 r = Deliver("/tmp/synthetic.mpg");
  ASSERT_EQ(r.statuses.size(), 2u);
  EXPECT_EQ(r.statuses[0].type, TPI_STATUS_ERROR);
  EXPECT_EQ(+r.statuses[0].index, 2);
  EXPECT_EQ(r.statuses[1].type, TPI_STATUS_FINISHED);
}

TEST_F(Delivery, EngineRefusingAStreamEndsOnlyThatStream) {
  // Makes the engine answer 1 for samples of stream 1. The video must still arrive in full, while
  // the audio limit below is loose because a packet may already be under way when the refusal
  // comes back.
  host_.SetSampleAnswer(1, 1);
  Delivered3 r = Deliver("/tmp/synthetic.mpg");
  EXPECT_EQ(r.video.size(), 25u);
  EXPECT_LE(r.audio.size(), 2u);
}

// The source's first five frames are absent, which leaves 20 of 25. The first one keeps its real
// time of 5400000 instead of being moved to zero.
TEST_F(Delivery, LateFirstFrameGetsTenFramesWithoutWaitingForAudio) {
  Delivered3 r = Deliver("/tmp/late.mpg");
  ASSERT_EQ(r.video.size(), 20u);
  EXPECT_EQ(r.video[0].start, 5 * tpitest::kFrameTicks);
}

TEST_F(Delivery, MarkersNameTheFrameTheyFallIn) {
  uintptr_t inst = NewSource();
  // The steps of Deliver are written out here because the markers have to be added between opening
  // and starting.
  ASSERT_EQ(host_.SetCallbacks(inst), 0);
  TPIStreamFormat f;
  f.Init(0);
  ASSERT_EQ(host_.Execute(inst, TPI_CMD_GET_OUTPUT_FORMAT, 0, Host::Arg(&f)), 0);
  ASSERT_EQ(host_.Execute(inst, TPI_CMD_SET_OUTPUT_FORMAT, 0, Host::Arg(&f)), 0);
  // Two markers share a frame on purpose, and the last one lies in the middle of the stream:
  // 5000000 plus half a frame is 5540000, which falls into frame 5.
  const int64_t t0 = 500000, t1 = 600000, t2 = 700000, t3 = 5000000;
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_ADD_MARKER, Host::Arg(&t0), Host::Arg("first")), 0);
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_ADD_MARKER, Host::Arg(&t1), Host::Arg("second")), 0);
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_ADD_MARKER, Host::Arg(&t2), Host::Arg("shadowed")), 0);
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_ADD_MARKER, Host::Arg(&t3), 0), 0);
  // A marker needs a time but not a name. The refused call adds nothing, so the list keeps four
  // entries and index 4 is already out of range.
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_ADD_MARKER, 0, Host::Arg("x")), 2);
  int64_t t = 0;
  char name[300];
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_MARKER, 1, Host::Arg(&t)), 0);
  // The time comes back as it was given, not rounded to a frame; the frame is worked out during
  // delivery.
  EXPECT_EQ(t, t1);
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_MARKER, 4, Host::Arg(&t)), 2);
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_MARKER_NAME, 0, Host::Arg(name)), 0);
  EXPECT_STREQ(name, "first");
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_MARKER_NAME, 3, Host::Arg(name)), 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_MARKER_NAME, 4, Host::Arg(name)), 2);
  ASSERT_EQ(host_.Start(inst), 0);
  ASSERT_TRUE(host_.WaitFinished());
  host_.DestroyInstance(inst);
  auto video = host_.Samples(0);
  ASSERT_EQ(video.size(), 25u);
  // Half a frame (540000) is added: 500000 falls into frame 0, 600000 and 700000 into frame 1,
  // where the first in list order names it; the nameless one marks frame 5 without a name.
  EXPECT_EQ(video[0].marker, "first");
  EXPECT_EQ(video[1].marker, "second");
  // The flag marks the frame even when the marker has no name, so an empty name alone does not
  // mean that there is no marker.
  EXPECT_EQ(+video[5].flags & TPISample::kMarker, TPISample::kMarker);
  EXPECT_EQ(video[5].marker, "");
  EXPECT_EQ(+video[2].flags & TPISample::kMarker, 0u);
  // Markers belong to video frames; PCM packets that cover the same times stay unmarked.
  for (const auto& a : host_.Samples(1)) EXPECT_EQ(+a.flags & TPISample::kMarker, 0u);
}

TEST_F(Delivery, StopJoinsTheThreadAndDestroyNeverOutlivesIt) {
  // Repeated because the stop meets the thread at a different moment each time, which gives
  // ordering mistakes more chances to show.
  for (int round = 0; round < 5; ++round) {
    uintptr_t inst = NewSource();
    ASSERT_EQ(host_.SetCallbacks(inst), 0);
    ASSERT_EQ(host_.Start(inst), 0);
    auto* src = reinterpret_cast<CTPIBaseSrcInstance*>(inst);
    // The engine is not slowed down here, so Stop's wait is long enough and the thread has ended
    // when it returns.
    EXPECT_EQ(host_.Stop(inst), 0);
    EXPECT_FALSE(src->DeliveryRunning());
    // Starting again after a stop runs a fresh delivery.
    host_.ClearRecords();
    ASSERT_EQ(host_.Start(inst), 0);
    EXPECT_EQ(host_.DestroyInstance(inst), 0);  // joins a running thread
    EXPECT_EQ(host_.LiveSamples(), 0);
  }
  EXPECT_EQ(host_.BadReleases(), 0);
}

// The plug-in's own hook supplies part of the record and the base adds the file names, the
// threaded flag and the start time code.
TEST_F(Delivery, SourceInfoIsCompletedByTheBase) {
  uintptr_t inst = NewSource("/tmp/info.mpg");
  int64_t in = 1500000;
  TPIStreamFormat f;
  f.Init(0);
  ASSERT_EQ(host_.Execute(inst, TPI_CMD_GET_OUTPUT_FORMAT, 0, Host::Arg(&f)), 0);
  ASSERT_EQ(host_.Execute(inst, TPI_CMD_SET_OUTPUT_FORMAT, 0, Host::Arg(&f)), 0);
  // 1500000 rounds to frame 1 and brings a one-frame pre-roll, which the start time code below
  // depends on.
  ASSERT_EQ(host_.Execute(inst, TPI_CMD_SET_IN_POINT, 0, Host::Arg(&in)), 0);
  TPISourceInfo info{};
  ASSERT_EQ(host_.Execute(inst, TPI_CMD_GET_SOURCE_INFO, 0, Host::Arg(&info)), 0);
  EXPECT_STREQ(info.file_name, "/tmp/info.mpg");
  EXPECT_STREQ(info.second_file_name, "/tmp/info.mpg");
  EXPECT_EQ(+info.flags & TPISourceInfo::kThreaded, TPISourceInfo::kThreaded);
  EXPECT_EQ(+info.valid, 0xFFFF);
  // The pre-roll moves the start time code on by one frame.
  EXPECT_EQ(+info.start_time_code.hours, 10);
  EXPECT_EQ(+info.start_time_code.frames, 1);
  // The time-code offset of 10:00:01:00 is one second.
  TPITimeCodeOffset q{};
  q.time_code.hours = 10;
  q.time_code.seconds = 1;
  ASSERT_EQ(host_.Execute(inst, TPI_CMD_GET_PROPERTY, TPI_PROP_TIMECODE_OFFSET, Host::Arg(&q)), 0);
  EXPECT_EQ(+q.offset, kTicksPerSecond);
  host_.DestroyInstance(inst);
}

TEST_F(Delivery, OutputStreamsAreCheckedAndDisableDelivery) {
  uintptr_t inst = NewSource("/tmp/noaudio.mpg");
  // Just an address to recognise: the plug-in hands the same pointer back, and nothing here reads
  // through it.
  int descriptor = 0;
  void* out = nullptr;
  // This source has a single stream, so index 1 is already past the end.
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_SET_OUTPUT_STREAM, 1, Host::Arg(&descriptor)), 2);
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_SET_OUTPUT_STREAM, 0, Host::Arg(&descriptor)), 0);
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_GET_OUTPUT_STREAM, 0, Host::Arg(&out)), 0);
  EXPECT_EQ(out, &descriptor);
  // A null stream switches stream 0 off. The delivery still starts and still reports its end, but
  // no sample arrives.
  EXPECT_EQ(host_.Execute(inst, TPI_CMD_SET_OUTPUT_STREAM, 0, 0), 0);
  ASSERT_EQ(host_.SetCallbacks(inst), 0);
  ASSERT_EQ(host_.Start(inst), 0);
  ASSERT_TRUE(host_.WaitFinished());
  EXPECT_TRUE(host_.Samples().empty());
  host_.DestroyInstance(inst);
}

// ---- destination -----------------------------------------------------------------------

class Destination : public ::testing::Test {
 protected:
  // Same scheme as the source fixture, but with the destination module, and the instance is
  // created here because each of these tests needs one.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.Load(TPI_TEST_DEST_MODULE, &error)) << error;
    host_.SetTextNotification(tpitest::kTraceNotify);
    ASSERT_EQ(host_.Initialize(), 0);
    int r = -1;
    inst_ = host_.CreateInstance(TPI_CMD_CREATE_TARGET_INSTANCE, &r);
    ASSERT_EQ(r, 0);
  }
  // GoogleTest calls this even when SetUp stopped early; inst_ is then still 0, not a stale
  // handle.
  void TearDown() override { host_.DestroyInstance(inst_); }
  // Writes the setting straight into the storage the list item points to, without announcing a
  // change. Returns 2, the commands' own failure code, when the setting is not registered.
  int SetMinutes(int32_t minutes) {
    TPIConfigList* list = nullptr;
    host_.Execute(inst_, TPI_CMD_GET_CONFIG_LIST, 0, Host::Arg(&list));
    TPIConfigItem* item = list->FindKey("VNT_P_ForcedSplitMinutes");
    if (!item) return 2;
    *static_cast<int32_t*>(item->value) = minutes;
    return 0;
  }
  tv3test::ScopedRegistry registry_;
  Host host_;
  uintptr_t inst_ = 0;
};

TEST_F(Destination, ForcedSplitDecision) {
  ASSERT_EQ(SetMinutes(30), 0);
  struct Case {
    int64_t duration;
    int64_t limit;
  };
  // 60 seconds of 27000000 ticks.
  const int64_t minute = 1620000000;
  // With the setting at 30 minutes, 60 minutes yield a split limit and 20 minutes yield none. The
  // decision turns a little below the setting: 28:30 still gets no limit, while 28:35 does, and
  // the limit is then the full 30 minutes.
  const Case cases[] = {
      {60 * minute, 30 * minute},
      {20 * minute, 0},
      {28 * minute + 30 * kTicksPerSecond, 0},
      {28 * minute + 35 * kTicksPerSecond, 30 * minute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_DURATION, 0, Host::Arg(&c.duration)), 0);
    TPITargetInfo info{};
    // Filled with non-zero bytes so that the zeros checked below must have been written by the
    // command.
    std::memset(info.cleared, 0x77, sizeof info.cleared);
    // Bit 0 is set beside the two that get cleared, to show that the caller's other flags survive.
    info.flags = 0x60000 | 1;
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_GET_TARGET_INFO, 0, Host::Arg(&info)), 0);
    EXPECT_EQ(+info.split_limit, c.limit);
    EXPECT_EQ(+info.flags, 1u);  // threaded delivery clears bits 17 and 18
    EXPECT_EQ(+info.word44, 16u);
    for (uint8_t b : info.cleared) EXPECT_EQ(b, 0);
  }
  EXPECT_EQ(reinterpret_cast<CTPIBaseDstInstance*>(inst_)->SegmentCount(), 3u);
}

// With a first argument of 1 the time code is taken only if none was set: hour 1 is stored, and
// hour 2 is ignored although the command answers 0. With 0 it replaces the stored one in any case.
TEST_F(Destination, StartTimeCodeOnlyWhenUnset) {
  TPITimeCode a{}, b{};
  a.hours = 1;
  b.hours = 2;
  auto* d = reinterpret_cast<CTPIBaseDstInstance*>(inst_);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_SET_START_TIME_CODE, 1, Host::Arg(&a)), 0);
  EXPECT_EQ(+d->StartTimeCode().hours, 1);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_SET_START_TIME_CODE, 1, Host::Arg(&b)), 0);
  EXPECT_EQ(+d->StartTimeCode().hours, 1);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_SET_START_TIME_CODE, 0, Host::Arg(&b)), 0);
  EXPECT_EQ(+d->StartTimeCode().hours, 2);
}

// Two things are kept apart here: the names built from folder and base name, which must be valid
// before the iteration may start, and the list of added output files, which the iteration walks.
TEST_F(Destination, OutputNamesAndSummary) {
  char display[260];
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_FIRST_OUTPUT_FILE), 2);  // names not built yet
  // Success for these two commands is TPI_CONFIG_UNCHANGED, not 0. After the folder and the base
  // name are both known, the display name can be built.
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_SET_TARGET_PATH, 0, Host::Arg("/out")),
            TPI_CONFIG_UNCHANGED);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_SET_BASE_FILE_NAME, 0, Host::Arg("clip")),
            TPI_CONFIG_UNCHANGED);
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_GET_OUTPUT_DISPLAY_NAME, 0, Host::Arg(display)), 0);
  EXPECT_STREQ(display, "/out/clip(mpg/ac3)");
  EXPECT_STREQ(reinterpret_cast<CTPIBaseDstInstance*>(inst_)->Files().DisplayText(),
               "/out/clip(mpg/ac3)");

  TPIOutputFileRecord rec{};
  rec.value = 7;
  std::strcpy(rec.name, "first.mpg");
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_ADD_OUTPUT_FILE, Host::Arg(&rec)), 0);
  rec.value = 8;
  std::strcpy(rec.name, "second.ac3");
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_ADD_OUTPUT_FILE, Host::Arg(&rec)), 0);
  TPIOutputFileRecord rename{};
  // Indices count from 0, so this renames the second file.
  rename.index = 1;
  std::strcpy(rename.name, "renamed.ac3");
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_SET_OUTPUT_FILE_NAME, 0, Host::Arg(&rename)), 0);
  // Rewinds the iteration. NEXT then returns the files in the order they were added and fills in
  // their index.
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_FIRST_OUTPUT_FILE), 0);
  TPIOutputFileRecord got{};
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_NEXT_OUTPUT_FILE, 0, Host::Arg(&got)), 0);
  EXPECT_EQ(+got.index, 0u);
  EXPECT_EQ(+got.value, 7u);
  EXPECT_STREQ(got.name, "first.mpg");
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_NEXT_OUTPUT_FILE, 0, Host::Arg(&got)), 0);
  EXPECT_STREQ(got.name, "renamed.ac3");
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_NEXT_OUTPUT_FILE, 0, Host::Arg(&got)), 2);
  // Asked again past the end, it still answers 2 and does not start over; only FIRST rewinds.
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_NEXT_OUTPUT_FILE, 0, Host::Arg(&got)), 2);
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_FIRST_OUTPUT_FILE), 0);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_NEXT_OUTPUT_FILE, 0, Host::Arg(&got)), 0);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_CLEAR_OUTPUT_FILES), 0);
  // Succeeds on an empty list, because the built names are still valid. The end of the list is
  // reported by NEXT.
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_FIRST_OUTPUT_FILE), 0);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_NEXT_OUTPUT_FILE, 0, Host::Arg(&got)), 2);

  // A base name of 259 characters plus the source token does not fit: names invalid, the
  // summary says why.
  auto& files = reinterpret_cast<CTPIBaseDstInstance*>(inst_)->Files();
  *files.UseSource() = 1;
  // Tells two outcomes apart: 250 characters are accepted as a base name although no valid output
  // names result, whereas the 260 characters below are refused outright with 2.
  std::string base(250, 'n');
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_SET_BASE_FILE_NAME, 0, Host::Arg(base.c_str())),
            TPI_CONFIG_UNCHANGED);
  EXPECT_FALSE(files.NamesValid());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(files.DisplayText()).rfind("The file name template", 0), 0u);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_FIRST_OUTPUT_FILE), 2);
  std::string too_long(260, 'x');
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_SET_BASE_FILE_NAME, 0, Host::Arg(too_long.c_str())), 2);
}

TEST_F(Destination, StartAndStopAnnounceTheOutputsAndErrorsNameTheFirst) {
  // Both notifications are registered before Start, or the names announced there would be missed.
  host_.SetTextNotification(TPI_HOST_OUTPUT_FILE_ADDED);
  host_.SetTextNotification(TPI_HOST_OUTPUT_FILE_DONE);
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_TARGET_PATH, 0, Host::Arg("/out")),
            TPI_CONFIG_UNCHANGED);
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_BASE_FILE_NAME, 0, Host::Arg("clip")),
            TPI_CONFIG_UNCHANGED);
  // Start writes into this record; word 1 changes from 0 to 1.
  uint32_t record[4] = {};
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_START, 0, Host::Arg(record)), 0);
  EXPECT_EQ(record[1], 1u);
  const std::vector<std::string> names = {"/out/clip.mpg", "/out/clip.ac3"};
  EXPECT_EQ(host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_ADDED), names);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_STOP, 4, 0), 0);
  EXPECT_EQ(host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE), names);
  TPIErrorInfo info{};
  // The command answers 2 because the code has no translated error, yet the path is filled in with
  // the first output name.
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_GET_ERROR_INFO, 0x3FFFF, Host::Arg(&info)), 2);
  EXPECT_STREQ(info.path, "/out/clip.mpg");
  // An edit of the handler's own setting rebuilds the names instead of reaching the hook.
  auto& files = reinterpret_cast<CTPIBaseDstInstance*>(inst_)->Files();
  // Changes the text in place, as a settings dialog would through the item's value pointer. The
  // summary follows only once the change is announced.
  std::strcpy(files.BaseName(), "other");
  TPIConfigItem item{};
  // The item is otherwise empty, so the setting is recognised by the address of its storage. The
  // unrelated variable below has another address and therefore reaches the hook.
  item.value = files.BaseName();
  host_.ClearRecords();
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0, Host::Arg(&item)),
            TPI_CONFIG_UNCHANGED);
  EXPECT_TRUE(host_.NotificationTexts(tpitest::kTraceNotify).empty());
  EXPECT_STREQ(files.DisplayText(), "/out/other(mpg/ac3)");
  int32_t unrelated = 0;
  item.value = &unrelated;
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_CONFIG_CHANGED, 0, Host::Arg(&item)),
            TPI_CONFIG_UNCHANGED);
  EXPECT_EQ(host_.NotificationTexts(tpitest::kTraceNotify),
            std::vector<std::string>{"OnConfigChanged"});
}

TEST_F(Destination, TemplateCarriesTheSourceToken) {
  auto& files = reinterpret_cast<CTPIBaseDstInstance*>(inst_)->Files();
  *files.UseSource() = 1;
  EXPECT_EQ(files.SetFolder("/out"), TPI_CONFIG_UNCHANGED);
  EXPECT_EQ(files.SetBaseFileName("clip"), TPI_CONFIG_UNCHANGED);
  // The escape ends after "1e" because 's' is not a hex digit, so the token is the character 0x1E
  // followed by 's', appended to the base name.
  EXPECT_EQ(files.GetTemplate(), std::string("clip\x1es"));
  EXPECT_TRUE(files.NamesValid());
}

// A base name is a name: its folders are dropped, so every output stays in the target folder.
TEST_F(Destination, BaseNameIsCutToItsLastPart) {
  struct Case {
    // Both slash and backslash separate folders. What follows the last one is the name: "a\..\b"
    // gives "b", while "sub/" leaves nothing and "x/.." leaves only dots, so no names can be made.
    // The "%s" is kept as plain text.
    const char* base;
    const char* tmpl;  // "" when no names can be made from it
  } cases[] = {
      {"../escaped/%s_DVD", "%s_DVD"},
      {"a\\..\\b", "b"},
      {"/etc/clip", "clip"},
      {"sub/", ""},
      {"..", ""},
      {"x/..", ""},
      {"clip", "clip"},
  };
  auto& files = reinterpret_cast<CTPIBaseDstInstance*>(inst_)->Files();
  EXPECT_EQ(files.SetFolder("/out"), TPI_CONFIG_UNCHANGED);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    // The answer is the same for usable and unusable names, so a caller has to ask NamesValid to
    // know whether outputs exist.
    EXPECT_EQ(files.SetBaseFileName(c.base), TPI_CONFIG_UNCHANGED);
    EXPECT_EQ(files.GetTemplate(), c.tmpl);
    EXPECT_EQ(files.NamesValid(), c.tmpl[0] != 0);
    for (const std::string& name : files.CurrentFileNames())
      EXPECT_EQ(name.rfind("/out/", 0), 0u) << name;
  }
}

TEST_F(Destination, CommandsRouteToTheDestinationHooks) {
  struct Case {
    uint32_t command;
    uintptr_t p1, p2;
    const char* hook;
  };
  TPITargetStreamInfo tsi{};
  // The two AUX codes reach other hooks here than on a source instance, where they are traced as
  // OnSetStatusCallback and OnSetSampleCallback: the same code is routed by the kind of instance.
  const Case cases[] = {
      {TPI_CMD_GET_TARGET_STREAM_INFO, 0, Host::Arg(&tsi), "OnGetTargetStreamInfo"},
      {TPI_CMD_DST_SET_STATUS_CALLBACK, 0, 0, "OnSetStatusCallback"},
      {TPI_CMD_DST_SET_SAMPLE_CALLBACK, 0, 0, "OnSetSampleCallback"},
      {TPI_CMD_AUX_SET_STATUS_HOOK, 0, 0, "Reserved66"},
      {TPI_CMD_AUX_SET_SAMPLE_HOOK, 0, 0, "OnWriteSample"},
      {TPI_CMD_RESERVED_22013, 0, 0, "Reserved22013"},
      {TPI_CMD_RESERVED_22014, 0, 0, "Reserved22014"},
      {TPI_CMD_START, 0, 0, "OnStart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook);
    // As in the source routing test, clearing first makes the front of the trace belong to this
    // command, and the answer is not examined.
    host_.ClearRecords();
    host_.Execute(inst_, c.command, c.p1, c.p2);
    auto trace = host_.NotificationTexts(tpitest::kTraceNotify);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front(), c.hook);
  }
  // Source commands never reach a destination.
  for (uint32_t cmd : {TPI_CMD_OPEN_SOURCE, TPI_CMD_SET_IN_POINT, TPI_CMD_ADD_MARKER})
    EXPECT_EQ(host_.Execute(inst_, cmd, 0, 0), 2);
}

}  // namespace
