// Stands in for the main program in the droplet tests: writes its argument vector and its
// working folder, each text followed by a zero byte, to the file DROPLET_PROBE_OUT names.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* out = getenv("DROPLET_PROBE_OUT");
  if (!out) return 2;
  const std::string temp = std::string(out) + ".part";
  FILE* f = fopen(temp.c_str(), "wb");
  if (!f) return 2;
  char cwd[4096] = {};
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  fwrite(cwd, 1, std::string(cwd).size() + 1, f);
  for (int i = 0; i < argc; ++i) fwrite(argv[i], 1, std::string(argv[i]).size() + 1, f);
  fclose(f);
  return rename(temp.c_str(), out) == 0 ? 0 : 2;
}
