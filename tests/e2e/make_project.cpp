// Writes a project with one target from a template, its settings set in the order given, as a
// user sets them in the window: "key=number" sets a value, "key:text" picks the list entry
// with that text. Prints each picked entry's value ("key=value") on its standard output.
//   e2e_make_project out.TVP AVI video_frame_rate_code=14 "video_encoder:Huffyuv Video Encoder"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/module_loader.h"
#include "vntkrnl/vntkrnl.h"

namespace {

bool Accepted(int status) {
  return status == 0 || status == VNT_PROP_REREAD_ROW || status == VNT_PROP_REREAD_ALL ||
         status == VNT_PROP_REBUILD;
}

// The list entry's value whose text is `text`; false when the list has none.
bool ChoiceValue(CVNTProperty* p, const std::string& text, int* value) {
  const std::string all = p->GetChoices() ? p->GetChoices() : "";
  size_t start = 0;
  for (int i = 0; start <= all.size(); ++i) {
    const size_t end = std::min(all.find('\n', start), all.size());
    if (all.compare(start, end - start, text) == 0) {
      *value = p->GetChoiceValue(i);
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <project file> <template name part> [setting]...\n", argv[0]);
    return 2;
  }
  std::string why;
  auto module = platform::LoadedModule::Load(E2E_ENGINE, &why);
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
  std::unique_ptr<JobManager> jm(raw);
  CVNTDstModule* target = nullptr;
  for (int i = 0; i < jm->GetTemplateCount() && !target; ++i) {
    VNTPresetInfo t{};
    if (jm->GetTemplate(i, &t) == 0 && std::strstr(t.name, argv[2]) &&
        jm->AddTargetsFromTemplate(&t, &target) != 0)
      target = nullptr;
  }
  if (!target) {
    std::fprintf(stderr, "no template named like %s\n", argv[2]);
    return 1;
  }
  for (int a = 3; a < argc; ++a) {
    const std::string setting = argv[a];
    const size_t at = setting.find_first_of("=:");
    if (at == std::string::npos) {
      std::fprintf(stderr, "not a setting: %s\n", argv[a]);
      return 2;
    }
    const std::string key = setting.substr(0, at), given = setting.substr(at + 1);
    CVNTPropertyList* list = nullptr;
    if (target->GetUpdatedPropertyList(&list) != 0 || !list) return 1;
    CVNTProperty* p = nullptr;
    for (int i = 0; i < list->count && !p; ++i)
      if (list->items[i] && key == list->items[i]->GetKey()) p = list->items[i];
    int value = std::atoi(given.c_str());
    bool ok = p != nullptr;
    if (ok && setting[at] == ':') {
      ok = ChoiceValue(p, given, &value);
      if (ok) std::printf("%s=%d\n", key.c_str(), value);
    }
    ok = ok && Accepted(p->SetLong(value));
    target->ReleasePropertyList(list);
    if (!ok) {
      std::fprintf(stderr, "the setting %s was not taken\n", argv[a]);
      return 1;
    }
  }
  if (jm->SaveProject(argv[1]) != 0) {
    std::fprintf(stderr, "the project was not saved\n");
    return 1;
  }
  return 0;
}
