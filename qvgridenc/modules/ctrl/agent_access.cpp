/*
 * Finds encoder agents on the network and sends them commands. ScanAgent broadcasts one numbered
 * request with a fresh nonce, and each reply whose HMAC proof matches becomes an AgentAccess for
 * the sender's address. Apart from GetAddress, every call on that object opens a Session of its
 * own: it connects, answers the agent's challenge with the shared secret, then writes command
 * lines and reads reply lines in a fixed order. No connection is kept between calls. The discovery
 * helpers in detail build and check both sides of the datagram exchange, so their layouts have to
 * change together.
 */
#include "qvgridenc/agent_access.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "qvgridenc/logger.h"
#include "qvnet2/auth.h"
#include "qvnet2/framing.h"
#include "qvnet2/net.h"

namespace qvgridenc {

namespace {

constexpr const char* kSourceFile = "qvgridenc/modules/ctrl/agent_access";
// Each byte of a reply waits this long; a whole line at most the total.
constexpr int32_t kByteTimeoutMs = 5000;
// Also the time limit for writing one line in Session::Send.
constexpr int32_t kLineTimeoutMs = 30000;

// The text under the HMAC, built here for both MakeDiscoveryReply and CheckDiscoveryReply; any
// difference between the two ends makes every proof fail. Sequence 5 with nonce "ab" gives
// "agent-discovery:5:ab".
std::string DiscoveryMessage(uint8_t sequence, const std::string& nonce) {
  return "agent-discovery:" + std::to_string(sequence) + ":" + nonce;
}

// Takes strings only, so the format may hold at most three %s and numbers go through
// std::to_string first. Text past 2047 characters is cut, which bounds what a long agent reply
// adds to a message.
std::string Printf(const char* format, const std::string& a, const std::string& b = {},
                   const std::string& c = {}) {
  char text[2048];
  std::snprintf(text, sizeof text, format, a.c_str(), b.c_str(), c.c_str());
  return text;
}

// The leading decimal digits of a line, as the standard text-to-integer conversion reads them.
int32_t LeadingNumber(const std::string& line) {
  // A line without leading digits gives 0, which GetEncoderList treats as an empty list; its loop
  // also runs zero times for a negative count.
  return std::atoi(line.c_str());
}

// The type is the index into the command list. Null for a type outside 0 to 2, which the callers
// turn into a logic_error.
const char* CommandFor(const char* list[3], int32_t type) {
  return type >= 0 && type <= 2 ? list[type] : nullptr;
}

class AgentAccessImpl : public AgentAccess {
 public:
  AgentAccessImpl(std::string address, AgentSettings settings)
      : address_(std::move(address)),
        settings_(std::move(settings)),
        init_(qvnet2::Initializer::TryCreateInstance()) {}

  void GetEncoderList(std::vector<EncoderInfoPtr>& list, int32_t type) override {
    // Cleared before connecting, so a failed connection leaves the list empty; a read that fails
    // later leaves the encoders read up to then.
    list.clear();
    Session s(*this);
    static const char* commands[3] = {"LIST_ENCODERS_MPEG", "LIST_ENCODERS_H264",
                                      "LIST_ENCODERS_FLV"};
    const char* command = CommandFor(commands, type);
    if (!command) throw std::logic_error("[GetEncoderList] invalid encoder type");
    s.Send(command);
    const int32_t count = LeadingNumber(s.Line());
    // Checked before the loop, because the count comes from the agent and decides how many lines
    // are awaited. A count equal to the limit still passes.
    if (count > detail::kMaxAgentEncoders)
      throw NetworkException(
          Printf("[AgentAccess::GetEncoderList] agent %s lists %s encoders, "
                 "over the limit of %s.",
                 address_, std::to_string(count), std::to_string(detail::kMaxAgentEncoders)),
          kSourceFile, __LINE__, qvnet2::kErrorLimit);
    // Each encoder takes exactly three lines: name, state, status. Reading one more or fewer would
    // shift every later entry.
    for (int32_t i = 0; i < count; ++i) {
      std::string name = s.Line();
      const std::string state = s.Line();
      std::string status = s.Line();
      // Worked out before the status is moved away in the constructor call below.
      const bool flag = !status.empty();
      list.push_back(boost::shared_ptr<EncoderInfo>(new RemoteEncoderInfo(
          std::move(name), flag, address_, state == "ZOMBIE", std::move(status))));
    }
  }

  int32_t GetMaxEncoders() override {
    Session s(*this);
    s.Send("GET_MAX_ENCODERS");
    return LeadingNumber(s.Line());
  }

