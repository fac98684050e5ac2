// Shared by the reader tests: a stand-in indexer over a file (index points of our own
// choosing), media made by ffmpeg, ffprobe's packet list per stream, and pulling helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qverror/exceptions.h"
#include "qvmpeg/cid.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpegrd/index_info.h"
#include "qvmpegrd/indexer.h"
#include "qvmpegrd/reader.h"
#include "qvstream/file_reader.h"
#include "qvstream/graph_manager.h"
#include "tv3test/support.h"

namespace readertest {

class Point : public qvmpegrd::IndexInfo {
 public:
  Point(int64_t position, std::map<qvmpeg::CID, int64_t> clocks)
      : position_(position), clocks_(std::move(clocks)) {}
  int64_t GetPosition() const override { return position_; }
  int64_t GetClock(const qvmpeg::CID& cid) const override {
    auto it = clocks_.find(cid);
    if (it == clocks_.end())
      throw qverror::InvalidParameterException(
          "CID", cid.ToString(),
          "[IndexInfoBase::GetClock] The requested CID: " + cid.ToString() + " is not found",
          "test", 0);
    return it->second;
  }
  int64_t GetBaseClock() const override { return 0; }
  bool IsBefore(int64_t clock) const override { return clock >= GetMaxClock(); }
  int64_t GetAverageClock() const override { return 0; }
  int64_t GetMaxClock() const override {
    int64_t m = 0;
    for (auto& c : clocks_) m = std::max(m, c.second);
    return m;
  }
  int64_t GetMinClock() const override {
    int64_t m = INT64_MAX;
    for (auto& c : clocks_)
      if (c.second != qvmpegrd::kUnsetClock) m = std::min(m, c.second);
    return m;
  }

 private:
  int64_t position_;
  std::map<qvmpeg::CID, int64_t> clocks_;
};

// Answers every clock with the point at the start of the file, every stream at clock 0,
// unless a test sets other points.
class StandInIndexer : public qvmpegrd::Indexer {
 public:
  explicit StandInIndexer(const std::string& path) : record_(new UT_GRAPH_SOURCE) {
    qvstream::FileReaderPtr file = qvstream::FileReader::CreateInstance();
    file->SetFilename(path);
    record_->graph = qvstream::GraphManager::CreateInstance();
    record_->graph->Register(file);
    record_->source = file;
  }
  GraphSourcePtr GetGraphSource() override { return record_; }
  int64_t SetIndexInterval(int64_t interval) override { return interval; }
  void AddIndex(const qvmpeg::CID& cid) override {
    for (auto& c : cids)
      if (c == cid) return;
    cids.push_back(cid);
  }
  void Start() override {
    ++starts;
    started = true;
  }
  void Stop() override { started = false; }
  bool HasIndex() override { return started; }
  uint32_t FindStream(const qvmpeg::CID&, boost::shared_array<uint8_t>& header) override {
    header = header_bytes;
    return header_length;
  }
  qvmpegrd::IndexInfoPtr GetIndex(int64_t clock) override {
    requested.push_back(clock);
    if (no_index) return {};
    return index ? index : StartPoint();
  }
  qvmpegrd::IndexInfoPtr GetLastIndex() override { return last ? last : StartPoint(); }

  qvmpegrd::IndexInfoPtr StartPoint() {
    std::map<qvmpeg::CID, int64_t> clocks;
    for (auto& c : cids) clocks[c] = 0;
    return qvmpegrd::IndexInfoPtr(new Point(0, clocks));
  }

  std::vector<qvmpeg::CID> cids;
  std::vector<int64_t> requested;
  bool started = false;
  int starts = 0;
  bool no_index = false;
  qvmpegrd::IndexInfoPtr index, last;
  boost::shared_array<uint8_t> header_bytes;
  uint32_t header_length = 0;

