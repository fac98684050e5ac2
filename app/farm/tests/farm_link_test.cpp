// The farm link: framing and scrambling against the farm service's own decoding, the drop
// boxes a machine lists, and the job server's start and companion files.
#include "tv3farm/farm_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "farm_fakes.h"
#include "platform/registry.h"
#include "tv3farm/farm_wire.h"
#include "tv3test/support.h"

namespace tv3farm {
namespace {

using testing::FakeFarmService;
using testing::FakeJobServer;

// A connected pair of sockets, closed at the end.
struct SocketPair {
  SocketPair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
  ~SocketPair() {
    if (fd[0] >= 0) close(fd[0]);
    if (fd[1] >= 0) close(fd[1]);
  }
  void Put(const std::string& bytes) {
    ASSERT_EQ(write(fd[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void CloseWriter() {
    close(fd[1]);
    fd[1] = -1;
  }
  int fd[2] = {-1, -1};
};

TEST(FarmWire, ReceivedHeaders) {
  const std::string twelve = "abcdefghijkl";
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
    bool ok;
    std::string body;
  };
  const Case cases[] = {
      {"digits and a space", "12 " + twelve, false, true, twelve},
      {"digits then the body", "12" + twelve, false, true, twelve},
      {"length 0", "0 ", false, false, ""},
      {"1024 digits", std::string(1021, '0') + "012 " + twelve, false, false, ""},
      {"1023 digits", std::string(1021, '0') + "12 " + twelve, false, true, twelve},
      {"over 16 MiB", "16777217 ", false, false, ""},
      {"body cut short", "12 abc", true, false, ""},
      {"nothing", "", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair p;
    p.Put(c.bytes);
    if (c.close_after) p.CloseWriter();
    auto body = ReceiveFrame(p.fd[0], std::chrono::milliseconds(300));
    ASSERT_EQ(body.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(body->begin(), body->end()), c.body);
    }
  }
}

TEST(FarmWire, HeaderWithoutBodyTimesOut) {
  SocketPair p;
  p.Put("12 ");  // the peer stays connected but sends nothing more
  EXPECT_FALSE(ReceiveFrame(p.fd[0], std::chrono::milliseconds(200)).has_value());
}

TEST(FarmWire, ScrambledBodies) {
  const ScrambleTable t = DefaultScrambleTable();
  const std::string text = "<Query><Command Name=\"CW_WatchGetList\"/></Query>";
  const std::vector<uint8_t> a = Scramble(text, 0x1234, t);
  const std::vector<uint8_t> b = Scramble(text, 0xBEEF, t);
  ASSERT_EQ(a.size(), text.size() + 3);
  EXPECT_EQ(a[0], 0x34);  // the prefix, low byte first
  EXPECT_EQ(a[1], 0x12);
  EXPECT_NE(a, b);
  // The service's own decoding gives the text back from either body, as ours does.
  EXPECT_EQ(testing::ServiceDecode(a), text);
  EXPECT_EQ(testing::ServiceDecode(b), text);
  EXPECT_EQ(Unscramble(a, t), text);
  EXPECT_EQ(Unscramble(testing::ServiceEncode(text, 0x0400), t), text);
  // The body never shows the text, and a body whose last byte is not the text's end is
  // refused.
  EXPECT_EQ(std::string(a.begin() + 2, a.end()).find("Query"), std::string::npos);
  std::vector<uint8_t> damaged = a;
  damaged.back() ^= 0x5A;
  EXPECT_FALSE(Unscramble(damaged, t).has_value());
  EXPECT_FALSE(Unscramble({1, 2}, t).has_value());

  // Two sends of one text go out with different prefixes and both arrive as the text.
  SocketPair p;
  ASSERT_TRUE(SendText(p.fd[1], text, t));
  ASSERT_TRUE(SendText(p.fd[1], text, t));
  std::vector<uint8_t> first, second;
  ASSERT_TRUE(testing::ServiceReadFrame(p.fd[0], &first));
  ASSERT_TRUE(testing::ServiceReadFrame(p.fd[0], &second));
  EXPECT_NE(first, second);
  EXPECT_EQ(testing::ServiceDecode(first), text);
  EXPECT_EQ(testing::ServiceDecode(second), text);
}

TEST(FarmWire, TableComesFromTheSetting) {
  tv3test::ScopedRegistry registry;
  EXPECT_EQ(LoadScrambleTable(), DefaultScrambleTable());
  std::vector<uint8_t> own(1024);
  for (size_t i = 0; i < own.size(); ++i) own[i] = uint8_t(i * 7 + 3);
  ASSERT_TRUE(platform::registry::SetBinary(platform::registry::Root::LocalMachine, kOrbiqKey,
                                            "ScrambleTable", own));
  const ScrambleTable t = LoadScrambleTable();
  EXPECT_TRUE(std::equal(own.begin(), own.end(), t.begin()));
  ASSERT_TRUE(platform::registry::SetBinary(platform::registry::Root::LocalMachine, kOrbiqKey,
                                            "ScrambleTable", std::vector<uint8_t>(1000, 1)));
  EXPECT_EQ(LoadScrambleTable(), DefaultScrambleTable());  // a value of another size is not used
}

TEST(FarmLink, DropBoxesOfAMachine) {
  tv3test::ScopedRegistry registry;
  FakeFarmService service;
  service.SetReply("CM_GetMediaSubmitFolder", "<stlmXML MediaSubmitFolder=\"M:\\Submit\"/>");
  service.SetReply("CW_WatchGetList",
                   "<stlmXML><Box_0 Path=\"D:\\Watch\\Box1\\\" "
                   "GUID=\"{11111111-2222-3333-4455-66778899AABB}\"/>"
                   "<Box_1 Path=\"Plain\" Guid=\"{A1111111-2222-3333-4455-66778899AABB}\"/>"
                   "<Box_2/></stlmXML>");
  const std::vector<CRemoteDropBox> boxes = LoadDropBoxesFromFarm("127.0.0.1");
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].display_name, "Drop Box 0 (\\Box1)");
  EXPECT_EQ(boxes[0].watch_path, "D:\\Watch\\Box1\\");
  EXPECT_EQ(boxes[0].submit_path, boxes[0].watch_path);
  EXPECT_EQ(boxes[0].guid.Data1, 0x11111111u);
  EXPECT_EQ(boxes[0].media_submit_folder, "M:\\Submit");
  EXPECT_EQ(boxes[0].category, "Drop Boxes");
  EXPECT_EQ(boxes[0].host, "127.0.0.1");
  EXPECT_EQ(boxes[1].display_name, "Drop Box 1 (Plain)");
  EXPECT_EQ(boxes[1].guid.Data1, 0xA1111111u);  // read from "Guid"
  EXPECT_EQ(boxes[2].display_name, "Drop Box 2");

  // What the service received, decoded on its own: the connection, both queries, the end.
  auto connections = service.WaitForConnections(1);
  ASSERT_EQ(connections.size(), 1u);
  const std::vector<std::string>& m = connections[0];
  ASSERT_EQ(m.size(), 4u);
  EXPECT_NE(m[0].find("<Connection"), std::string::npos);
  EXPECT_EQ(testing::CommandName(m[0]), "Connect");
  EXPECT_NE(m[1].find("<Query"), std::string::npos);
  EXPECT_EQ(testing::CommandName(m[1]), "CM_GetMediaSubmitFolder");
  EXPECT_EQ(testing::CommandName(m[2]), "CW_WatchGetList");
  EXPECT_NE(m[3].find("<Connection"), std::string::npos);
  EXPECT_EQ(testing::CommandName(m[3]), "Disconnect");
}

TEST(FarmLink, UnreachableMachineAndBadReplies) {
  tv3test::ScopedRegistry registry;
  {
    FakeFarmService service;
    service.SetReply("CM_GetMediaSubmitFolder", "<stlmXML MediaSubmitFolder=\"M:\"/>");
    service.SetReply("CW_WatchGetList",
                     "<stlmXML><!DOCTYPE x [<!ENTITY e \"boom\">]><B/></stlmXML>");
    EXPECT_TRUE(LoadDropBoxesFromFarm("127.0.0.1").empty());  // no document: ignored
    service.SetReply("CW_WatchGetList", "not xml");
    EXPECT_TRUE(LoadDropBoxesFromFarm("127.0.0.1").empty());
  }
  // The service is gone: the connection is refused and the host skipped.
  COrbiqNetworkInterfaceImpInternal link;
  EXPECT_FALSE(link.Connect("127.0.0.1"));
  EXPECT_FALSE(link.IsConnected());
  EXPECT_TRUE(LoadDropBoxesFromFarm("127.0.0.1").empty());
}

TEST(FarmLink, PortSetting) {
  tv3test::ScopedRegistry registry;
  COrbiqNetworkInterfaceImpInternal link;
  EXPECT_EQ(link.GetPort(), 1101);
  struct Case {
    const char* text;
    int port;
  };
  for (const Case& c : {Case{"2345", 2345}, Case{"80abc", 80}, Case{"x", 0},
                        Case{"12345678901234567890123456789012", 1101}}) {
    SCOPED_TRACE(c.text);
    platform::registry::SetString(platform::registry::Root::LocalMachine, kOrbiqKey, "PortNr",
                                  c.text);
    EXPECT_EQ(link.GetPort(), c.port);
  }
}

TEST(FarmLink, NameHelpers) {
  char buffer[260] = "192.168.10.20";
  MakeReverseLookupName(buffer);
  EXPECT_STREQ(buffer, "20.10.168.192.IN-ADDR.ARPA");
  char out[260];
  EXPECT_STREQ(ResolveHostAddress(out, "127.0.0.1"), "127.0.0.1");
  EXPECT_STREQ(ResolveHostAddress(out, ""), "");
  EXPECT_EQ(DropBoxDisplayName(3, "Box"), "Drop Box 3 (Box)");
  COrbiqInterfaceImp farm;
  char small[4];
  EXPECT_EQ(farm.FormatMachineName("10.0.0.1", small, sizeof small), nullptr);
}

class JobServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_runtime_ = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_runtime_.empty())
      unsetenv("XDG_RUNTIME_DIR");
    else
      setenv("XDG_RUNTIME_DIR", old_runtime_.c_str(), 1);
  }
  tv3test::ScopedRegistry registry_;
  tv3test::TempDir runtime_;
  std::string old_runtime_;
};

