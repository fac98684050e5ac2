// Droplets: the written file's layout, the launcher started as a user drops files on it, the
// damaged droplet, the writer's refusals and the launcher's reference expansion.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "droplet/droplet_file.h"
#include "droplet/launcher_image.h"
#include "droplet/resource_section.h"
#include "platform/registry.h"
#include "tv3test/support.h"

namespace droplet {
namespace {

// Droplets are written into temporary folders and then either compared byte by byte or run, with
// the started program reporting what it received. The DropletTest fixture supplies the icon group
// and, through the environment, the path of that report, which ProbeRecord waits for and splits.
// The remaining tests call the trailer reader, the writer or the expansion code directly and start
// no process. Offsets into written files are counted from the end or from the launcher image's
// size, since the image comes first.
constexpr char kGuid[] = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
// Icons are registered under this handle and requested through the settings' module field, so both
// sides have to use the same one.
const platform::resources::ModuleHandle kModule =
    platform::resources::ModuleOf(reinterpret_cast<const void*>(&LauncherImage));

// A 32x32 8-bit icon image whose pixels all hold `fill`.
std::vector<uint8_t> SlotIcon(uint8_t fill) {
  std::vector<uint8_t> data(kIconSlotSize, 0);
  // The height of 64 is twice the icon's 32 because an icon bitmap counts its pixels and its mask
  // together. The 1152 is 1024 pixel bytes plus a 128-byte mask (32 rows of 4 bytes).
  IconBitmapHeader h{40, 32, 64, 1, 8, 0, 1152, 0, 0, 0, 0};
  std::memcpy(data.data(), &h, sizeof h);
  // Pixels start after the 40-byte header and the colour table of 256 entries of 4 bytes. The
  // palette and mask stay zero; with them the image comes to 40 + 1024 + 1152 = 2216 bytes.
  std::memset(data.data() + 40 + 1024, fill, 1024);
  return data;
}

DropletSettings MainProgramSettings(const std::string& program, const char* action) {
  DropletSettings s;
  s.flags = DS_ICON_RESOURCE | DS_APPLICATION | DS_VALID;  // 0x1A, as the droplet dialog
  s.module = kModule;
  s.icon_resource = 123;
  snprintf(s.application, sizeof s.application, "%s", program.c_str());
  // dummyArg only holds the place of the program's name: BuildLaunchArguments overwrites the first
  // word with the application. An empty action adds no trailing blank.
  snprintf(s.command_line, sizeof s.command_line, "dummyArg /Droplet%s%s%s", kGuid,
           *action ? " " : "", action);
  return s;
}

class DropletTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");  // messages go to standard error only
    // The 16x16 image is listed first, so a writer that simply took the first entry would fail the
    // comparison with SlotIcon(7).
    RegisterGroupIcon(kModule, 123,
                      {{16, 16, std::vector<uint8_t>(296, 1)}, {32, 32, SlotIcon(7)}});
    probe_out_ = dir_.File("probe.out");
    // Passed through the environment because the probe is started by the launcher, not by the
    // test; its argument list is the thing under test and must stay untouched.
    setenv("DROPLET_PROBE_OUT", probe_out_.c_str(), 1);
  }
  void TearDown() override { unsetenv("DROPLET_PROBE_OUT"); }

