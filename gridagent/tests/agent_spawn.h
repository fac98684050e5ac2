// Starts the agent program for a test and reads the ports it names on its first line.
#pragma once

#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace agenttest {

// Runs args (the program first) with its standard output read here until the first line, at
// most a minute; pid is set when the program started. The ports stay as they are unless the
// line names both.
inline void SpawnAgent(std::vector<std::string> args, pid_t& pid, uint16_t& control_port,
                       uint16_t& discovery_port) {
  int out[2];
  if (pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string line;
  pollfd p = {out[0], POLLIN, 0};
  char c;
  while (poll(&p, 1, 60000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  unsigned control = 0, discovery = 0;
  if (std::sscanf(line.c_str(), "control port %u, discovery port %u", &control, &discovery) == 2) {
    control_port = static_cast<uint16_t>(control);
    discovery_port = static_cast<uint16_t>(discovery);
  }
}

}  // namespace agenttest
