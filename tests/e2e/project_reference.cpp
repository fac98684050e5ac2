// Prints the README's section on projects: the project layout, then for every factory target
// template its class and its settings (key, value kind, what it takes, default), read from the
// target plug-ins' own settings lists through the engine, so the text follows the plug-ins.
//   build/bin/tv3_project_reference > section.md
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/guid.h"
#include "platform/module_loader.h"
#include "vntkrnl/vntkrnl.h"

namespace {

// Copies the plug-in interface's GUID field by field into the platform's own type, whose formatter
// gives the text. main uses that text twice: as the printed `Class` value and as the key that
// keeps a class from being listed again.
std::string GuidText(const TPIGuid& g) {
  platform::Guid p;
  p.data1 = g.Data1;
  p.data2 = g.Data2;
  p.data3 = g.Data3;
  std::memcpy(p.data4, g.Data4, sizeof p.data4);
  return platform::GuidToString(p);
}

// Table cells hold no "|" or line break of their own.
std::string Cell(std::string s) {
  // Each break character becomes one space, so a CR LF pair leaves two.
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  std::string out;
  for (char c : s) {
    // The pipe stays visible but escaped: `a|b` becomes `a\|b`, which Markdown does not read as a
    // column border.
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string Number(double v) {
  char b[64];
  // %g keeps six significant digits and drops trailing zeros: 0.5 prints as "0.5", 48000.0 as
  // "48000", 1234567 as "1.23457e+06".
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

// What a project may hold for the setting.
std::string Takes(CVNTProperty* p) {
  const std::string choices = p->GetChoices();
  if (!choices.empty()) {
    std::string out;
    size_t start = 0;
    // Choices are separated by line breaks, with none needed after the last. For "A\nB" (size 3)
    // the entries start at 0 and 2; the second finds no break, ends at 3 and moves start to 4,
    // which ends the loop.
    for (int i = 0; start <= choices.size(); ++i) {
      size_t end = choices.find('\n', start);
      if (end == std::string::npos) end = choices.size();
      if (i) out += ", ";
      // The number printed is the choice's stored value, asked for by index, because that is what
      // a project holds; it need not equal the index.
      out += std::to_string(p->GetChoiceValue(i)) + " " + choices.substr(start, end - start);
      start = end + 1;
    }
    return out;
  }
  // Reached only without choices. The cases must match those in Kind: a type added to one alone
  // would get an empty cell or be left out of the table.
  switch (p->GetValueType()) {
    case 1:
      return "0 or 1";
    case 2:
      return "text";
    case 4: {
      int32_t lo = 0, hi = 0;
      p->GetMinLong(&lo);
      p->GetMaxLong(&hi);
      return std::to_string(lo) + " to " + std::to_string(hi);
    }
    case 5:
    case 6: {
      double lo = 0, hi = 0;
      p->GetMinDouble(&lo);
      p->GetMaxDouble(&hi);
      return Number(lo) + " to " + Number(hi);
    }
    default:
      return "";
  }
}

const char* Kind(CVNTProperty* p) {
  // Choices are tested before the type, as in Takes, so a whole-number setting with choices is a
  // "list". An empty result makes main skip the setting.
  if (p->GetChoices()[0]) return "list";
  switch (p->GetValueType()) {
    case 1:
      return "on/off";
    case 2:
      return "text";
    case 4:
      return "whole number";
    case 5:
    case 6:
      return "number";
    default:
      return "";
  }
}

// The raw literal ends at the first closing parenthesis directly followed by a double quote, so
// the text must not contain that pair.
constexpr const char* kLayout = R"(## Projects

A project (`.TVP`) is an XML document with the root `stlmXML`, read by `Transvue3` given its
path on the command line. It holds three keys:

- `Sources`: one child per source (`Module_0`, `Module_1` …) with `Filename` (relative to the
  project's folder, or a full path), `InPoint.QWD` and `OutPoint.QWD` (27 MHz ticks, `-1` for
  the start or the end) and, for a source cut into segments, a child `Segments` with one
  `Segment` per segment (its own `InPoint.QWD` and `OutPoint.QWD`; each gives an output of its
  own). Sources named on the command line are added to these.
- `Destinations`: one child per target with `Class` (the target plug-in's class, below),
  `OutputPath` (empty: the folder given with `/Targetdir`, else the current folder) and a child
  `ModuleData` with one attribute per setting, `key="value"`. Settings left out keep their
  defaults. A list setting holds the number given before its entry below, not the entry's text.
- `ProjectSettings`: `StitchSources` (1: the sources are joined into one output per target),
  `StitchedName` (the joined output's name) and `DefaultTargetDir`.

A value a target does not take refuses the project, naming the setting, the value and what it
takes. Typed values carry a suffix on the attribute's name (`StitchSources.DWD="1"`; texts have
none). `examples/` holds a project for each target: `demo.TVP` (DVD VOB set),
`dvd-program-stream.TVP`, `mp3.TVP` and `avi.TVP`.

This section is written by `build/bin/tv3_project_reference` from the plug-ins' own settings
lists; the settings are those of each factory template, with the defaults it sets. Some settings
show only for other choices of the ones above them (the DVD target's program-stream settings
for `format` 1, for instance).
)";

}  // namespace

int main() {
  // The user's own templates stay out: an empty settings folder of its own.
  char scratch[] = "/tmp/tv3refXXXXXX";
  // mkdtemp replaces the X's in place, so the name must be a writable array; the cleanup at the
  // end uses the same name.
  if (!mkdtemp(scratch)) return 1;
  // Set before the engine is loaded, so it is in place for whatever the engine reads from then on.
  setenv("XDG_CONFIG_HOME", scratch, 1);
  std::string why;
  auto module = platform::LoadedModule::Load(TV3_ENGINE, &why);
  if (!module) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  CBaseClass handler;
  JobManager* raw = nullptr;
  if (module->Function<VNTCreateCustomJobMgrFn>("CreateCustomJobMgr")(&raw, &handler,
                                                                      VNT_CLIENT_EXPORT) != 0 ||
      !raw) {
    std::fprintf(stderr, "the engine did not start\n");
    return 1;
  }
  // Declared after the module and the handler, so it is destroyed before them on return.
  std::unique_ptr<JobManager> jm(raw);
  std::string out = kLayout;
  std::set<std::string> done;
  for (int i = 0; i < jm->GetTemplateCount(); ++i) {
    VNTPresetInfo t{};
    if (jm->GetTemplate(i, &t) != 0 || !(t.flags & VNT_PRESET_FACTORY)) continue;
    const std::string cls = GuidText(t.target_class);
    // Only the first factory template of a class gets a section. The class is recorded before its
    // target is made, so a failure there is not retried with a later template.
    if (!done.insert(cls).second) continue;
    CVNTDstModule* target = nullptr;
    if (jm->AddTargetsFromTemplate(&t, &target) != 0 || !target) continue;
    out += "\n### " + Cell(t.name) + "\n\n`Class=\"" + cls + "\"`\n\n";
    out += "| Key | Setting | Kind | Takes | Default |\n|---|---|---|---|---|\n";
    CVNTPropertyList* list = nullptr;
    if (target->GetUpdatedPropertyList(&list) == 0 && list) {
      for (int k = 0; k < list->count; ++k) {
        CVNTProperty* p = list->items[k];
        // Read-only items only show a state: nothing a project sets.
        if (!p || !p->GetKey()[0] || (p->GetFlags() & 0x10) || !Kind(p)[0]) continue;
        char value[260] = {};
        // A failed read prints an empty default, whatever the call left in the buffer. Nothing has
        // changed the new target's settings, so a successful read gives the template's value.
        if (p->GetString(value) != 0) value[0] = 0;
        out += "| `" + Cell(p->GetKey()) + "` | " + Cell(p->GetName()) + " | " + Kind(p) + " | " +
               Cell(Takes(p)) + " | " + Cell(value) + " |\n";
      }
      // The list goes back to the target that gave it, so this must come before the target is
      // removed and after the last use of its items.
      target->ReleasePropertyList(list);
    }
    jm->RemoveTarget(target);
  }
  // The text is written in one go at the end, so the error exits above leave standard output
  // empty.
  std::fputs(out.c_str(), stdout);
  // Destroys the manager while its settings folder still exists; only then is the folder deleted.
  jm.reset();
  std::filesystem::remove_all(scratch);
  return 0;
}
