// The render-farm link. The job server is a local server process of the farm that takes
// queued jobs, says whether the farm is enabled and lists its machines; we reach it over a
// Unix stream socket of this user (its peer must be this user too). The farm service on each
// machine is reached over TCP with scrambled XML messages, to list that machine's drop boxes
// and to submit sources to one of them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dacontainer/dakey.h"
#include "tv3farm/farm_wire.h"

namespace tv3farm {

inline constexpr const char* kCommonKey = "SOFTWARE\\Veltrane\\Transvue 3\\Common";
inline constexpr const char* kFarmEnabledProperty = "ORBPROP_OrbiqFarmEnabled";

// The job record handed to the job server (3080 bytes, integers little-endian).
struct FarmJobInfo {
  char name[1024];
  char description[1024];
  char application[1024];  // always "Transvue 3"
  int32_t priority;        // 1 to 9
  int32_t constant;        // always 16
};
static_assert(sizeof(FarmJobInfo) == 3080);
static_assert(offsetof(FarmJobInfo, description) == 1024);
static_assert(offsetof(FarmJobInfo, application) == 2048);
static_assert(offsetof(FarmJobInfo, priority) == 3072);
static_assert(offsetof(FarmJobInfo, constant) == 3076);

// A machine record of the job server (2140 bytes); only its host name is read.
struct FarmMachineInfo {
  char host[256];
  uint8_t server_defined[1884];
};
static_assert(sizeof(FarmMachineInfo) == 2140);

// The job server's operations, numbered by their place in its table.
enum JobServerMethod : uint32_t {
  kJobServerSubmit = 5,
  kJobServerGetProperty = 27,
  kJobServerRefresh = 31,
  kJobServerEnumerate = 33,
};

class IOrbiqJobServer {
 public:
  virtual ~IOrbiqJobServer() = default;
  // 0 when the job was accepted.
  virtual int32_t Submit(const FarmJobInfo& info, int32_t length, const char* text,
                         int32_t* job_number) = 0;
  virtual int32_t GetProperty(const char* name, int32_t* value) = 0;
  virtual int32_t Refresh() = 0;
  // 0 while an item exists; kind 1 is the farm's machines.
  virtual int32_t Enumerate(int32_t kind, int32_t index, FarmMachineInfo* out) = 0;
};
using JobServerPtr = std::shared_ptr<IOrbiqJobServer>;

// The socket the job server listens on: $XDG_RUNTIME_DIR/transvue3-jobserver, else
// /tmp/transvue3-<uid>/jobserver.
std::string JobServerSocketPath();

// The job server's wire on its socket: a request is "TVJS", the method, the payload's length
// and the payload; a reply is "TVJS", the result, the length and the payload (little-endian
// 32-bit words). Payloads above kMaxMessageLength are refused. Shared with the test servers.
struct JobServerFrame {
  uint32_t word = 0;  // method of a request, result of a reply
  std::vector<uint8_t> payload;
};
bool WriteJobServerFrame(int fd, const JobServerFrame& frame);
std::optional<JobServerFrame> ReadJobServerFrame(int fd);

class COrbiqInterface {
 public:
  virtual ~COrbiqInterface() = default;
  virtual bool Connect() = 0;
  virtual JobServerPtr GetServer() = 0;
  virtual bool GetFarmItem(int kind, int index, FarmMachineInfo* out) = 0;
  virtual char* FormatMachineName(const char* address, char* buffer, unsigned size) = 0;
};

class COrbiqInterfaceImp : public COrbiqInterface {
 public:
  COrbiqInterfaceImp();
  ~COrbiqInterfaceImp() override;
  // False when already connected (nothing changes) or when the server cannot be reached nor
  // started ("OrbiqServer" under the Common key, started as [path, "-SelfLaunch"]).
  bool Connect() override;
  JobServerPtr GetServer() override;
  bool GetFarmItem(int kind, int index, FarmMachineInfo* out) override;
  char* FormatMachineName(const char* address, char* buffer, unsigned size) override;

 private:
  bool ConnectLocked();
  std::mutex lock_;
  JobServerPtr server_;
  std::vector<FarmMachineInfo> machines_;
};

// Puts the job server's companion files back from the "cache" folder beside it: only regular
// files (never links), never over an existing file. Returns the names copied.
std::vector<std::string> RestoreCompanionFiles(const std::string& server_path);

// Name resolution of the farm's machines.
char* ResolveHostAddress(char* out, const char* host);   // out: 260 bytes
bool ReverseLookupName(char* out, const char* address);  // out: 260 bytes
void MakeReverseLookupName(char* address);               // rewrites a 260-byte buffer

// The TCP link to one machine's farm service.
class COrbiqNetworkInterface {
 public:
  virtual ~COrbiqNetworkInterface() = default;
  virtual bool Connect(const char* host) = 0;
  virtual bool IsConnected() = 0;
  virtual std::string BuildConnectionMessage(int command, int ignored, int root_kind) = 0;
  virtual std::string BuildQueryMessage(const char* name, int ignored, int root_kind) = 0;
  virtual std::optional<std::string> Receive() = 0;
  virtual bool Send(const std::string& text) = 0;
  virtual void Disconnect() = 0;
};

class COrbiqNetworkInterfaceImp : public COrbiqNetworkInterface {
 public:
  ~COrbiqNetworkInterfaceImp() override;
  // Connects within 5 seconds and sends the Connect message; no reply is read.
  bool Connect(const char* host) override;
  bool IsConnected() override { return connected_; }
  std::string BuildConnectionMessage(int command, int ignored, int root_kind) override;
  std::string BuildQueryMessage(const char* name, int ignored, int root_kind) override;
  std::optional<std::string> Receive() override { return ReceiveMessage(socket_); }
  bool Send(const std::string& text) override { return SendMessage(socket_, text); }
  void Disconnect() override;

  virtual int GetPort() = 0;
  virtual void SendConnect() = 0;
  virtual void SendDisconnect() = 0;
  virtual std::optional<std::string> ReceiveMessage(int socket) = 0;
  virtual bool SendMessage(int socket, const std::string& text) = 0;

  const std::string& Address() const { return address_; }

 protected:
  void CloseSocket();
  std::string address_;
  int socket_ = -1;
  bool connected_ = false;
  bool scrambled_ = false;
};

class COrbiqNetworkInterfaceImpInternal final : public COrbiqNetworkInterfaceImp {
 public:
  COrbiqNetworkInterfaceImpInternal();
  // "PortNr" under the Orbiq key (a text; its leading digits), "1101" when unreadable.
  int GetPort() override;
  void SendConnect() override;
  void SendDisconnect() override;
  std::optional<std::string> ReceiveMessage(int socket) override;
  bool SendMessage(int socket, const std::string& text) override;

 private:
  ScrambleTable table_;
};

// One drop box of a farm machine.
struct CRemoteDropBox {
  std::string host;
  std::string display_name;
  std::string watch_path;
  std::string category;  // "Drop Boxes"
  std::string media_submit_folder;
  std::string submit_path;  // the watch path the submission uses
  dacontainer::GUID guid{};
};

// The drop boxes of one host, or of every farm machine for an empty host.
std::vector<CRemoteDropBox> LoadDropBoxesFromFarm(const char* host);
// "Drop Box %d (%s)" with the last component of the watch path, "Drop Box %d" for none.
std::string DropBoxDisplayName(int index, const std::string& watch_path);

// The farm's machines: host names and display names in the same order.
struct CFarmMachineList {
  CFarmMachineList();
  std::vector<std::string> hosts;
  std::vector<std::string> names;
};

bool HasFarmDropBoxes(const char* host);

}  // namespace tv3farm
