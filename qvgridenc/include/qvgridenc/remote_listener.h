// The processor pool's door for remote encoders: a started encoder connects back, both sides
// exchange the identity of the protocol, each proves the shared secret to the other, then the
// encoder names itself. Only then does its connection serve as a remote processor. Set-ups run
// side by side, each within one time limit as a whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qvnet2/admission.h"
#include "qvnet2/net.h"

namespace qvgridenc::detail {

inline constexpr uint16_t kProcessorPoolPort = 34002;
inline constexpr const char* kPoolPurpose = "processor-pool";
// Longest identity answer and encoder name the pool reads.
inline constexpr uint32_t kMaxPoolText = 256;

// The identity text of each grid parameter type (0 MPEG-2, 1 H.264, 3 FLV).
std::string PoolIdentity(int32_t grid_param_type);

class RemoteEncoderListener {
 public:
  using OnEncoder = std::function<void(const std::string& name, qvnet2::ConnectionPtr)>;
  RemoteEncoderListener(int32_t grid_param_type, std::string secret, std::string bind_address,
                        uint16_t port, OnEncoder on_encoder);
  ~RemoteEncoderListener();
  // False, and nothing listens, without a secret or when the port cannot be bound.
  bool Start(std::string* error = nullptr);
  void Stop();
  uint16_t GetPort() const { return port_; }
  // A peer's whole set-up (and so each step of it) takes at most this long; call before Start.
  void SetTimeout(int32_t ms) { timeout_ms_ = ms; }
  // Set-ups that run at once; a peer beyond them is turned away at once.
  static constexpr size_t kAdmissionsAtOnce = 8;

 private:
  void Run();
  void Admit(const qvnet2::ConnectionPtr& connection, qvnet2::AdmissionGate::Ticket& ticket);

  std::string identity_, secret_, bind_address_;
  uint16_t port_;
  OnEncoder on_encoder_;
  int32_t timeout_ms_ = 10000;
  std::shared_ptr<qvnet2::Initializer> init_;
  std::shared_ptr<qvnet2::PassiveConnector> acceptor_;
  std::unique_ptr<qvnet2::AdmissionGate> gate_;
  std::mutex join_mutex_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The encoder's side of the set-up; an empty pointer with the failure in the listener.
qvnet2::ConnectionPtr ConnectToProcessorPool(const std::string& address, uint16_t port,
                                             int32_t grid_param_type, const std::string& secret,
                                             const std::string& name, int32_t timeout_ms,
                                             qvnet2::ErrorListener& listener);

}  // namespace qvgridenc::detail