  void SetNumberOfEncoders(int32_t count) override {
    Session s(*this);
    s.Send("SET_MAX_ENCODERS");
    s.Send(std::to_string(count));
    const std::string reply = s.Line();
    // Only the first three characters decide, so "100 OK" is success and "200" a failure. A reply
    // shorter than three characters compares unequal and fails too.
    if (reply.compare(0, 3, "100") != 0)
      throw AgentException(Printf("[AgentAccess::SetNumberOfEncoders] Faied to set maximum number "
                                  "of encoders. Agent returns: %s",
                                  reply),
                           kSourceFile, __LINE__, address_);
  }

  std::string GetAddress() const override { return address_; }

  // The type and the name are checked before the Session is opened, so a bad request costs no
  // connection. Returning normally means only that the agent answered with "100"; info is not
  // changed here. A refusal is both logged and thrown.
  void StartEncoder(const EncoderInfoPtr& info, int32_t type) override {
    static const char* commands[3] = {"START_ENCODER_MPEG", "START_ENCODER_H264",
                                      "START_ENCODER_FLV"};
    const char* command = CommandFor(commands, type);
    if (!command) throw std::logic_error("[StartEncoder] invalid encoder type");
    // A name with a line break would split into two commands on the agent.
    if (info->name.find_first_of("\r\n") != std::string::npos)
      throw std::logic_error("[StartEncoder] encoder name holds a line break");
    Session s(*this);
    s.Send(command);
    s.Send(info->name);
    const std::string reply = s.Line();
    if (reply.compare(0, 3, "100") != 0) {
      detail::Logger::GetInstance()->Write(
          1, Printf("[AgentAccess::StartEncoder] failure response of start encoder(%s) at %s: %s",
                    info->name, address_, reply));
      throw AgentException(
          Printf("[StartEncoder] Faied to start encoder. Agent returns: %s", reply), kSourceFile,
          __LINE__, address_);
    }
  }

  std::string GetVersion() override {
    Session s(*this);
    s.Send("GET_VERSION");
    return s.Line();
  }

 private:
  // One control exchange: connect, prove the secret, then command lines; the connection
  // goes with the session.
  class Session {
   public:
    // Each network call leaves its error in sink_, and the Check after it reports it under the
    // given label. The connect check has to stay ahead of AnswerChallenge, which dereferences
    // connection_.
    explicit Session(AgentAccessImpl& agent) : sink_(true) {
      if (agent.settings_.secret.empty())
        throw NetworkException("[AgentAccess] no shared secret is set; agents are not asked.",
                               kSourceFile, __LINE__, qvnet2::kErrorAuth);
      auto connector = qvnet2::ActiveConnector::CreateInstance(sink_);
      connection_ = connector->Connect(agent.address_, agent.settings_.control_port,
                                       agent.settings_.connect_timeout_ms, sink_);
      sink_.Check("[AgentAccess] connect");
      qvnet2::AnswerChallenge(*connection_, *connection_, agent.settings_.secret,
                              detail::kControlPurpose, kByteTimeoutMs, sink_);
      sink_.Check("[AgentAccess] authentication");
    }
    // Closes the connection at the end of each exchange, also when a reply check or a read in the
    // calling method throws.
    ~Session() {
      if (connection_) connection_->Close();
    }
    void Send(const std::string& line) {
      qvnet2::WriteLine(*connection_, line, kLineTimeoutMs, sink_);
      sink_.Check("[AgentAccess] write");
    }
    // One reply line, limited in length by kMaxAgentLine as well as in time.
    std::string Line() {
      std::string line = qvnet2::ReadLine(*connection_, detail::kMaxAgentLine, kByteTimeoutMs,
                                          kLineTimeoutMs, sink_);
      sink_.Check("[AgentAccess] read");
      return line;
    }

   private:
    detail::QVNetErrorSink sink_;
    qvnet2::ConnectionPtr connection_;
  };

