// Where grid encoding meets the network, as the machine's settings give it: the address the
// processor pool listens on for remote encoders (loopback unless set), its port, and the
// shared secret every peer must prove. The secret itself is never stored in the settings: they
// name a file only its owner may read, and it is never written to the log.
#pragma once

#include <cstdint>
#include <string>

#include "qvgridenc/agent_access.h"

namespace qvgridenc::detail {

inline constexpr const char* kGridSettingsKey = "SOFTWARE\\Veltrane\\Transvue 3\\Grid";
// Longest secret file read.
inline constexpr size_t kMaxSecretFileBytes = 4096;

struct GridNetworkSettings {
  // Empty: remote encoders are not accepted and no agent is scanned for.
  std::string secret;
  std::string bind_address = "127.0.0.1";
  uint16_t pool_port = 34002;
  AgentSettings agents;  // its secret is this one
};

// Values "secret_file", "bind_address", "pool_port", "scan_address", "discovery_port" and
// "control_port" under the key above (machine tree). A secret file that is not a regular file
// of this user's, or that others may read or write, is refused: `problem` then says why and
// the secret stays empty.
GridNetworkSettings ReadGridNetworkSettings(std::string* problem = nullptr);
// The first line of the file under the same checks; empty with `problem` set otherwise.
std::string ReadSecretFile(const std::string& path, std::string* problem);

}  // namespace qvgridenc::detail
