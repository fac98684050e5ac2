/*
 * Reads settings from the host through plugin_, starting from a default that stands when plugin_
 * is null: true for the two switches, 0 for the plain number.
 */
#include "vntsrc302/global_config.h"

#include "tpi/plugin.h"

namespace vntsrc302 {

bool GlobalConfig::AskBool(int id) const {
  int32_t value = 1;
  if (plugin_) plugin_->GetConfigValue(id, &value);
  return value != 0;
}

bool GlobalConfig::IsOwnAc3DecoderAvailable() const {
  return AskBool(TPI_CFGBOOL_OWNAC3DECODER);
}

bool GlobalConfig::IsCombineAllowed() const {
  return AskBool(TPI_CFGBOOL_4168);
}

int32_t GlobalConfig::GetHostValue4148() const {
  int32_t value = 0;
  if (plugin_) plugin_->GetConfigValue(TPI_CFGVAL_4148, &value);
  return value;
}

}  // namespace vntsrc302
