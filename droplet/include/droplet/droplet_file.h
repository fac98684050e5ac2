// Droplet files: a copy of the launcher program with a pad byte, a settings record and a
// 16-byte trailer appended ("MLTS", kind, length, byte sum). The writer copies the launcher's
// image, can replace its icon slot, and appends the record; the launcher reads its own record
// back and starts the program it names with the dropped files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "platform/resources.h"

namespace droplet {

inline constexpr uint32_t kDropletRecordKind = 0x1FEC8ACD;
inline constexpr char kTrailerMagic[4] = {'M', 'L', 'T', 'S'};
inline constexpr uint8_t kPadByte = 0xFF;

// The settings record as it lies in the file (2572 bytes, integers little-endian).
struct DropletRecord {
  uint32_t options;
  char application[260];
  char command_line[2048];
  char working_folder[260];
};
static_assert(sizeof(DropletRecord) == 2572);
static_assert(offsetof(DropletRecord, application) == 4);
static_assert(offsetof(DropletRecord, command_line) == 264);
static_assert(offsetof(DropletRecord, working_folder) == 2312);

struct DropletTrailer {
  char magic[4];
  uint32_t kind;
  uint32_t length;
  uint32_t checksum;
};
static_assert(sizeof(DropletTrailer) == 16);

// Flag bits of DropletSettings.
inline constexpr uint32_t DS_OPTIONS = 0x01;
inline constexpr uint32_t DS_ICON_RESOURCE = 0x02;
inline constexpr uint32_t DS_ICON_FILE = 0x04;
inline constexpr uint32_t DS_APPLICATION = 0x08;
inline constexpr uint32_t DS_VALID = 0x10;
inline constexpr uint32_t DS_WORKING_FOLDER = 0x20;

// The writer's input.
struct DropletSettings {
  uint32_t flags = 0;
  uint32_t options = 0;
  platform::resources::ModuleHandle module = 0;
  uint32_t icon_resource = 0;  // with DS_ICON_RESOURCE: a group icon of `module`
  std::string icon_file;       // with DS_ICON_FILE: an .ico file
  char application[260] = {};
  char command_line[2048] = {};
  char working_folder[260] = {};
};

// Results of WriteDroplet.
enum DropletError : int {
  DROPLET_OK = 0,
  DROPLET_NO_ICON_SLOT = 1,
  DROPLET_INVALID_ARGUMENTS = 2,
  DROPLET_WRITE_FAILED = 3,
  DROPLET_ICON_RESOURCE_MISSING = 4,
  DROPLET_ICON_FILE_UNUSABLE = 5,
  DROPLET_NO_MEMORY = 6,
};

// The one icon image a droplet can carry: 32x32, 8 bits per pixel, header, palette, pixels
// and mask.
inline constexpr size_t kIconSlotSize = 2216;

// Group icons of a module, as the Windows build kept them among its resources: each image is
// one icon resource's data (bitmap header, palette, pixels, mask).
struct IconImage {
  uint8_t width = 0, height = 0;
  std::vector<uint8_t> data;
};
void RegisterGroupIcon(platform::resources::ModuleHandle module, uint32_t id,
                       std::vector<IconImage> images);

// Trailer operations. Append: 0, -4 (length 0) or -5 (write failure). Read: the length read,
// the stored length when `length` is 0, -5 the file cannot be read, -3 wrong magic or kind,
// -4 another stored length, -1 checksum differs.
int AppendSettingsTrailer(FILE* file, uint32_t kind, const void* record, int length);
int ReadSettingsTrailer(const char* path, uint32_t kind, void* record, int length);

// Writes a droplet of `image` (the launcher program) to `path` with mode 0755. A failed write
// leaves no file behind.
int WriteDropletImage(const char* path, const DropletSettings* settings,
                      std::span<const uint8_t> image);
// The same with the launcher image this program carries (dropletwriter library).
int WriteDroplet(const char* path, const DropletSettings* settings);

// Where the icon slot lies in a launcher image: its offset, or -1 when the image has none (no
// resource section of ours, or a first icon that is not a 32x32 8-bit one of kIconSlotSize).
long FindIconSlot(std::span<const uint8_t> image);

// The launcher's reference expansion: %NAME% (environment), $HKLM\KEY\VALUE$ and
// $HKCU\KEY\VALUE$ (registry texts); %% and $$ stand for themselves; an unmatched delimiter
// and the rest stay as they are; values are not expanded again. A value longer than 1024 bytes
// refuses the whole text (false).
bool ExpandReferences(const std::string& text, std::string* out);

// The argument vector the launcher starts: the record's command line split into words (runs
// of blanks separate them; double quotes group), its first word replaced by the application
// path when the record has one, then the dropped files exactly as received. False when the
// record is unusable (an unterminated field, a reference too long, no program at all).
bool BuildLaunchArguments(const DropletRecord& record, const std::vector<std::string>& dropped,
                          std::vector<std::string>* argv, std::string* working_folder);

}  // namespace droplet