  std::string address_;
  AgentSettings settings_;
  std::shared_ptr<qvnet2::Initializer> init_;
};

}  // namespace

namespace detail {

// Runs 1, 2, up to 127, then 0 and round again, so the top bit stays clear. The counter is atomic
// because scans may run on several threads; its own wrap at 2^32, a multiple of 128, leaves the
// cycle unbroken.
uint8_t NextScanSequence() {
  static std::atomic<uint32_t> counter{0};
  return static_cast<uint8_t>((counter.fetch_add(1) + 1) % 128);
}

// Layout: 0x01, the sequence, then the nonce. The nonce should fill the datagram exactly: a
// shorter one is padded with zero bytes, which MakeDiscoveryReply rejects as non-hex, and a longer
// one is cut, so its proof would not match.
std::vector<uint8_t> MakeDiscoveryRequest(uint8_t sequence, const std::string& nonce) {
  std::vector<uint8_t> bytes = {0x01, sequence};
  bytes.insert(bytes.end(), nonce.begin(), nonce.end());
  bytes.resize(kDiscoveryRequestSize, 0);
  return bytes;
}

// An empty result means no answer is to be sent. The size is tested first, so the header bytes are
// read only from a full request. The reply is 0x81, the echoed sequence and the proof.
std::vector<uint8_t> MakeDiscoveryReply(const uint8_t* request, size_t size,
                                        const std::string& secret) {
  if (size != kDiscoveryRequestSize || request[0] != 0x01 || secret.empty()) return {};
  const std::string nonce(reinterpret_cast<const char*>(request + 2), size - 2);
  for (char c : nonce)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
  const std::string proof = qvnet2::HmacHex(secret, DiscoveryMessage(request[1], nonce));
  std::vector<uint8_t> bytes = {0x81, request[1]};
  bytes.insert(bytes.end(), proof.begin(), proof.end());
  return bytes;
}

// The message is rebuilt from this scan's own sequence and nonce, so a reply to an earlier scan
// with another nonce does not match. The size test comes first, before any byte is read.
bool CheckDiscoveryReply(const uint8_t* reply, size_t size, uint8_t sequence,
                         const std::string& nonce, const std::string& secret) {
  if (size != kDiscoveryReplySize || reply[0] != 0x81 || reply[1] != sequence) return false;
  const std::string proof(reinterpret_cast<const char*>(reply + 2), size - 2);
  return qvnet2::SameDigest(proof, qvnet2::HmacHex(secret, DiscoveryMessage(sequence, nonce)));
}

}  // namespace detail

// Contacts nobody; the first connection is made by the first command. The settings are copied into
// the object.
AgentAccessPtr MakeAgentAccess(const std::string& address, const AgentSettings& settings) {
  return AgentAccessPtr(new AgentAccessImpl(address, settings));
}

// Appends to agents without clearing it. With no secret it returns at once and sends nothing, as
// no reply could be checked.
void ScanAgent(std::vector<AgentAccessPtr>& agents, const AgentSettings& settings) {
  if (settings.secret.empty()) return;
  auto init = qvnet2::Initializer::TryCreateInstance();
  const uint8_t sequence = detail::NextScanSequence();
  const std::string nonce = qvnet2::MakeNonce();
  qvnet2::ErrorChecker listener;
  auto socket = qvnet2::UdpSocket::CreateInstance(listener);
  if (socket) socket->EnableBroadcast(true, listener);
  const auto request = detail::MakeDiscoveryRequest(sequence, nonce);
  const int32_t sent =
      socket && !listener.HasError()
          ? socket->SendTo(request.data(), static_cast<uint32_t>(request.size()),
                           settings.scan_address, settings.discovery_port, listener)
          : -1;
  // A missing socket, an earlier error and a short send all end here. The size is cast to signed
  // because -1 compared with an unsigned size would count as a huge number and pass.
  if (sent < static_cast<int32_t>(request.size()))
    throw NetworkException("[ScanAgent] Faied to send agent scan broadcast.",
                           "qvgridenc\\modules\\ctrl\\agent_access", __LINE__, qvnet2::kErrorOther);
  // Every reply restarts the wait, so a stream of stray datagrams is bounded in total time.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.scan_total_ms);
  // The deadline is looked at only between receives, so the last wait can run past it by up to the
  // reply timeout.
  while (std::chrono::steady_clock::now() < deadline) {
    uint8_t reply[detail::kDiscoveryReplySize];
    std::string from;
    // A new checker for each datagram, so that an error from one receive is not seen again in the
    // next round.
    qvnet2::ErrorChecker receive;
    const int32_t n = socket->ReceiveFrom(reply, sizeof reply, &from, nullptr,
                                          settings.reply_timeout_ms, receive);
    // Silence for the whole reply timeout is the normal end of a scan, not an error. Other receive
    // errors are skipped and the wait goes on.
    if (receive.GetLastErrorCode() == qvnet2::kErrorTimeout) return;
    if (n < 0) continue;
    if (detail::CheckDiscoveryReply(reply, static_cast<size_t>(n), sequence, nonce,
                                    settings.secret))
      agents.push_back(MakeAgentAccess(from, settings));
  }
}

}  // namespace qvgridenc