 private:
  GraphSourcePtr record_;
};

inline boost::shared_ptr<StandInIndexer> MakeIndexer(const std::string& path) {
  return boost::shared_ptr<StandInIndexer>(new StandInIndexer(path));
}

struct ProbePacket {
  int64_t pts = INT64_MIN;  // 90 kHz; INT64_MIN when ffprobe shows none
  int64_t dts = INT64_MIN;
  int64_t duration = 0;
};

// ffprobe's packets of each stream, keyed by the stream's id (PES stream id, private
// sub-stream or PID as ffprobe prints it).
inline std::map<int, std::vector<ProbePacket>> ProbePackets(const std::string& path) {
  std::string ids, out;
  tv3test::Run(
      {"ffprobe", "-v", "error", "-show_entries", "stream=index,id", "-of", "csv=p=0", path}, &ids);
  std::map<int, int> id_of_index;
  std::istringstream is(ids);
  for (std::string line; std::getline(is, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    std::string id = line.substr(comma + 1);
    while (!id.empty() && id.back() == ',') id.pop_back();
    id_of_index[std::stoi(line.substr(0, comma))] =
        id.empty() || id == "N/A" ? 0 : static_cast<int>(std::stol(id, nullptr, 0));
  }
  tv3test::Run({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts,dts,duration",
                "-of", "csv=p=0", path},
               &out);
  std::map<int, std::vector<ProbePacket>> result;
  std::istringstream ps(out);
  for (std::string line; std::getline(ps, line);) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    for (std::string x; std::getline(ls, x, ',');) f.push_back(x);
    if (f.size() < 4) continue;
    ProbePacket p;
    if (f[1] != "N/A") p.pts = std::stoll(f[1]);
    if (f[2] != "N/A") p.dts = std::stoll(f[2]);
    if (f[3] != "N/A") p.duration = std::stoll(f[3]);
    result[id_of_index[std::stoi(f[0])]].push_back(p);
  }
  return result;
}

// From the first time stamp of any stream to the latest packet end, in 27 MHz ticks.
inline int64_t ProbeEnd(const std::map<int, std::vector<ProbePacket>>& streams) {
  int64_t first = INT64_MAX, end = INT64_MIN;
  for (auto& s : streams)
    for (auto& p : s.second) {
      if (p.pts == INT64_MIN) continue;
      first = std::min(first, p.pts);
      end = std::max(end, p.pts + p.duration);
    }
  return (end - first) * 300;
}

inline double ProbeDuration(const std::string& path) {
  std::string out;
  tv3test::Run(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}, &out);
  return std::stod(out);
}

// MPEG-2 video with two B pictures between references in GOPs of 12 and no scene-cut
// I pictures, so index points fall where the tests expect them.
inline const std::vector<std::string>& GopVideoArgs() {
  static const std::vector<std::string> args = {
      "-c:v", "mpeg2video", "-g", "12", "-bf", "2", "-b:v", "600k", "-sc_threshold", "1000000000"};
  return args;
}

// A branch of the given kind for the stream, connected to the reader.
template <class Branch>
auto Attach(const qvmpegrd::MpegReaderPtr& reader, const qvmpeg::CID& cid) {
  auto branch = Branch::CreateInstance(cid);
  branch->Connect(reader);
  return branch;
}

struct Pulled {
  int64_t pts;
  int64_t dts;
  int flags;
  int type = 0;  // picture coding type for video
};

// Everything the source hands out (bounded, so a runaway source fails the test instead of
// hanging it).
template <class Source>
std::vector<Pulled> PullAll(Source& source, size_t limit = 200000) {
  std::vector<Pulled> v;
  while (v.size() < limit) {
    boost::intrusive_ptr<qvstream::MediaUnit> u = source.GetNextUnit();
    auto* e = dynamic_cast<qvmpeg::MpegElmUnit*>(u.get());
    if (!e) break;
    Pulled p{e->GetPTS(), e->GetDTS(), e->GetTimeFlags()};
    if (auto* vu = dynamic_cast<qvmpeg::MpegVideoUnit*>(e)) p.type = vu->GetPictureCodingType();
    v.push_back(p);
  }
  return v;
}

}  // namespace readertest
