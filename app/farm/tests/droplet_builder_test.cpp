// The droplet builder: names, command lines, remembered choices and the creation's questions.
#include "tv3farm/droplet_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "droplet/droplet_file.h"
#include "tv3test/support.h"

namespace tv3farm {
namespace {

// Checks the builder from its text helpers up to a complete creation. The remembered choices are
// saved and loaded inside a ScopedRegistry. CreateDroplet gets prompts that record each question
// and message and return a preset answer, and the written file is then read back through its
// settings trailer. The steps of the creation test depend on their order: the droplet written
// first is the one the replace question is later about.
TEST(DropletBuilder, NamesAndCommandLines) {
  EXPECT_EQ(DropletFileName("Convert"), "Convert.EXE");
  EXPECT_EQ(DropletFileName("Convert.exe"), "Convert.exe");
  EXPECT_EQ(DropletFileName("CONVERT.EXE"), "CONVERT.EXE");
  // There is no dot here, so exe is the whole name and not an extension, and the suffix is still
  // added.
  EXPECT_EQ(DropletFileName("exe"), "exe.EXE");
  // The first two bytes of the last array form the fourth group of the text, 8293, and the other
  // six form the fifth.
  const TPIGuid id{0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
  // The last argument picks the switch: 0 adds none, 1 adds /Start and 2 adds /Queue.
  EXPECT_EQ(DropletCommandLine(id, 0), "dummyArg /Droplet{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  EXPECT_EQ(DropletCommandLine(id, 1),
            "dummyArg /Droplet{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9} /Start");
  EXPECT_EQ(DropletCommandLine(id, 2),
            "dummyArg /Droplet{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9} /Queue");
  // The folder is 15 characters long, so 237 are left for the name.
  EXPECT_EQ(DropletNameLimit("/home/u/Desktop"), 257 - 15 - 5);
}

TEST(DropletBuilder, RememberedChoices) {
  tv3test::ScopedRegistry registry;
  DropletChoices none = LoadDropletChoices();
  EXPECT_EQ(none.action, 0u);
  EXPECT_EQ(none.folder, "");
  SaveDropletChoices({"TV\\Web", "/srv/droplets", 2});
  DropletChoices c = LoadDropletChoices();
  EXPECT_EQ(c.category, "TV\\Web");
  EXPECT_EQ(c.folder, "/srv/droplets");
  EXPECT_EQ(c.action, 2u);
}

TEST(DropletBuilder, Creation) {
  tv3test::ScopedRegistry registry;
  tv3test::TempDir dir;
  std::vector<uint32_t> asked;
  std::vector<std::string> told;
  bool answer = true;
  // Captures by reference, so changing answer between the calls changes what the next question
  // gets.
  DropletPrompts prompts{[&](uint32_t id) {
                           asked.push_back(id);
                           return answer;
                         },
                         [&](const std::string& t) { told.push_back(t); }};
  // Zeroing the whole structure makes the rest of the GUID zeros, as the command line expected
  // below shows.
  VNTPresetInfo own{};
  own.flags = VNT_PRESET_OWN_FOLDER;
  own.template_id.Data1 = 0x12345678;
  const std::string program = "/opt/transvue3/bin/Transvue3";

  EXPECT_EQ(CreateDroplet("", dir.path(), "", &own, 0, program, prompts), DropletResult::StayOpen);
  EXPECT_EQ(told.back(), "Please enter a name for the droplet.");
  // An empty folder is said, not passed over silently.
  EXPECT_EQ(CreateDroplet("", "", "Convert", &own, 0, program, prompts), DropletResult::StayOpen);
  EXPECT_EQ(told.back(), "Please choose the folder the droplet is written to.");
  // A template without its own target folder asks first; No writes nothing.
  VNTPresetInfo plain = own;
  plain.flags = 0;
  answer = false;
  EXPECT_EQ(CreateDroplet("", dir.path(), "Convert", &plain, 0, program, prompts),
            DropletResult::StayOpen);
  // Exactly one entry, so the two refusals before it asked nothing.
  EXPECT_EQ(asked, (std::vector<uint32_t>{IDS_DROPLET_NO_TARGET_FOLDER}));
  EXPECT_NE(access(dir.File("Convert.EXE").c_str(), F_OK), 0);

  answer = true;
  // Emptied so that the check after the next call proves that a template with its own folder and a
  // new file name raise no question.
  asked.clear();
  ASSERT_EQ(CreateDroplet("TV", dir.path(), "Convert", &own, 1, program, prompts),
            DropletResult::Written);
  EXPECT_TRUE(asked.empty());
  droplet::DropletRecord r;
  // The return value is the number of bytes read, so comparing it with the record's size proves
  // that the whole record is there.
  ASSERT_EQ(droplet::ReadSettingsTrailer(dir.File("Convert.EXE").c_str(),
                                         droplet::kDropletRecordKind, &r, sizeof r),
            int(sizeof r));
  EXPECT_STREQ(r.application, program.c_str());
  EXPECT_STREQ(r.command_line, "dummyArg /Droplet{12345678-0000-0000-0000-000000000000} /Start");
  struct stat st;
  ASSERT_EQ(stat(dir.File("Convert.EXE").c_str(), &st), 0);
  // The mask drops the file type bits; the droplet must be executable to be started.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A successful creation also stores the choices, here the category and action 1.
  EXPECT_EQ(LoadDropletChoices().category, "TV");
  EXPECT_EQ(LoadDropletChoices().action, 1u);

  // An existing droplet is replaced only after the question.
  answer = false;
  EXPECT_EQ(CreateDroplet("TV", dir.path(), "Convert", &own, 2, program, prompts),
            DropletResult::StayOpen);
  EXPECT_EQ(asked.back(), uint32_t(IDS_DROPLET_REPLACE));
  ASSERT_EQ(droplet::ReadSettingsTrailer(dir.File("Convert.EXE").c_str(),
                                         droplet::kDropletRecordKind, &r, sizeof r),
            int(sizeof r));
  // This call asked for action 2, so finding /Start shows that the earlier file was kept after the
  // No.
  EXPECT_NE(std::string(r.command_line).find("/Start"), std::string::npos);
  answer = true;
  EXPECT_EQ(CreateDroplet("TV", dir.path(), "Convert", &own, 2, program, prompts),
            DropletResult::Written);
  ASSERT_EQ(droplet::ReadSettingsTrailer(dir.File("Convert.EXE").c_str(),
                                         droplet::kDropletRecordKind, &r, sizeof r),
            int(sizeof r));
  EXPECT_NE(std::string(r.command_line).find("/Queue"), std::string::npos);
}

}  // namespace
}  // namespace tv3farm