TEST_F(JobServerTest, MachinesOfTheFarm) {
  FakeJobServer server;
  server.SetFarm(1, {"127.0.0.1", "10.1.2.3"});
  COrbiqInterfaceImp farm;
  EXPECT_TRUE(farm.Connect());
  EXPECT_FALSE(farm.Connect());  // already connected: no change
  FarmMachineInfo info;
  ASSERT_TRUE(farm.GetFarmItem(1, 0, &info));
  EXPECT_STREQ(info.host, "127.0.0.1");
  ASSERT_TRUE(farm.GetFarmItem(1, 1, &info));
  EXPECT_STREQ(info.host, "10.1.2.3");
  EXPECT_FALSE(farm.GetFarmItem(1, 2, &info));
  CFarmMachineList list;
  ASSERT_EQ(list.hosts.size(), 2u);
  EXPECT_EQ(list.hosts[1], "10.1.2.3");
  EXPECT_NE(list.names[1].find("10.1.2.3"), std::string::npos);

  server.SetFarm(0, {"127.0.0.1"});  // farm disabled: no machine is listed
  EXPECT_FALSE(farm.GetFarmItem(1, 0, &info));
  EXPECT_TRUE(CFarmMachineList().hosts.empty());
  EXPECT_FALSE(HasFarmDropBoxes(nullptr));
}

