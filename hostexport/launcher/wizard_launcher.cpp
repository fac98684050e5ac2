// "Transvue3Wizard": the wizard edition's program name. It runs the main program beside it in
// its wizard mode, passing its own arguments on unchanged.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "Transvue3Wizard: cannot find its own folder\n");
    return 1;
  }
  self[n] = 0;
  std::string program(self);
  program = program.substr(0, program.rfind('/') + 1) + "Transvue3";
  std::vector<char*> args;
  args.push_back(program.data());
  std::string wiz = "/Wiz";
  args.push_back(wiz.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  pid_t pid;
  if (int e = posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), environ); e != 0) {
    std::fprintf(stderr, "Transvue3Wizard: %s cannot be started (%d)\n", program.c_str(), e);
    return 1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
