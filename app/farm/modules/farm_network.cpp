// The TCP link to a machine's farm service, its messages, and the drop boxes and machines of
// the farm.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dacontainer/dacontainer.h"
#include "platform/registry.h"
#include "tv3farm/farm_link.h"

namespace tv3farm {

namespace {

using dacontainer::CDAContainer;
using dacontainer::CDAKeyPtr;
using dacontainer::CDAXMLContainer;

// The size must be at least 1; longer text is cut to size - 1 bytes and the zero is still written.
void CopyText(char* out, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

// GetText hands over a buffer that the caller must release with free, so it is copied first.
// Failure gives an empty string.
std::string ContainerText(CDAXMLContainer& c) {
  char* text = nullptr;
  if (!c.GetText(&text, 0) || !text) return {};
  std::string s(text);
  free(text);
  return s;
}

// The message document: root `Query`, `Connection` or `stlmXML` with one `Command` child.
std::string CommandMessage(int root_kind, const char* name) {
  // Kind 1 is used for connecting and disconnecting, and any value other than 1 or 2 falls back to
  // Query.
  const char* root = root_kind == 1 ? "Connection" : root_kind == 2 ? "stlmXML" : "Query";
  CDAXMLContainer c;
  if (!c.Create(root)) return {};
  CDAKeyPtr key(c.GetRootKey(), false);
  if (!key) return {};
  CDAKeyPtr command(key->CreateChild("Command"), false);
  if (!command) return {};
  command->SetString("Name", name);
  return ContainerText(c);
}

// A query on a connected link: its reply parsed, or null.
std::unique_ptr<CDAContainer> Query(COrbiqNetworkInterface& link, const char* name) {
  if (!link.Send(link.BuildQueryMessage(name, 0, 0))) return nullptr;
  auto reply = link.Receive();
  if (!reply) return nullptr;
  auto c = std::make_unique<CDAContainer>();
  if (!c->Open(reply->c_str(), dacontainer::CDA_CONTAINER_XML, nullptr)) return nullptr;
  return c;
}

// Appends one entry for each box the host reports. A host that can't be reached adds nothing and
// leaves the earlier entries in place.
void LoadHostBoxes(const std::string& host, std::vector<CRemoteDropBox>* out) {
  COrbiqNetworkInterfaceImpInternal link;
  if (!link.Connect(host.c_str())) return;
  std::string media_folder;
  // A failed exchange ends the visit; a reply that is no document is ignored.
  bool sent = link.Send(link.BuildQueryMessage("CM_GetMediaSubmitFolder", 0, 0));
  std::optional<std::string> answer = sent ? link.Receive() : std::nullopt;
  if (answer) {
    CDAContainer reply;
    CDAKeyPtr root(reply.Open(answer->c_str(), dacontainer::CDA_CONTAINER_XML, nullptr)
                       ? reply.GetRootKey()
                       : nullptr,
                   false);
    char buffer[520] = {};
    if (root && root->GetString("MediaSubmitFolder", buffer, sizeof buffer, "") >= 0)
      media_folder = buffer;
  }
  // After a failed exchange a late reply could be taken for the answer to the next query, so the
  // list is not requested.
  if (sent && answer) {
    if (auto reply = Query(link, "CW_WatchGetList")) {
      CDAKeyPtr root(reply->GetRootKey(), false);
      // Boxes are read until the first index without a child. The index also becomes the number in
      // the display name, so numbering starts at 0 again for each host.
      for (int j = 0; root; ++j) {
        CDAKeyPtr box(root->OpenChildByIndex(j), false);
        if (!box) break;
        char path[260] = {};
        box->GetString("Path", path, sizeof path, "");
        CRemoteDropBox b;
        // The id is looked up under both spellings, the second only when the first is not found.
        if (!box->GetGuid("GUID", &b.guid, nullptr)) box->GetGuid("Guid", &b.guid, nullptr);
        b.host = host;
        b.display_name = DropBoxDisplayName(j, path);
        b.watch_path = path;
        b.submit_path = path;
        b.category = "Drop Boxes";
        b.media_submit_folder = media_folder;
        out->push_back(std::move(b));
      }
    }
  }
  link.Disconnect();
}

}  // namespace

// The output must hold 260 bytes. It first receives the host as given, so a failed lookup leaves
// that text there, and Connect then rejects it unless it is already a dotted address. Only IPv4 is
// requested, and the first result is used.
char* ResolveHostAddress(char* out, const char* host) {
  CopyText(out, 260, host ? host : "");
  if (!host || !*host) return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) == 0 && result) {
    char dotted[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, dotted, sizeof dotted)) CopyText(out, 260, dotted);
  }
  if (result) freeaddrinfo(result);
  return out;
}

