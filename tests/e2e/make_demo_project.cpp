// Writes the shipped demo project: only the DVD destination's target, as a VOB set, made and
// saved by the engine itself. Run once from the repository root:
//   build/bin/e2e_make_demo_project examples/demo.TVP
// Its paths are relative (the target writes into the folder the program is given), so the
// file holds nothing of the machine it was made on.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/module_loader.h"
#include "vntkrnl/vntkrnl.h"

namespace {
// A setting's write succeeds with 0 or with a request to read the settings again.
bool Accepted(int status) {
  return status == 0 || status == VNT_PROP_REREAD_ROW || status == VNT_PROP_REREAD_ALL ||
         status == VNT_PROP_REBUILD;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <project file>\n", argv[0]);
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
  const int created = module->Function<VNTCreateCustomJobMgrFn>("CreateCustomJobMgr")(
      &raw, &handler, VNT_CLIENT_EXPORT);
  if (created != 0 || !raw) {
    VNTErrorInfo info{};
    module->Function<VNTGetErrorInfoFn>("GetVNTErrorInfo")(created, &info);
    std::fprintf(stderr, "the engine did not start: %s\n", info.message);
    return 1;
  }
  std::unique_ptr<JobManager> jm(raw);
  auto fail = [&](int status) {
    VNTErrorInfo info{};
    jm->GetErrorInfo(status, &info);
    std::fprintf(stderr, "the project was not made (status %#x): %s\n", status, info.message);
    return 1;
  };
  int status = -1;
  CVNTDstModule* target = nullptr;
  for (int i = 0; i < jm->GetTemplateCount(); ++i) {
    VNTPresetInfo t{};
    if (jm->GetTemplate(i, &t) == 0 && std::string(t.name).find("DVD") != std::string::npos) {
      status = jm->AddTargetsFromTemplate(&t, &target);
      break;
    }
  }
  if (status != 0 || !target) {
    std::fprintf(stderr, "no DVD template is installed\n");
    return 1;
  }
  // The VOB set is the destination's first format; set it all the same, the file says so.
  CVNTPropertyList* list = nullptr;
  if ((status = target->GetUpdatedPropertyList(&list)) != 0 || !list) return fail(status);
  for (int i = 0; i < list->count; ++i)
    if (list->items[i] && std::string(list->items[i]->GetKey()) == "format" &&
        !Accepted(status = list->items[i]->SetLong(0))) {
      std::fprintf(stderr, "the VOB set format was refused\n");
      return fail(status);
    }
  target->ReleasePropertyList(list);
  if ((status = jm->SaveProject(argv[1])) != 0) return fail(status);
  return 0;
}
