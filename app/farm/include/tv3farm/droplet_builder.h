// The droplet builder: the choices the droplet dialog remembers, the droplet's file name and
// command line, and the creation itself (questions go through the caller).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vntkrnl/records.h"

namespace tv3farm {

inline constexpr const char* kDropletsKey = "SOFTWARE\\Veltrane\\Transvue 3\\App\\Droplets";

struct DropletChoices {
  std::string category;  // "LastCategory"
  std::string folder;    // "LastPath"
  uint32_t action = 0;   // "LastAction": 0 open, 1 open and convert, 2 queue
};
DropletChoices LoadDropletChoices();
void SaveDropletChoices(const DropletChoices& c);

// Convert -> Convert.EXE; names ending in ".exe" in any case stay.
std::string DropletFileName(const std::string& name);
// "dummyArg /Droplet{GUID}" and " /Start" or " /Queue" for actions 1 and 2.
std::string DropletCommandLine(const TPIGuid& id, uint32_t action);
// The name edit's limit for a folder: 257 - folder - length of "\.lnk".
int DropletNameLimit(const std::string& folder);

// The dialog's questions and messages: `ask` answers yes (true) or no, `tell` shows a text.
struct DropletPrompts {
  std::function<bool(uint32_t string_id)> ask;
  std::function<void(const std::string& text)> tell;
};

enum class DropletResult { Written, StayOpen, Closed };

// OK of the droplet dialog: checks, questions, the remembered choices and the writing of the
// launcher with the main program's icon, path and command line. `program` is the main
// program's own path.
DropletResult CreateDroplet(const std::string& category, const std::string& folder,
                            const std::string& name, const VNTPresetInfo* chosen, uint32_t action,
                            const std::string& program, const DropletPrompts& prompts);

// Strings of the dialog.
enum DropletStringId : uint32_t {
  IDS_DROPLET_NO_NAME = 61254,
  IDS_DROPLET_NOT_WRITTEN = 61274,
  IDS_DROPLET_REPLACE = 61275,
  IDS_DROPLET_NO_TARGET_FOLDER = 61286,
  IDS_DROPLET_ACTION_OPEN = 61309,
  IDS_DROPLET_ACTION_CONVERT = 61310,
  IDS_DROPLET_ACTION_QUEUE = 61311,
  IDS_DROPLET_NO_FOLDER = 61444,
};
std::string DropletText(uint32_t id);

// The main program's group icon 123, which droplets carry.
void RegisterProgramIcon();

}  // namespace tv3farm
