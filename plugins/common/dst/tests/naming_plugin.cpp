// A destination module for the naming tests: two file outputs (mpg, ac3) named through the
// shared naming, base name "%s_DVD" as the DVD target uses.
#include <cstring>
#include <string>

#include "tpi/dst_instance.h"
#include "tpi/plugin.h"
#include "tpi/text.h"
#include "tpidst/file_naming.h"

namespace {

// Fixed input formats and two registered outputs are enough for the naming code to run inside a
// real destination instance. The inherited files_ is built before naming_, which takes it in its
// constructor.
class NamingDestination : public CTPIBaseDstInstance {
 public:
  // Threaded: the delivery tests pull through the base's own thread.
  NamingDestination() : CTPIBaseDstInstance(true), naming_(files_) {}
  int OnGetCurrentInputFormat(int kind, TPIStreamFormat* f) override {
    if (kind == 0) {
      f->Init(0);
      f->video.width = 720;
      f->video.height = 486;
      f->video.pixel_type = TPI_PIXEL_YUY2;
      f->video.bits_per_pixel = 16;
      f->video.duration.Clear();
      f->video.duration.Set(900900, 1);
      f->video.flags = TPI_VF_SIZE | TPI_VF_PIXEL_TYPE | TPI_VF_FRAME_DURATION;
      return 0;
    }
    if (kind == 1) {
      f->Init(1);
      f->audio.sample_type = 1;
      // Read on every call, so a rate changed through the hidden item shows in the next query.
      f->audio.sample_rate = rate_;
      f->audio.channels = 2;
      f->audio.bits_per_sample = 16;
      f->audio.flags = TPI_AF_SAMPLE_RATE | TPI_AF_BITS | TPI_AF_CHANNELS;
      return 0;
    }
    return 2;
  }
  // Each delivered sample is traced as "v <start>" or "a <frames>".
  int OnWriteSample(uintptr_t p, uintptr_t) override {
    auto* s = reinterpret_cast<TPISample*>(p);
    std::string text = s->stream_kind == 0 ? "v " + std::to_string(s->start)
                                           : "a " + std::to_string(s->buffer->sample_count);
    // The text lives only until this method returns, so a receiver that keeps it must copy it.
    // Without a plug-in object nothing is traced and the sample still counts as written.
    if (CTPIPlugin* plugin = CTPIPlugin::Get())
      plugin->Notify(0x7E570002, reinterpret_cast<uintptr_t>(text.c_str()));
    return 0;
  }
  int OnConfigChanged(TPIConfigItem* item) override {
    // The tests switch the audio rate through a hidden item.
    if (item && item->value == &rate_) return 0;
    return CTPIBaseDstInstance::OnConfigChanged(item);
  }
  int OnInitialize() override {
    naming_.RegisterSettings(config_);
    // The item must refer to rate_ itself, since OnConfigChanged compares that address.
    config_.AddHiddenData("test_audio_rate", &rate_, sizeof rate_);
    files_.SetBaseFileName("%s_DVD");
    naming_.AddFileOutput("mpg");
    // The blanks are part of the argument, so the naming code also gets an extension that was not
    // trimmed beforehand.
    naming_.AddFileOutput(" ac3 ");
    return 0;
  }
  // Reports success but leaves the structure as the caller filled it.
  int OnGetTargetStreamInfo(int, TPITargetStreamInfo*) override { return 0; }
  int OnGetOutputFormat(int, int, TPIStreamFormat*) override { return 2; }
  int OnSetOutputFormat(TPIStreamFormat*) override { return 2; }
  int OnGetCurrentOutputFormat(int, TPIStreamFormat*) override { return 2; }
  int OnSetOutputStream(int, void*) override { return 2; }
  int OnGetOutputStream(int, void**) override { return 2; }

 private:
  CDestFileNaming naming_;
  uint32_t rate_ = 48000;
};

class NamingPlugin : public CTPIPlugin {
 public:
  int GetPluginInfo(uintptr_t index, TPIPluginInfo* info) override {
    // Index 1 is the only plug-in here; any other index, or a null pointer, gets 2, as in the two
    // methods below.
    if (index != 1 || !info) return 2;
    info->kind = TPI_KIND_DESTINATION;
    info->version = 0x100;
    info->flags = 0x1;
    info->guid = {0x5A1C0DE7, 0x1234, 0x4321, {0xAB, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAD}};
    return 0;
  }
  int GetPluginNames(uintptr_t index, TPIPluginNames* names) override {
    if (index != 1 || !names) return 2;
    StrCopyN(names->name, "Naming test", names->name_size);
    StrCopyN(names->description, "Naming test", names->description_size);
    StrCopyN(names->extensions, "mpg", names->extensions_size);
    return 0;
  }
  // The new instance passes to the caller; nothing here keeps or deletes it.
  int CreateInstance(uintptr_t index, CTPIInstance** out) override {
    if (index != 1 || !out) return 2;
    *out = new NamingDestination;
    return 0;
  }
};

// Built during static initialization, when the module loads.
NamingPlugin g_plugin;

}  // namespace