  // What the stand-in program recorded: its working folder, then its arguments. The launcher
  // does not wait for it, so the record is awaited (generously).
  std::vector<std::string> ProbeRecord() {
    // Waits up to 6000 x 10 ms, about a minute. The probe writes to a .part file and renames it
    // when done, so once this name exists the record is complete.
    for (int i = 0; i < 6000 && access(probe_out_.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<uint8_t> bytes = tv3test::ReadFile(probe_out_);
    std::vector<std::string> parts;
    std::string part;
    for (uint8_t b : bytes) {
      // Each text ends at its zero byte, so an empty argument is kept as an empty string.
      if (b == 0) {
        parts.push_back(part);
        part.clear();
      } else {
        part.push_back(char(b));
      }
    }
    return parts;
  }

  // Each test gets a new fixture and with it a new folder, so a probe file found there cannot come
  // from an earlier test.
  tv3test::TempDir dir_;
  std::string probe_out_;
};

TEST_F(DropletTest, WrittenDropletEndsWithRecordAndTrailer) {
  const std::string path = dir_.File("Convert.EXE");
  DropletSettings s = MainProgramSettings(DROPLET_PROBE, "/Queue");
  ASSERT_EQ(WriteDroplet(path.c_str(), &s), DROPLET_OK);

  std::span<const uint8_t> image = LauncherImage();
  const std::vector<uint8_t> file = tv3test::ReadFile(path);
  // The layout is the launcher image, one separating 0xFF byte, the 2572-byte record and the
  // 16-byte trailer. This must be an ASSERT, because the pointers below rely on the size.
  ASSERT_EQ(file.size(), image.size() + 1 + 2572 + 16);
  EXPECT_EQ(file[image.size()], 0xFF);

  // The launcher's first icon image was replaced by the module's 32x32 one; the rest of the
  // image is the launcher's own.
  const long slot = FindIconSlot(image);
  // Has to stop the test on failure, as slot is used as an offset into both buffers.
  ASSERT_GT(slot, 0);
  const std::vector<uint8_t> icon = SlotIcon(7);
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), file.begin() + slot));
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + slot, file.begin()));
  EXPECT_TRUE(std::equal(image.begin() + slot + kIconSlotSize, image.end(),
                         file.begin() + slot + kIconSlotSize));

  const uint8_t* record = file.data() + image.size() + 1;
  const uint8_t* trailer = record + 2572;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(trailer), 4), "MLTS");
  // The fields are copied out because the trailer follows data of arbitrary length and may not be
  // aligned for a 32-bit read.
  uint32_t kind, length, sum;
  std::memcpy(&kind, trailer + 4, 4);
  std::memcpy(&length, trailer + 8, 4);
  std::memcpy(&sum, trailer + 12, 4);
  EXPECT_EQ(kind, 0x1FEC8ACDu);
  EXPECT_EQ(length, 2572u);
  // The checksum is the plain sum of the record's bytes, without the trailer. At most it is 2572 x
  // 255 = 655860, so 32 bits cannot overflow.
  uint32_t expected_sum = 0;
  for (int i = 0; i < 2572; ++i) expected_sum += record[i];
  EXPECT_EQ(sum, expected_sum);

  DropletRecord r;
  std::memcpy(&r, record, sizeof r);
  EXPECT_EQ(r.options, 0u);
  EXPECT_STREQ(r.application, DROPLET_PROBE);
  EXPECT_EQ(std::string(r.command_line), std::string("dummyArg /Droplet") + kGuid + " /Queue");
  EXPECT_STREQ(r.working_folder, "");

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, so these must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(DropletTest, DroppedFilesFollowTheStoredArguments) {
  const std::string path = dir_.File("Queue.EXE");
  DropletSettings s = MainProgramSettings(DROPLET_PROBE, "/Queue");
  ASSERT_EQ(WriteDroplet(path.c_str(), &s), DROPLET_OK);
  std::string err;
  EXPECT_EQ(tv3test::Run({path, "a", "b c"}, nullptr, &err), 0) << err;
  std::vector<std::string> rec = ProbeRecord();
  ASSERT_FALSE(rec.empty());
  rec.erase(rec.begin());  // the working folder
  // dummyArg is gone, replaced by the application, and "b c" arrives as one argument because
  // dropped names are added after the splitting.
  EXPECT_EQ(rec, (std::vector<std::string>{DROPLET_PROBE, std::string("/Droplet") + kGuid, "/Queue",
                                           "a", "b c"}));
}

TEST_F(DropletTest, WorkingFolderAndReferencesOfTheRecord) {
  tv3test::ScopedRegistry registry;
  ASSERT_TRUE(platform::registry::SetString(platform::registry::Root::LocalMachine,
                                            "SOFTWARE\\Droplet Test", "Action", "/Start"));
  setenv("DROPLET_TEST_PROGRAM", DROPLET_PROBE, 1);
  const std::string path = dir_.File("refs");
  DropletSettings s;
  // DS_APPLICATION is left out, so the program has to come from the first word of the command
  // line.
  s.flags = DS_VALID | DS_WORKING_FOLDER;
  // snprintf halves each %%, so the record holds 100%%, which the launcher's expansion then turns
  // into 100%. The registry key contains a blank; it does not split the word because references
  // are replaced before the text is split.
  snprintf(s.command_line, sizeof s.command_line,
           "%%DROPLET_TEST_PROGRAM%% \"two words\" $HKLM\\SOFTWARE\\Droplet Test\\Action$ 100%%%%");
  snprintf(s.working_folder, sizeof s.working_folder, "%s", dir_.path().c_str());
  ASSERT_EQ(WriteDroplet(path.c_str(), &s), DROPLET_OK);
  EXPECT_EQ(tv3test::Run({path, "x"}), 0);
  std::vector<std::string> rec = ProbeRecord();
  // The probe reports getcwd, which resolves links, so dir_.path() must be an absolute path
  // without symbolic links for the first entry to match.
  EXPECT_EQ(rec, (std::vector<std::string>{dir_.path(), DROPLET_PROBE, "two words", "/Start",
                                           "100%", "x"}));
  unsetenv("DROPLET_TEST_PROGRAM");
}

