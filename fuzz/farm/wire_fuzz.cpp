// Arbitrary bytes as a farm service's message and as a job server's reply, read from a socket,
// unscrambled and parsed as the drop-box list is; and arbitrary text as a mount table.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tv3farm/farm_link.h"
#include "tv3farm/farm_wire.h"
#include "tv3farm/job_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) return 0;
  // Small inputs fit the socket's buffer; the writer end closes so reads end.
  const size_t n = size < 65536 ? size : 65536;
  (void)!write(fd[1], data, n);
  close(fd[1]);
  auto body = tv3farm::ReceiveFrame(fd[0], std::chrono::milliseconds(100));
  if (body) tv3farm::Unscramble(*body, tv3farm::DefaultScrambleTable());
  close(fd[0]);
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) return 0;
  (void)!write(fd[1], data, n);
  close(fd[1]);
  tv3farm::ReadJobServerFrame(fd[0]);
  close(fd[0]);
  tv3farm::ParseMountInfo(std::string(reinterpret_cast<const char*>(data), size));
  tv3farm::DropBoxDisplayName(0, std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
