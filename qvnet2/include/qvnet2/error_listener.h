// The error channel of every network call: failures are recorded here, never thrown.
#pragma once

#include <cstdint>
#include <string>

namespace qvnet2 {

// Codes recorded by the library.
enum : int32_t {
  kErrorNone = 0,         // the platform reported no error
  kErrorTimeout = 1,      // the operation's own wait ran out
  kErrorCancelled = 2,    // an accept ended by Cancel
  kErrorNetTimeout = 3,   // the platform's connection time-out
  kErrorRefused = 4,      // connection refused
  kErrorInterrupted = 5,  // a read or write ended by Close, or a peer that sends nothing more
  kErrorBadAddress = 6,   // an address text that is not dotted IPv4
  kErrorOther = 7,        // any other socket error
  kErrorLimit = 8,        // a length, count or line from the peer is over its cap
  kErrorAuth = 9,         // the peer failed or refused the shared-secret check
};

// Maps a platform error number (errno) to one of the codes above.
int32_t MapSocketError(int err);

class ErrorListener {
 public:
  virtual ~ErrorListener() = default;
  virtual void OnError(int32_t code, const std::string& message) = 0;
  virtual void OnReset() {}

  // Sets the flag, stores the code and passes the message on unless the code is 0.
  void Report(int32_t code, const std::string& message);
  bool HasError() const { return failed_; }
  int32_t GetLastErrorCode() const { return code_; }

 private:
  int32_t code_ = 0;
  bool failed_ = false;
};

// A listener that only records; the message of the last failure is kept.
class ErrorChecker : public ErrorListener {
 public:
  void OnError(int32_t, const std::string& message) override { message_ = message; }
  const std::string& GetMessage() const { return message_; }

 private:
  std::string message_;
};

}  // namespace qvnet2
