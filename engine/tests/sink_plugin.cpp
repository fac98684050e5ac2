// A destination plug-in for the engine tests: takes whatever formats the engine sets and
// writes one line per sample it pulls ("V <start> <first byte>" or "A <start> <frames>") to
// "sink.txt" in the folder the engine gives it.
#include <cstdio>
#include <cstring>
#include <string>

#include "tpi/dst_instance.h"
#include "tpi/plugin.h"

namespace {

class SinkOutput : public CDestOutput {
 public:
  int GetDefaultFileName(std::string* name) override { return *name = "sink.txt", 0; }
  int GetCurrentFileName(std::string* name) override { return *name = "sink.txt", 0; }
  int SetPathTemplate(const std::string&) override { return 0; }
};

class Sink : public CTPIBaseDstInstance {
 public:
  Sink() : CTPIBaseDstInstance(true) { files_.AddOutput(0, std::make_unique<SinkOutput>()); }
  ~Sink() override {
    if (out_) std::fclose(out_);
  }
  int OnSetInputFormat(TPIStreamFormat* f) override {
    if (!f || (f->kind != 0 && f->kind != 1)) return 2;
    formats_[f->kind] = *f;
    have_[f->kind] = true;
    return 0;
  }
  int OnGetCurrentInputFormat(int kind, TPIStreamFormat* f) override {
    if ((kind != 0 && kind != 1) || !have_[kind] || !f) return 2;
    *f = formats_[kind];
    return 0;
  }
  int OnGetTargetStreamInfo(int stream, TPITargetStreamInfo*) override {
    return stream == 0 || stream == 1 ? 0 : 2;
  }
  int OnStart(uint32_t* record) override {
    std::string path = std::string(files_.Folder()) + "/sink.txt";
    if (out_) std::fclose(out_);
    out_ = std::fopen(path.c_str(), "w");
    if (!out_) return 2;
    return CTPIBaseDstInstance::OnStart(record);
  }
  int OnStop(int) override {
    if (out_) std::fclose(out_);
    out_ = nullptr;
    return 0;
  }
  int OnWriteSample(uintptr_t p, uintptr_t) override {
    auto* s = reinterpret_cast<TPISample*>(p);
    if (!s || !out_) return 2;
    const TPISampleBuffer* b = s->GetBuffer();
    if (s->stream_kind == 0)
      std::fprintf(out_, "V %lld %d\n", static_cast<long long>(s->start),
                   b && b->data ? b->data[0] : -1);
    else
      std::fprintf(out_, "A %lld %u\n", static_cast<long long>(s->start), b ? b->sample_count : 0);
    return 0;
  }

 private:
  TPIStreamFormat formats_[2]{};
  bool have_[2] = {false, false};
  std::FILE* out_ = nullptr;
};

class SinkPlugin : public CTPIPlugin {
 public:
  int GetPluginInfo(uintptr_t index, TPIPluginInfo* info) override {
    if (index != 1 || !info) return 2;
    info->kind = TPI_KIND_DESTINATION;
    info->guid = {0x5A1C0DE8, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 11}};
    return 0;
  }
  int GetPluginNames(uintptr_t index, TPIPluginNames* names) override {
    if (index != 1 || !names) return 2;
    std::snprintf(names->name, names->name_size, "Sink");
    std::snprintf(names->description, names->description_size, "Writes what it is given");
    return 0;
  }
  int CreateInstance(uintptr_t index, CTPIInstance** out) override {
    if (index != 1 || !out) return 2;
    *out = new Sink;
    return 0;
  }
};

SinkPlugin g_plugin;

}  // namespace
