// TCP and UDP over IPv4 with time-outs in milliseconds (-1 waits without limit). Failures are
// recorded in the listener and the call returns -1, an empty pointer or nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qvnet2/error_listener.h"
#include "qvnet2/streams.h"

namespace qvnet2 {

// Where listeners bind when the settings name no address.
inline constexpr const char* kLoopbackAddress = "127.0.0.1";

// Holds the socket library started while sockets exist (on this platform: nothing to start,
// but broken pipes are kept from ending the process).
class Initializer {
 public:
  virtual ~Initializer() = default;
  static std::shared_ptr<Initializer> CreateInstance(ErrorListener& listener);
  static std::shared_ptr<Initializer> TryCreateInstance();
};

class Connection : public StreamReader,
                   public StreamWriter,
                   public ScatterReader,
                   public GatherWriter {
 public:
  // Ends a pending or later wait of Read and Write with code 5; the socket is shut down.
  virtual void Close() = 0;
  // The peer's dotted address, empty when it cannot be told (also after Close).
  virtual std::string GetPeerAddress() = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

class PassiveConnector {
 public:
  virtual ~PassiveConnector() = default;
  virtual void Listen(ErrorListener& listener) = 0;
  virtual ConnectionPtr Accept(int32_t timeout_ms, ErrorListener& listener) = 0;
  virtual void Cancel() = 0;
  // The bound port (useful when port 0 asked the system for a free one).
  virtual uint16_t GetPort() const = 0;
  // Binds to the given address only; the default is loopback, never all interfaces.
  static std::shared_ptr<PassiveConnector> CreateInstance(
      uint16_t port, ErrorListener& listener, const std::string& bind_address = kLoopbackAddress);
};

class ActiveConnector {
 public:
  virtual ~ActiveConnector() = default;
  virtual ConnectionPtr Connect(const std::string& address, uint16_t port, int32_t timeout_ms,
                                ErrorListener& listener) = 0;
  static std::shared_ptr<ActiveConnector> CreateInstance(ErrorListener& listener);
};

class UdpSocket {
 public:
  virtual ~UdpSocket() = default;
  virtual void EnableBroadcast(bool on, ErrorListener& listener) = 0;
  virtual int32_t SendTo(const void* buffer, uint32_t length, const std::string& address,
                         uint16_t port, ErrorListener& listener) = 0;
  virtual int32_t ReceiveFrom(void* buffer, uint32_t capacity, std::string* sender_address,
                              uint16_t* sender_port, int32_t timeout_ms,
                              ErrorListener& listener) = 0;
  virtual void Connect(const std::string& address, uint16_t port, ErrorListener& listener) = 0;
  virtual int32_t Send(const void* buffer, uint32_t length, ErrorListener& listener) = 0;
  virtual int32_t Receive(void* buffer, uint32_t capacity, int32_t timeout_ms,
                          ErrorListener& listener) = 0;
  // For the answering side: receive datagrams sent to this address and port.
  virtual void Bind(const std::string& address, uint16_t port, ErrorListener& listener) = 0;
  virtual uint16_t GetPort() const = 0;
  static std::shared_ptr<UdpSocket> CreateInstance(ErrorListener& listener);
};

// The dotted-address check of the datagram calls: 1 to 15 characters, exactly three dots,
// each part a decimal number (empty gives 0) stored modulo 256. False when the text fails.
bool ParseDottedAddress(const std::string& text, uint32_t* host_order);

}  // namespace qvnet2