// Rewrites the buffer in place, which must hold 260 bytes: "a.b.c.d" becomes
// "d.c.b.a.IN-ADDR.ARPA". Missing parts stay empty and anything after the fourth part is dropped.
void MakeReverseLookupName(char* address) {
  std::string parts[4];
  std::string text(address);
  for (int i = 0; i < 4; ++i) {
    const size_t dot = text.find('.');
    parts[i] = text.substr(0, dot);
    text = dot == std::string::npos ? "" : text.substr(dot + 1);
  }
  CopyText(address, 260,
           parts[3] + "." + parts[2] + "." + parts[1] + "." + parts[0] + ".IN-ADDR.ARPA");
}

// On failure the output still holds the address text, so it can be shown either way. NI_NAMEREQD
// makes an address without a name fail instead of coming back as digits.
bool ReverseLookupName(char* out, const char* address) {
  CopyText(out, 260, address ? address : "");
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  if (!address || inet_pton(AF_INET, address, &sin.sin_addr) != 1) return false;
  char name[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, name, sizeof name, nullptr,
                  0, NI_NAMEREQD) != 0)
    return false;
  CopyText(out, 260, name);
  return true;
}

// No disconnect message is sent here: the derived class that implements it is already destroyed
// when a base destructor runs. Call Disconnect first if the other side should be told.
COrbiqNetworkInterfaceImp::~COrbiqNetworkInterfaceImp() {
  CloseSocket();
}

// The -1 marks a closed socket, so repeated calls do no harm and a reused descriptor number is not
// closed by mistake.
void COrbiqNetworkInterfaceImp::CloseSocket() {
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
  connected_ = false;
}

bool COrbiqNetworkInterfaceImp::Connect(const char* host) {
  char address[260];
  address_ = ResolveHostAddress(address, host);
  if (socket_ >= 0) Disconnect();
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(uint16_t(GetPort()));
  if (inet_pton(AF_INET, address_.c_str(), &sin.sin_addr) != 1) return false;
  // Opened non-blocking so that the connect returns at once and poll can bound the wait.
  socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket_ < 0) return false;
  // The connect waits at most 5 seconds.
  int rc = connect(socket_, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{socket_, POLLOUT, 0};
    // Starting from ETIMEDOUT makes a poll that runs out count as a failure. When poll reports the
    // socket, SO_ERROR replaces it: 0 for success, or the reason, such as a refused connection.
    int error = ETIMEDOUT;
    socklen_t len = sizeof error;
    if (poll(&p, 1, int(kFarmWait.count())) == 1)
      getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &len);
    rc = error == 0 ? 0 : -1;
  }
  if (rc != 0) {
    CloseSocket();
    return false;
  }
  // Blocking from here, with every send bounded: a short send fails the message.
  fcntl(socket_, F_SETFL, fcntl(socket_, F_GETFL) & ~O_NONBLOCK);
  const timeval tv{5, 0};
  setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Sent after the socket is blocking again and has its send limit. A true result means that the
  // TCP connection was made.
  SendConnect();
  connected_ = true;
  return true;
}

// The message has to go out before the socket closes. Without an open socket nothing is sent, so
// this can be called at any time.
void COrbiqNetworkInterfaceImp::Disconnect() {
  if (socket_ >= 0) SendDisconnect();
  CloseSocket();
}