TEST_F(DropletTest, DamagedDropletStartsNothing) {
  const std::string good = dir_.File("good");
  DropletSettings s = MainProgramSettings(DROPLET_PROBE, "/Start");
  ASSERT_EQ(WriteDroplet(good.c_str(), &s), DROPLET_OK);
  const std::vector<uint8_t> bytes = tv3test::ReadFile(good);
  // Counted back from the end: 16 trailer bytes, preceded by the 2572 of the record.
  const size_t record = bytes.size() - 16 - 2572;
  struct Case {
    const char* name;
    size_t offset;  // the byte changed (from the start), or SIZE_MAX to cut the file
    uint8_t value;
  };
  // Every case but the last changes one byte. The trailer's numbers are little-endian: the length
  // 2572 is 0x0A0C, so 0x0B in its lowest byte makes it 2571. Flipping the lowest bit of a record
  // byte moves the sum by one, and the checksum case changes the stored sum instead.
  const Case cases[] = {
      {"record byte", record + 300, uint8_t(bytes[record + 300] ^ 0x01)},
      {"magic", bytes.size() - 16, 'X'},
      {"kind", bytes.size() - 12, 0x12},
      {"length", bytes.size() - 8, 0x0B},
      {"checksum", bytes.size() - 4, uint8_t(bytes[bytes.size() - 4] + 1)},
      {"truncated", SIZE_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> damaged = bytes;
    // Keeps 100 bytes of the record, so the file's last 16 bytes are record data where a trailer
    // is expected.
    if (c.offset == SIZE_MAX)
      damaged.erase(damaged.begin() + long(record) + 100, damaged.end());
    else
      damaged[c.offset] = c.value;
    const std::string path = dir_.File(c.name);
    ASSERT_TRUE(tv3test::WriteFile(path, damaged.data(), damaged.size()));
    // WriteFile is not the droplet writer, so the execute permission needed to run the copy is set
    // here.
    chmod(path.c_str(), 0755);
    std::string err;
    EXPECT_EQ(tv3test::Run({path, "a"}, nullptr, &err), 1);
    EXPECT_EQ(err, "Invalid Configuration!\n");
    EXPECT_NE(access(probe_out_.c_str(), F_OK), 0);  // nothing was started
  }
}

// The record is intact here, so the launcher gets past its configuration check and fails only when
// starting the program; the separate message tells the two failures apart.
TEST_F(DropletTest, MissingProgramFailsToLaunch) {
  const std::string path = dir_.File("missing");
  DropletSettings s = MainProgramSettings(dir_.File("no-such-program"), "");
  ASSERT_EQ(WriteDroplet(path.c_str(), &s), DROPLET_OK);
  std::string err;
  EXPECT_EQ(tv3test::Run({path, "a"}, nullptr, &err), 1);
  EXPECT_EQ(err, "Failed to launch application!\n");
}

TEST(DropletTrailer, ReadResults) {
  tv3test::TempDir dir;
  const std::string path = dir.File("t");
  std::vector<uint8_t> record(40);
  for (size_t i = 0; i < record.size(); ++i) record[i] = uint8_t(200 + i);
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  // Stands for the launcher image: the reader has to find the record from the end of the file,
  // whatever precedes it.
  fputs("prefix", f);
  EXPECT_EQ(AppendSettingsTrailer(f, 77, record.data(), 0), -4);
  ASSERT_EQ(AppendSettingsTrailer(f, 77, record.data(), int(record.size())), 0);
  fclose(f);
  std::vector<uint8_t> out(40);
  EXPECT_EQ(ReadSettingsTrailer(path.c_str(), 77, out.data(), 40), 40);
  EXPECT_EQ(out, record);
  EXPECT_EQ(ReadSettingsTrailer(path.c_str(), 77, nullptr, 0), 40);  // the stored length
  // A wrong kind gives -3, a buffer one byte too small -4 and a missing file -5, so callers can
  // tell these apart.
  EXPECT_EQ(ReadSettingsTrailer(path.c_str(), 78, out.data(), 40), -3);
  EXPECT_EQ(ReadSettingsTrailer(path.c_str(), 77, out.data(), 39), -4);
  EXPECT_EQ(ReadSettingsTrailer(dir.File("none").c_str(), 77, out.data(), 40), -5);

  // A stored kind of 0 is taken for any kind; one changed record byte fails the sum.
  std::vector<uint8_t> bytes = tv3test::ReadFile(path);
  // The kind lies 4 bytes into the 16-byte trailer, hence 12 from the end. The sum covers only the
  // record, so it still matches after this change.
  std::memset(bytes.data() + bytes.size() - 12, 0, 4);
  ASSERT_TRUE(tv3test::WriteFile(path, bytes.data(), bytes.size()));
  EXPECT_EQ(ReadSettingsTrailer(path.c_str(), 78, out.data(), 40), 40);
  // Offset 10 is past the 6-byte prefix and inside the 40-byte record. Flipping the top bit shifts
  // the byte by 128, so the sum must differ.
  bytes[10] ^= 0x80;
  ASSERT_TRUE(tv3test::WriteFile(path, bytes.data(), bytes.size()));
  EXPECT_EQ(ReadSettingsTrailer(path.c_str(), 78, out.data(), 40), -1);
  // A file shorter than its trailer.
  ASSERT_TRUE(tv3test::WriteFile(path, "MLTS", 4));
  // The right tag alone is not enough: 4 bytes cannot hold the 16-byte trailer.
  EXPECT_EQ(ReadSettingsTrailer(path.c_str(), 77, out.data(), 40), -3);
}

TEST(DropletWriter, Refusals) {
  tv3test::TempDir dir;
  // Group 123, which one case below uses, is registered in DropletTest::SetUp; this test adds only
  // 124. The 744 bytes are a 40-byte header, 64 of palette, 512 of pixels and 128 of mask.
  RegisterGroupIcon(kModule, 124, {{32, 32, std::vector<uint8_t>(744, 0)}});  // 4-bit only
  // An icon file header announcing one image, then the start of its entry: 16x16 at 8 bits. The
  // resize zero-fills the rest of the 22 header and entry bytes plus 40 more, so the file is
  // readable but offers no 32x32 image.
  std::vector<uint8_t> bad_ico = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 8, 0};
  bad_ico.resize(22 + 40);
  const std::string ico = dir.File("bad.ico");
  ASSERT_TRUE(tv3test::WriteFile(ico, bad_ico.data(), bad_ico.size()));

  struct Case {
    const char* name;
    uint32_t flags;
    uint32_t icon;
    std::string icon_file;
    std::string folder;
    bool own_image;  // an image without our resource section
    int result;
  };
  const std::string unwritable = dir.File("no-such-folder");
  const Case cases[] = {
      {"not valid", DS_APPLICATION, 0, "", dir.path(), false, DROPLET_INVALID_ARGUMENTS},
      {"no icon group", DS_VALID | DS_ICON_RESOURCE, 999, "", dir.path(), false,
       DROPLET_ICON_RESOURCE_MISSING},
      {"no 8-bit icon", DS_VALID | DS_ICON_RESOURCE, 124, "", dir.path(), false,
       DROPLET_ICON_RESOURCE_MISSING},
      {"icon file missing", DS_VALID | DS_ICON_FILE, 0, dir.File("none.ico"), dir.path(), false,
       DROPLET_ICON_FILE_UNUSABLE},
      {"icon file without 32x32", DS_VALID | DS_ICON_FILE, 0, ico, dir.path(), false,
       DROPLET_ICON_FILE_UNUSABLE},
      {"image without slot", DS_VALID | DS_ICON_RESOURCE, 123, "", dir.path(), true,
       DROPLET_NO_ICON_SLOT},
      {"folder missing", DS_VALID, 0, "", unwritable, false, DROPLET_WRITE_FAILED},
  };
  // Filler without any resource section. Its case names a usable icon, so the refusal can only
  // come from the image.
  const std::vector<uint8_t> plain(4096, 0x90);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropletSettings s;
    s.flags = c.flags;
    s.module = kModule;
    s.icon_resource = c.icon;
    s.icon_file = c.icon_file;
    const std::string path = c.folder + "/droplet";
    const int rc =
        c.own_image ? WriteDropletImage(path.c_str(), &s, plain) : WriteDroplet(path.c_str(), &s);
    EXPECT_EQ(rc, c.result);
    EXPECT_NE(access(path.c_str(), F_OK), 0);  // nothing left behind
  }
  // Nothing but the written droplets is ever left in the folder.
  EXPECT_EQ(access((dir.path() + "/droplet.XXXXXX").c_str(), F_OK), -1);
}

