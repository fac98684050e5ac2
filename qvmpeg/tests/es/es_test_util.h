// Shared helpers of the elementary-stream tests: byte sources over memory, ffprobe queries.
#pragma once

#include <algorithm>
#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"
#include "tv3test/support.h"

namespace estest {

class BytesUnit : public qvstream::ContinuousBufferUnit {
 public:
  BytesUnit(const uint8_t* p, size_t n) : bytes_(p, p + n) { ++Live(); }
  ~BytesUnit() override { --Live(); }
  // Units alive now: shows whether a parser lets go of the bytes it has consumed.
  static int& Live() {
    static int live = 0;
    return live;
  }
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

// Hands out the bytes in units of `chunk` bytes (the last may be shorter).
class BytesSource : public qvstream::ContinuousBufferSource {
 public:
  BytesSource(std::vector<uint8_t> bytes, size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    ++pulls;
    if (pos_ >= bytes_.size()) return;
    const size_t n = std::min(chunk_, bytes_.size() - pos_);
    out = new BytesUnit(bytes_.data() + pos_, n);
    pos_ += n;
  }
  int pulls = 0;

 private:
  std::vector<uint8_t> bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

inline boost::intrusive_ptr<BytesSource> MakeSource(std::vector<uint8_t> bytes, size_t chunk) {
  boost::intrusive_ptr<BytesSource> s(new BytesSource(std::move(bytes), chunk));
  s->SafeActivate();
  return s;
}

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
