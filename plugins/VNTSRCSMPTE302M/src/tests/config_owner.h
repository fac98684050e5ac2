// A configuration owner for tests: the given plug-in's global settings, no codec paths, no
// progress, and a preview graph always free to go.
#pragma once

#include <string>

#include "vntsrc302/config.h"

namespace importtest {

struct ConfigOwnerStub : vntsrc302::ConfigOwner {
  explicit ConfigOwnerStub(CTPIPlugin* plugin) : global(plugin) {}
  vntsrc302::GlobalConfig global;
  const vntsrc302::GlobalConfig* GetGlobalConfig() const override { return &global; }
  std::string GetMpegCodecPath() const override { return ""; }
  std::string GetAc3CodecPath() const override { return ""; }
  std::string GetAacCodecPath() const override { return ""; }
  void SendProgress(int) override {}
  bool ReleasePreviewGraph() override { return true; }
};

}  // namespace importtest