TEST_F(JobServerTest, NoServerAndNoProgram) {
  COrbiqInterfaceImp farm;
  EXPECT_FALSE(farm.Connect());
  EXPECT_EQ(farm.GetServer(), nullptr);
  // A relative or over-long stored program is never started.
  for (const std::string& path : {std::string("server"), "/" + std::string(300, 'x')}) {
    platform::registry::SetString(platform::registry::Root::LocalMachine, kCommonKey, "OrbiqServer",
                                  path);
    EXPECT_FALSE(COrbiqInterfaceImp().Connect());
  }
}

// The job server program is started with an argument vector when it is not running, after
// its companion files were put back from its cache folder.
TEST_F(JobServerTest, StartsTheServerProgram) {
  tv3test::TempDir folder;
  mkdir((folder.path() + "/cache").c_str(), 0700);
  const std::string server = folder.File("job server");
  // The stand-in server: a script that records its arguments, then serves through a socket
  // made by the test (the program itself only has to start).
  std::ofstream(folder.File("cache/job server"))
      << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n";
  chmod(folder.File("cache/job server").c_str(), 0755);
  std::ofstream(folder.File("cache/TXQPROXY.so")) << "proxy";
  std::ofstream(folder.File("M7NPROXY.so")) << "kept";
  std::ofstream(folder.File("cache/M7NPROXY.so")) << "newer";
  std::ofstream(folder.File("elsewhere")) << "secret";
  symlink(folder.File("elsewhere").c_str(), folder.File("cache/TXQKERNL").c_str());
  platform::registry::SetString(platform::registry::Root::LocalMachine, kCommonKey, "OrbiqServer",
                                server);
  // The server answers once the program has run; the link waits for it.
  std::unique_ptr<FakeJobServer> fake;
  std::thread starter([&] {
    for (int i = 0; i < 6000 && access((server + ".args").c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fake = std::make_unique<FakeJobServer>();
  });
  COrbiqInterfaceImp farm;
  EXPECT_TRUE(farm.Connect());
  starter.join();
  EXPECT_NE(farm.GetServer(), nullptr);
  struct stat st;
  ASSERT_EQ(stat(server.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(st.st_mode & 0100, 0u);  // still a program
  EXPECT_EQ(tv3test::ReadFile(folder.File("TXQPROXY.so")).size(), 5u);
  const std::vector<uint8_t> kept = tv3test::ReadFile(folder.File("M7NPROXY.so"));
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "kept");     // never overwritten
  EXPECT_NE(access(folder.File("TXQKERNL").c_str(), F_OK), 0);  // a link is not copied
  const std::vector<uint8_t> args = tv3test::ReadFile(server + ".args");
  EXPECT_EQ(std::string(args.begin(), args.end()), "-SelfLaunch\n");
}

}  // namespace
}  // namespace tv3farm
