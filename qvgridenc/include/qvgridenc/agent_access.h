// Agents on other machines: found by a UDP scan, asked over TCP which remote encoders they run,
// told to start one, and how many they may run. Every link proves the shared secret first.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "qvgridenc/encoder_ctrl.h"
#include "qvgridenc/net_error.h"

namespace qvgridenc {

inline constexpr int32_t kRemoteProcessorKind = 1;

struct AgentSettings {
  // Without a secret nothing is scanned and no agent is asked anything.
  std::string secret;
  std::string scan_address = "255.255.255.255";
  uint16_t discovery_port = 34009;
  uint16_t control_port = 34000;
  int32_t reply_timeout_ms = 1000;
  int32_t scan_total_ms = 10000;
  int32_t connect_timeout_ms = 5000;
};

class AgentException : public qverror::RuntimeException {
 public:
  AgentException(const std::string& message, const std::string& source_file, int line,
                 std::string address)
      : RuntimeException(message, source_file, line), address_(std::move(address)) {}
  const std::string& GetAddress() const { return address_; }
  QVUTIL_THREAD_THROWABLE(AgentException, RuntimeException)

 private:
  std::string address_;
};

class RemoteEncoderInfo : public EncoderInfo {
 public:
  RemoteEncoderInfo(std::string n, bool flag, std::string address, bool zombie, std::string status)
      : EncoderInfo(std::move(n), kRemoteProcessorKind),
        agent_address(std::move(address)),
        zombie(zombie),
        status_text(std::move(status)) {
    started = flag ? 1 : 0;
  }
  const std::string& GetStatusText() const { return status_text; }
  std::string agent_address;
  bool zombie;
  std::string status_text;
};

// Encoder types of the control commands.
enum AgentEncoderType : int32_t { kAgentMpeg = 0, kAgentH264 = 1, kAgentFlv = 2 };

class AgentAccess {
 public:
  virtual ~AgentAccess() = default;
  virtual void GetEncoderList(std::vector<EncoderInfoPtr>& list, int32_t type) = 0;
  virtual int32_t GetMaxEncoders() = 0;
  virtual void SetNumberOfEncoders(int32_t count) = 0;
  virtual std::string GetAddress() const = 0;
  virtual void StartEncoder(const EncoderInfoPtr& info, int32_t type) = 0;
  virtual std::string GetVersion() = 0;
};
using AgentAccessPtr = boost::shared_ptr<AgentAccess>;

AgentAccessPtr MakeAgentAccess(const std::string& address, const AgentSettings& settings);
// Appends one access per agent that answered the scan with the right proof of the secret.
void ScanAgent(std::vector<AgentAccessPtr>& agents, const AgentSettings& settings);

namespace detail {

// Caps on what an agent may send back.
inline constexpr uint32_t kMaxAgentLine = 1024;
inline constexpr int32_t kMaxAgentEncoders = 256;
inline constexpr const char* kControlPurpose = "agent-control";

// Discovery datagrams: request {0x01, S, 32 hex nonce}; reply {0x81, S, 64 hex HMAC}.
inline constexpr size_t kDiscoveryRequestSize = 2 + 32;
inline constexpr size_t kDiscoveryReplySize = 2 + 64;
uint8_t NextScanSequence();
std::vector<uint8_t> MakeDiscoveryRequest(uint8_t sequence, const std::string& nonce);
// Empty when the request is not well formed.
std::vector<uint8_t> MakeDiscoveryReply(const uint8_t* request, size_t size,
                                        const std::string& secret);
bool CheckDiscoveryReply(const uint8_t* reply, size_t size, uint8_t sequence,
                         const std::string& nonce, const std::string& secret);

}  // namespace detail
}  // namespace qvgridenc
