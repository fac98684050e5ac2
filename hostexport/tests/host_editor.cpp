// A stand-in host editing application as a program of its own: it loads the export module
// named on its command line, as the editor loads an installed compile module, and exports a
// timeline of 720x480 upper-field-first pictures with a tone. The module's compile answer is
// the exit status; the folder text it reported goes to standard error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_host.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODULE FRAMES\n", argv[0]);
    return 64;
  }
  tvexhost::Timeline t;
  t.width = 720;
  t.height = 480;
  t.fields = 1;
  t.frames = std::atoi(argv[2]);
  tvexhost::TestHost host(t);
  std::string why;
  if (!host.Load(argv[1], &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 65;
  }
  hostexport::HostStartupRecord startup{};
  if (host.Startup(&startup) != 0) return 66;
  const int result = host.Compile();
  std::fprintf(stderr, "%s\n", host.FolderText().c_str());
  return result;
}
