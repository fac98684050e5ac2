/*
 * Reads the network settings of the grid from the machine registry, and the shared secret from a
 * file that the registry names. An address that is missing or empty, or a port out of range, keeps
 * the default that GridNetworkSettings starts with, so a partly filled key still works.
 * ReadGridNetworkSettings collects the values and calls ReadSecretFile for the secret, which it
 * then copies into the agents' settings too. Where no secret can be read, problem tells the caller
 * why.
 */
#include "qvgridenc/grid_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/registry.h"

namespace qvgridenc::detail {

// Returns the first line of the file, or an empty string with the reason in problem, which may be
// null. The checks look at the open descriptor, not the path, so they describe the very file that
// is read.
std::string ReadSecretFile(const std::string& path, std::string* problem) {
  auto fail = [&](const std::string& why) {
    if (problem) *problem = "the secret file " + path + " " + why;
    return std::string();
  };
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(std::string("cannot be opened: ") + std::strerror(errno));
  struct stat st {};
  std::string text;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail("is not a regular file");
  }
  if (st.st_uid != geteuid()) {
    close(fd);
    return fail("belongs to another user");
  }
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    close(fd);
    return fail("may be read or written by others (its mode must be 0600 or 0400)");
  }
  if (st.st_size > off_t(kMaxSecretFileBytes)) {
    close(fd);
    return fail("is longer than " + std::to_string(kMaxSecretFileBytes) + " bytes");
  }
  char buffer[kMaxSecretFileBytes];
  ssize_t n = 0;
  size_t got = 0;
  while (got < sizeof buffer && (n = read(fd, buffer + got, sizeof buffer - got)) > 0)
    got += size_t(n);
  close(fd);
  text.assign(buffer, got);
  // A file holding "abc\r\n" gives "abc". Without a line end find_first_of returns npos and the
  // whole text stays.
  text = text.substr(0, text.find_first_of("\r\n"));
  if (text.empty()) return fail("holds no secret on its first line");
  return text;
}

GridNetworkSettings ReadGridNetworkSettings(std::string* problem) {
  namespace reg = platform::registry;
  const reg::Root root = reg::Root::LocalMachine;
  GridNetworkSettings s;
  auto port = [&](const char* name, uint16_t fallback) {
    const auto v = reg::GetDword(root, kGridSettingsKey, name);
    // 0 and 65536 both fall back; 1 and 65535 are taken.
    return v && *v > 0 && *v <= 65535 ? uint16_t(*v) : fallback;
  };
  if (const auto a = reg::GetString(root, kGridSettingsKey, "bind_address"); a && !a->empty())
    s.bind_address = *a;
  if (const auto a = reg::GetString(root, kGridSettingsKey, "scan_address"); a && !a->empty())
    s.agents.scan_address = *a;
  s.pool_port = port("pool_port", s.pool_port);
  s.agents.discovery_port = port("discovery_port", s.agents.discovery_port);
  s.agents.control_port = port("control_port", s.agents.control_port);
  if (const auto f = reg::GetString(root, kGridSettingsKey, "secret_file"); f && !f->empty())
    s.secret = ReadSecretFile(*f, problem);
  else if (problem)
    *problem = "no secret file is set; the grid stays on this machine";
  s.agents.secret = s.secret;
  return s;
}

}  // namespace qvgridenc::detail
