// Plug-in-wide questions to the host, and the one build switch of this import.
#pragma once

#include <cstdint>

class CTPIPlugin;

namespace vntsrc302 {

class GlobalConfig {
 public:
  explicit GlobalConfig(CTPIPlugin* plugin) : plugin_(plugin) {}
  virtual ~GlobalConfig() = default;

  // True unless the host answers 0 (a host without the value counts as yes).
  bool IsOwnAc3DecoderAvailable() const;
  // The initial timing-mode proposal; 0 when the host gives none.
  int32_t GetHostValue4148() const;
  bool IsCombineAllowed() const;
  // This plug-in refuses program streams without SMPTE 302M-family audio.
  bool IsFullMpegImporter() const { return false; }
  CTPIPlugin* GetPlugin() const { return plugin_; }

 private:
  bool AskBool(int id) const;
  CTPIPlugin* plugin_;
};

}  // namespace vntsrc302