TEST(DropletWriter, IconFromAnIcoFile) {
  tv3test::TempDir dir;
  const std::vector<uint8_t> icon = SlotIcon(42);
  std::vector<uint8_t> ico = {0, 0, 1, 0, 2, 0};
  // Writes a 16-byte directory entry with only the low 16 bits of size and offset, enough for
  // values below 65536: 2216 is 0x08A8 and is stored as A8 08.
  auto entry = [&ico](uint8_t w, uint32_t bytes, uint32_t offset) {
    const uint8_t e[16] = {w,
                           w,
                           0,
                           0,
                           1,
                           0,
                           8,
                           0,
                           uint8_t(bytes),
                           uint8_t(bytes >> 8),
                           0,
                           0,
                           uint8_t(offset),
                           uint8_t(offset >> 8),
                           0,
                           0};
    ico.insert(ico.end(), e, e + 16);
  };
  // Image data starts after the 6-byte header and two 16-byte entries, at 38. The second image
  // follows the first one's 296 bytes, at 334.
  entry(16, 296, 38);
  entry(32, 2216, 38 + 296);
  // Fills the 16x16 image with zeros up to exactly 334, the offset announced for the 32x32 one.
  ico.resize(38 + 296, 0);
  ico.insert(ico.end(), icon.begin(), icon.end());
  ASSERT_TRUE(tv3test::WriteFile(dir.File("i.ico"), ico.data(), ico.size()));
  DropletSettings s;
  // No program is set and the writer still accepts the settings; that check belongs to
  // BuildLaunchArguments.
  s.flags = DS_VALID | DS_ICON_FILE;
  s.icon_file = dir.File("i.ico");
  const std::string path = dir.File("d");
  ASSERT_EQ(WriteDroplet(path.c_str(), &s), DROPLET_OK);
  const std::vector<uint8_t> file = tv3test::ReadFile(path);
  const long slot = FindIconSlot(LauncherImage());
  ASSERT_GT(slot, 0);
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), file.begin() + slot));
}

