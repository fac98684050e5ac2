// Shared helpers of the elementary-stream tests: byte sources over memory, ffprobe queries.
#pragma once

#include <algorithm>
#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tv3test/stream_doubles.h"
#include "tv3test/support.h"

namespace estest {

using tv3test::BytesSource;
using tv3test::BytesUnit;
using tv3test::MakeSource;

// One integer column of ffprobe's csv output, e.g. ("packet", "size").
inline std::vector<long long> ProbeColumn(const std::string& path, const std::string& section,
                                          const std::string& entry,
                                          const std::string& stream = "") {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  if (!stream.empty()) argv.insert(argv.end(), {"-select_streams", stream});
  if (section == "frame")
    argv.push_back("-show_frames");
  else
    argv.push_back("-show_packets");
  argv.insert(argv.end(), {"-show_entries", section + "=" + entry, "-of", "csv=p=0", path});
  std::string out;
  tv3test::Run(argv, &out);
  std::vector<long long> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    v.push_back(std::stoll(line));
  }
  return v;
}

// ffprobe's text lines for a column (pict_type letters and the like).
inline std::vector<std::string> ProbeText(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  tv3test::Run(argv, &out);
  std::vector<std::string> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) v.push_back(line);
  return v;
}

}  // namespace estest
