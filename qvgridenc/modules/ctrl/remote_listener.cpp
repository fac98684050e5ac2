/*
 * Lets remote encoders join a pool over the network, with the code of both ends. The listener's
 * thread accepts connections and passes them to a gate that limits how many are set up at once.
 * Admit then exchanges identities, has the peer prove the shared secret, reads its name and hands
 * the connection to the callback. ConnectToProcessorPool is the encoder's half: each read on one
 * side answers a write on the other, so their order must change together.
 */
#include "qvgridenc/remote_listener.h"

#include <chrono>
#include <stdexcept>

#include "qvgridenc/logger.h"
#include "qvnet2/auth.h"
#include "qvnet2/framing.h"

namespace qvgridenc::detail {

// Both ends compare this text in full, so an encoder of another kind or protocol is turned away.
// FLV is type 3; type 2 throws like any unknown number.
std::string PoolIdentity(int32_t grid_param_type) {
  switch (grid_param_type) {
    case 0:
      return "Transvue3 grid MPEG-2 video encoder, protocol 1";
    case 1:
      return "Transvue3 grid H.264 video encoder, protocol 1";
    case 3:
      return "Transvue3 grid FLV video encoder, protocol 1";
    default:
      throw std::logic_error(
          "qvgridenc::processor_pool invalid grid param type (neither mpeg nor h264)");
  }
}

RemoteEncoderListener::RemoteEncoderListener(int32_t grid_param_type, std::string secret,
                                             std::string bind_address, uint16_t port,
                                             OnEncoder on_encoder)
    : identity_(PoolIdentity(grid_param_type)),
      secret_(std::move(secret)),
      bind_address_(std::move(bind_address)),
      port_(port),
      on_encoder_(std::move(on_encoder)) {}

// The thread works on this object, so it has to be joined before the members go.
RemoteEncoderListener::~RemoteEncoderListener() {
  Stop();
}

bool RemoteEncoderListener::Start(std::string* error) {
  // Tested before any port is opened.
  if (secret_.empty()) {
    if (error) *error = "no shared secret is set; remote encoders are not accepted";
    return false;
  }
  init_ = qvnet2::Initializer::TryCreateInstance();
  qvnet2::ErrorChecker l;
  acceptor_ = qvnet2::PassiveConnector::CreateInstance(port_, l, bind_address_);
  // A port that cannot be bound is said as such, not as the listen that follows it.
  if (!l.HasError()) acceptor_->Listen(l);
  if (l.HasError()) {
    if (error) *error = l.GetMessage();
    // Leaves nothing for Stop to cancel after a failed start.
    acceptor_.reset();
    return false;
  }
  // Read back from the acceptor, so that a request for port 0 can report the port actually in use.
  port_ = acceptor_->GetPort();
  gate_ = std::make_unique<qvnet2::AdmissionGate>(kAdmissionsAtOnce,
                                                  std::chrono::milliseconds(timeout_ms_));
  // Run reads the flag and the gate at once, so both are set before the thread starts.
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

// The flag comes before Cancel, or the thread could return to Accept and wait there for good. The
// gate goes after the join because Run still uses it.
void RemoteEncoderListener::Stop() {
  stop_ = true;
  if (acceptor_) acceptor_->Cancel();
  if (thread_.joinable()) thread_.join();
  gate_.reset();  // set-ups still running lose their peers
}

void RemoteEncoderListener::Run() {
  while (!stop_) {
    qvnet2::ErrorChecker l;
    auto connection = acceptor_->Accept(-1, l);
    // Accept has no time limit, so a cancelled or failed one ends up here and goes back to the
    // test of stop_.
    if (!connection || l.HasError()) continue;
    const std::string peer = connection->GetPeerAddress();
    if (!gate_->Admit(connection, [this](const qvnet2::ConnectionPtr& c,
                                         qvnet2::AdmissionGate::Ticket& t) { Admit(c, t); }))
      Logger::GetInstance()->Write(
          1, "[RemoteEncoderListener::Admit] refused " + peer + ": too many set-ups at once");
  }
}

void RemoteEncoderListener::Admit(const qvnet2::ConnectionPtr& c,
                                  qvnet2::AdmissionGate::Ticket& ticket) {
  qvnet2::ErrorChecker l;
  const std::string peer = c->GetPeerAddress();
  auto refuse = [&](const std::string& why) {
    Logger::GetInstance()->Write(1, "[RemoteEncoderListener::Admit] refused " + peer + ": " + why);
    c->Close();
  };
  qvnet2::SerializeString(*c, identity_, timeout_ms_, l);
  // After a failed write the answer is not waited for, and the refusal names the write's error.
  const std::string answer =
      l.HasError() ? std::string() : qvnet2::DeserializeString(*c, timeout_ms_, l, kMaxPoolText);
  if (l.HasError()) return refuse(l.GetMessage());
  if (answer != identity_) return refuse("wrong protocol identity");
  // The name is read only from a peer that has passed the challenge.
  if (!qvnet2::IssueChallenge(*c, *c, secret_, kPoolPurpose, timeout_ms_, l))
    return refuse(l.GetMessage());
  const std::string name = qvnet2::DeserializeString(*c, timeout_ms_, l, kMaxPoolText);
  if (l.HasError()) return refuse(l.GetMessage());
  if (name.empty()) return refuse("no encoder name");
  // Names end up in log lines, where a line feed (0x0A) would start a false entry. The unsigned
  // type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and refused as
  // control characters.
  for (unsigned char ch : name)
    if (ch < 0x20 || ch == 0x7F) return refuse("encoder name holds control characters");
  // Tested before the join, so a set-up that overran its limit does not reach the pool.
  if (!ticket.Finish()) return refuse("the set-up took longer than its limit");
  std::lock_guard lock(join_mutex_);  // encoders join one at a time: names stay unique
  on_encoder_(name, c);
}

// An empty pointer means failure, with the reason in the listener. A connection means that the
// name was sent, not that the pool took it: the pool can still refuse the encoder and close.
qvnet2::ConnectionPtr ConnectToProcessorPool(const std::string& address, uint16_t port,
                                             int32_t grid_param_type, const std::string& secret,
                                             const std::string& name, int32_t timeout_ms,
                                             qvnet2::ErrorListener& listener) {
  const std::string identity = PoolIdentity(grid_param_type);
  auto c = qvnet2::ActiveConnector::CreateInstance(listener)->Connect(address, port, timeout_ms,
                                                                      listener);
  if (!c || listener.HasError()) return {};
  const std::string offered = qvnet2::DeserializeString(*c, timeout_ms, listener, kMaxPoolText);
  if (listener.HasError()) return {};
  // The pool speaks first, so a wrong one is recognized before anything is sent to it.
  if (offered != identity) {
    listener.Report(qvnet2::kErrorAuth,
                    "[ConnectToProcessorPool] the pool speaks another protocol: " + offered);
    return {};
  }
  qvnet2::SerializeString(*c, identity, timeout_ms, listener);
  if (listener.HasError()) return {};
  if (!qvnet2::AnswerChallenge(*c, *c, secret, kPoolPurpose, timeout_ms, listener)) return {};
  qvnet2::SerializeString(*c, name, timeout_ms, listener);
  if (listener.HasError()) return {};
  return c;
}

}  // namespace qvgridenc::detail