// Command 0 connects and any other value disconnects; the second number is not used.
std::string COrbiqNetworkInterfaceImp::BuildConnectionMessage(int command, int, int root_kind) {
  return CommandMessage(root_kind, command == 0 ? "Connect" : "Disconnect");
}

std::string COrbiqNetworkInterfaceImp::BuildQueryMessage(const char* name, int, int root_kind) {
  return CommandMessage(root_kind, name ? name : "");
}

// The table is read once for each link, so a changed registry value takes effect with the next
// object.
COrbiqNetworkInterfaceImpInternal::COrbiqNetworkInterfaceImpInternal()
    : table_(LoadScrambleTable()) {
  scrambled_ = true;
}

int COrbiqNetworkInterfaceImpInternal::GetPort() {
  auto v =
      platform::registry::GetString(platform::registry::Root::LocalMachine, kOrbiqKey, "PortNr");
  // A missing value or one longer than 31 characters gives 1101.
  std::string text = v && v->size() <= 31 ? *v : "1101";
  int port = 0;
  for (char c : text) {
    // Reading stops at the first character that is not a digit, so "1200x" gives 1200. The range
    // test stops long digit strings before the int can overflow.
    if (c < '0' || c > '9' || port > 65535) break;
    port = port * 10 + (c - '0');
  }
  return port;
}

void COrbiqNetworkInterfaceImpInternal::SendConnect() {
  SendMessage(socket_, BuildConnectionMessage(0, 0, 1));
}

void COrbiqNetworkInterfaceImpInternal::SendDisconnect() {
  SendMessage(socket_, BuildConnectionMessage(1, 0, 1));
}

std::optional<std::string> COrbiqNetworkInterfaceImpInternal::ReceiveMessage(int socket) {
  return ReceiveText(socket, table_);
}

bool COrbiqNetworkInterfaceImpInternal::SendMessage(int socket, const std::string& text) {
  return SendText(socket, text, table_);
}

std::string DropBoxDisplayName(int index, const std::string& watch_path) {
  if (watch_path.empty()) return "Drop Box " + std::to_string(index);
  std::string path = watch_path;
  if (path.back() == '\\') path.pop_back();
  const size_t slash = path.rfind('\\');
  // The last part keeps its leading backslash: index 2 with "D:\Media\In\" gives "Drop Box 2
  // (\In)". A path without a backslash is shown whole.
  const std::string last = slash == std::string::npos ? path : path.substr(slash);
  return "Drop Box " + std::to_string(index) + " (" + last + ")";
}

// A given host is asked alone; null or empty means every machine of the farm. Machines are visited
// one after the other, so unreachable ones add up their connection waits.
std::vector<CRemoteDropBox> LoadDropBoxesFromFarm(const char* host) {
  std::vector<CRemoteDropBox> boxes;
  std::vector<std::string> hosts;
  if (host && *host) {
    hosts.push_back(host);
  } else {
    CFarmMachineList machines;
    hosts = machines.hosts;
  }
  for (const std::string& h : hosts) LoadHostBoxes(h, &boxes);
  return boxes;
}

CFarmMachineList::CFarmMachineList() {
  COrbiqInterfaceImp farm;
  FarmMachineInfo info;
  for (int i = 0; farm.GetFarmItem(1, i, &info); ++i) {
    char name[260];
    hosts.push_back(info.host);
    // Each machine adds to both lists, so hosts[i] and names[i] belong together; a name that can't
    // be formatted falls back to the host.
    names.push_back(farm.FormatMachineName(info.host, name, sizeof name) ? name : info.host);
  }
}

bool HasFarmDropBoxes(const char* host) {
  if (host && *host) return !LoadDropBoxesFromFarm(host).empty();
  CFarmMachineList machines;
  for (const std::string& h : machines.hosts) {
    // An empty host handed to LoadDropBoxesFromFarm would start a walk over the whole farm, so the
    // loop ends here.
    if (h.empty()) break;
    if (!LoadDropBoxesFromFarm(h.c_str()).empty()) return true;
  }
  return false;
}

}  // namespace tv3farm
