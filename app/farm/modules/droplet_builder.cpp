// The droplet builder's rules and the creation of a droplet.
#include "tv3farm/droplet_builder.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "droplet/droplet_file.h"
#include "platform/registry.h"
#include "platform/resources.h"

namespace tv3farm {

namespace {

namespace reg = platform::registry;
using platform::resources::StringEntry;

// The address of this table is also the key to the module: registration, lookup and the icon calls
// all pass ModuleOf(kStrings). A new id belongs in the Japanese table below as well.
const StringEntry kStrings[] = {
    {IDS_DROPLET_NO_NAME, "Please enter a name for the droplet."},
    {IDS_DROPLET_NOT_WRITTEN, "The droplet could not be written."},
    {IDS_DROPLET_REPLACE, "A file of that name exists. Replace it?"},
    {IDS_DROPLET_NO_TARGET_FOLDER,
     "This template does not keep its own target folder: converted files will be written "
     "beside their sources. Create the droplet anyway?"},
    {IDS_DROPLET_ACTION_OPEN, "Open Transvue 3 with the files"},
    {IDS_DROPLET_ACTION_CONVERT, "Open Transvue 3 and convert the files"},
    {IDS_DROPLET_ACTION_QUEUE, "Queue the files to the render farm"},
    {IDS_DROPLET_NO_FOLDER, "Please choose the folder the droplet is written to."},
};
const StringEntry kStringsJapanese[] = {
    {IDS_DROPLET_NO_NAME, "ドロップレットの名前を入力してください。"},
    {IDS_DROPLET_NOT_WRITTEN, "ドロップレットを書き込めませんでした。"},
    {IDS_DROPLET_REPLACE, "同じ名前のファイルがあります。置き換えますか?"},
    {IDS_DROPLET_NO_TARGET_FOLDER,
     "このテンプレートは独自のターゲット フォルダを持ちません: 変換したファイルはソースの"
     "隣に書き出されます。それでもドロップレットを作成しますか?"},
    {IDS_DROPLET_ACTION_OPEN, "ファイルを Transvue 3 で開く"},
    {IDS_DROPLET_ACTION_CONVERT, "Transvue 3 を開いてファイルを変換する"},
    {IDS_DROPLET_ACTION_QUEUE, "ファイルをレンダー ファームのキューに登録する"},
    {IDS_DROPLET_NO_FOLDER, "ドロップレットを書き込むフォルダを選んでください。"},
};
// Runs during static initialisation. The Japanese strings go under the module of kStrings too, so
// one id finds either language.
const bool kRegistered = [] {
  platform::resources::RegisterStringTable(platform::resources::ModuleOf(kStrings),
                                           platform::resources::kLanguageDefault, kStrings,
                                           sizeof kStrings / sizeof kStrings[0], false);
  platform::resources::RegisterStringTable(
      platform::resources::ModuleOf(kStrings), platform::resources::kLanguageJapanese,
      kStringsJapanese, sizeof kStringsJapanese / sizeof kStringsJapanese[0], false);
  return true;
}();

// Cuts the text to size - 1 bytes and adds a zero: with size 4, "abcdef" becomes "abc". The size
// must be at least 1, since 0 - 1 would wrap round to a huge value.
void CopyField(char* out, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

}  // namespace

std::string DropletText(uint32_t id) {
  (void)kRegistered;
  return platform::resources::LoadString(platform::resources::ModuleOf(kStrings), id).value_or("");
}

DropletChoices LoadDropletChoices() {
  DropletChoices c;
  c.category = reg::GetString(reg::Root::CurrentUser, kDropletsKey, "LastCategory").value_or("");
  c.folder = reg::GetString(reg::Root::CurrentUser, kDropletsKey, "LastPath").value_or("");
  c.category = c.category.substr(0, 1299);
  c.folder = c.folder.substr(0, 1299);
  c.action = reg::GetDword(reg::Root::CurrentUser, kDropletsKey, "LastAction").value_or(0);
  // The action doubles as the row of the dialog's action list, so a stored 7 falls back to 0, the
  // plain open.
  if (c.action > 2) c.action = 0;
  return c;
}

void SaveDropletChoices(const DropletChoices& c) {
  reg::SetString(reg::Root::CurrentUser, kDropletsKey, "LastCategory", c.category);
  reg::SetString(reg::Root::CurrentUser, kDropletsKey, "LastPath", c.folder);
  reg::SetDword(reg::Root::CurrentUser, kDropletsKey, "LastAction", c.action);
}

// Case is ignored: "Reel.exe" stays as typed, while "Reel" becomes "Reel.EXE". The length test
// keeps the pointer from starting before a short name.
std::string DropletFileName(const std::string& name) {
  if (name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0) return name;
  return name + ".EXE";
}

std::string DropletCommandLine(const TPIGuid& g, uint32_t action) {
  char id[40];
  snprintf(id, sizeof id, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
           g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
           g.Data4[6], g.Data4[7]);
  // The id follows /Droplet without a space. Action 2 gives "dummyArg /Droplet{...} /Queue";
  // action 0 adds no switch.
  std::string line = std::string("dummyArg /Droplet") + id;
  if (action == 1) line += " /Start";
  if (action == 2) line += " /Queue";
  return line;
}

// Five characters go to the separator and a four-character extension: a folder of 40 leaves 257 -
// 40 - 5 = 212 for the name. From 252 characters on the result is zero or negative, which
// SetFolder handles.
int DropletNameLimit(const std::string& folder) {
  return 257 - int(folder.size()) - int(strlen("\\.lnk"));
}

// StayOpen keeps the dialog up for a correction; Closed and Written both let OnOK end it. In the
// prompts, tell takes finished text but ask takes a string id.
DropletResult CreateDroplet(const std::string& category, const std::string& folder,
                            const std::string& name, const VNTPresetInfo* chosen, uint32_t action,
                            const std::string& program, const DropletPrompts& prompts) {
  if (name.empty()) {
    prompts.tell(DropletText(IDS_DROPLET_NO_NAME));
    return DropletResult::StayOpen;
  }
  // With no template chosen the zeroed info is used: its flags lack the own-folder bit, so the
  // question is asked.
  VNTPresetInfo info{};
  if (chosen) info = *chosen;
  if (!(info.flags & VNT_PRESET_OWN_FOLDER) && !prompts.ask(IDS_DROPLET_NO_TARGET_FOLDER))
    return DropletResult::StayOpen;
  const std::string file_name = DropletFileName(name);
  // Without a folder nothing can be written: said, and the dialog stays for a folder.
  if (folder.empty()) {
    prompts.tell(DropletText(IDS_DROPLET_NO_FOLDER));
    return DropletResult::StayOpen;
  }
  // Saved before the disk is touched, so the choices are remembered even if the user then declines
  // to replace a file.
  SaveDropletChoices({category, folder, action});
  const std::string path = folder + (folder.back() == '/' ? "" : "/") + file_name;
  if (access(path.c_str(), F_OK) == 0) {
    if (!prompts.ask(IDS_DROPLET_REPLACE)) return DropletResult::StayOpen;
    if (unlink(path.c_str()) != 0) {
      prompts.tell(DropletText(IDS_DROPLET_NOT_WRITTEN));
      return DropletResult::StayOpen;
    }
  }
  if (program.empty()) return DropletResult::Closed;
  RegisterProgramIcon();
  droplet::DropletSettings s;
  s.flags = droplet::DS_ICON_RESOURCE | droplet::DS_APPLICATION | droplet::DS_VALID;
  s.module = platform::resources::ModuleOf(kStrings);
  s.icon_resource = 123;
  CopyField(s.application, sizeof s.application, program);
  CopyField(s.command_line, sizeof s.command_line, DropletCommandLine(info.template_id, action));
  // CopyField has already cut a path this long, and a droplet holding a cut path could not find
  // its program. The >= keeps room for the zero byte.
  if (program.size() >= sizeof s.application ||
      droplet::WriteDroplet(path.c_str(), &s) != droplet::DROPLET_OK) {
    prompts.tell(DropletText(IDS_DROPLET_NOT_WRITTEN));
    return DropletResult::StayOpen;
  }
  return DropletResult::Written;
}

void RegisterProgramIcon() {
  static const bool once = [] {
    // A 32x32 8-bit image: a grey ramp palette and a filled disc.
    std::vector<uint8_t> data(droplet::kIconSlotSize, 0);
    // The height is 64 because colour and mask rows are counted together, and 0x00080001 packs one
    // plane with 8 bits per pixel. The 1152 bytes are 1024 of pixels and 128 of mask, so the slot
    // must hold at least 40 + 1024 + 1152 = 2216 bytes.
    const uint32_t header[10] = {40, 32, 64, 0x00080001u, 0, 1152, 0, 0, 0, 0};
    std::memcpy(data.data(), header, sizeof header);
    for (int i = 0; i < 256; ++i) {
      // The byte order is blue, green, red: entry 200 is 200, 200, 155. The fourth byte keeps the
      // vector's zero.
      data[40 + 4 * i] = uint8_t(i);
      data[40 + 4 * i + 1] = uint8_t(i);
      data[40 + 4 * i + 2] = uint8_t(255 - i / 2);
    }
    uint8_t* pixels = data.data() + 40 + 1024;
    uint8_t* mask = pixels + 1024;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        // Doubled coordinates put the centre between pixels 15 and 16 without fractions, and 900
        // is 30 squared, a radius of 15 pixels. In row 15, x = 0 gives 961 + 1 and is outside; x =
        // 1 gives 841 + 1 and is inside.
        const int dx = 2 * x - 31, dy = 2 * y - 31;
        const bool in = dx * dx + dy * dy <= 900;
        pixels[y * 32 + x] = in ? uint8_t(64 + 5 * x) : 0;
        // A mask row takes 4 bytes with the leftmost pixel in the highest bit: x = 10 sets 0x20 in
        // byte 1 of its row.
        if (!in) mask[y * 4 + x / 8] |= uint8_t(0x80 >> (x % 8));
      }
    }
    droplet::RegisterGroupIcon(platform::resources::ModuleOf(kStrings), 123,
                               {{32, 32, std::move(data)}});
    return true;
  }();
  (void)once;
}

}  // namespace tv3farm