TEST(DropletReferences, Expansion) {
  tv3test::ScopedRegistry registry;
  ASSERT_TRUE(platform::registry::SetString(platform::registry::Root::LocalMachine, "SOFTWARE\\Key",
                                            "Value", "from-registry"));
  ASSERT_TRUE(platform::registry::SetString(platform::registry::Root::CurrentUser, "SOFTWARE\\Key",
                                            "Value", "from-user"));
  // The value contains both delimiters, so a second scan over inserted text would show up in the
  // results.
  setenv("DROPLET_REF", "R%EF$", 1);
  unsetenv("DROPLET_UNSET");
  struct Case {
    const char* text;
    const char* result;
  };
  // In "$$5" the empty reference yields one $, and the scan goes on at the 5. In the last case the
  // first of the two middle % signs closes the first reference, so the pair is not read as a
  // doubled sign. An unknown root such as HKCR, or a reference under four characters, expands to
  // nothing.
  const Case cases[] = {
      {"a %DROPLET_REF% b", "a R%EF$ b"},  // values are not expanded again
      {"100%%", "100%"},
      {"$$5", "$5"},
      {"50% off", "50% off"},  // unmatched: left as it is
      {"[%DROPLET_UNSET%]", "[]"},
      {"$HKLM\\SOFTWARE\\Key\\Value$", "from-registry"},
      {"$HKCU\\SOFTWARE\\Key\\Value$", "from-user"},
      {"$HKCR\\SOFTWARE\\Key\\Value$", ""},
      {"$HKLM\\SOFTWARE\\Key\\Missing$", ""},
      {"$HK$", ""},
      {"%DROPLET_REF%%DROPLET_REF%", "R%EF$R%EF$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    ASSERT_TRUE(ExpandReferences(c.text, &out));
    EXPECT_EQ(out, c.result);
  }
  // One byte over the limit of 1024 for a single value; the expansion fails instead of cutting the
  // value short.
  setenv("DROPLET_REF", std::string(1025, 'x').c_str(), 1);
  std::string out;
  EXPECT_FALSE(ExpandReferences("%DROPLET_REF%", &out));
  unsetenv("DROPLET_REF");
}

TEST(DropletReferences, UnterminatedFieldIsRefused) {
  DropletRecord r;
  std::memset(&r, 0, sizeof r);
  // Fills the whole field, leaving no zero byte in it; turning it into a string would read on into
  // whatever follows.
  std::memset(r.command_line, 'a', sizeof r.command_line);
  std::vector<std::string> argv;
  std::string folder;
  EXPECT_FALSE(BuildLaunchArguments(r, {}, &argv, &folder));
  // Now every field is terminated but empty. The dropped "a" must not move up and become the
  // program.
  std::memset(&r, 0, sizeof r);
  EXPECT_FALSE(BuildLaunchArguments(r, {"a"}, &argv, &folder));  // no program at all
}

}  // namespace
}  // namespace droplet
