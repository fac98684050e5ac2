// The other process of the inter-process tests: reads one command a line from standard input,
// acts on its own queue, section or mutex, and answers one line on standard output.
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qvipc/ipc_mutex.h"
#include "qvipc/outproc_channel.h"
#include "qvipc/outproc_protocol.h"
#include "qvipc/outproc_records.h"
#include "qvipc/outproc_worker.h"
#include "qvipc/queue.h"
#include "qvipc/shared_section.h"

namespace {

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s.empty() ? "-" : s;
}

std::vector<uint8_t> Unhex(const std::string& s) {
  std::vector<uint8_t> v;
  if (s == "-") return v;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    v.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
  return v;
}

void Answer(const std::string& line) {
  std::cout << line << std::endl;
}

// A worker that "encodes" each source unit into a result of the same bytes, then one result
// that tells what it was given. A unit whose bytes start "hold" keeps its section (and so its
// ring slot) until the end of the units, as filters that keep pictures would.
class EchoHandler : public qvgridenc::detail::OutprocSegmentHandler {
 public:
  void OnStartSegment() override { summary_ = "start"; }
  void OnEncodeParam(const qvgridenc::detail::GridParamRecord& param) override {
    summary_ += " param=" + std::to_string(param.index());
    if (auto* m = std::get_if<qvgridenc::detail::MpegParamRecord>(&param))
      summary_ += "/" + std::to_string(m->duration);
  }
  void OnSourceInfo(const qvgridenc::detail::SourceVideoInfoRecord& info) override {
    summary_ += " info=" + std::to_string(info.width) + "x" + std::to_string(info.height);
  }
  void OnExtraData(const std::vector<uint8_t>& bytes) override {
    summary_ += " extra=" + std::string(bytes.begin(), bytes.end());
  }
  void OnDllLocation(const std::array<std::string, 7>& paths) override {
    summary_ += " dll0=" + paths[0];
  }
  void OnSourceType(qvgridenc::detail::SourceUnitKind type) override {
    summary_ += " type=" + std::to_string(type);
  }
  void OnSourceUnit(const qvgridenc::detail::SourceUnitView& unit,
                    const boost::shared_ptr<qvipc::SharedSection>& section) override {
    results_.emplace_back(unit.payload, unit.payload + unit.head.payload_size);
    if (unit.head.payload_size >= 4 && std::memcmp(unit.payload, "hold", 4) == 0)
      held_.push_back(section);
  }
  void OnEndUnit() override {
    held_.clear();
    summary_ += " units=" + std::to_string(results_.size());
    results_.emplace_back(summary_.begin(), summary_.end());
  }
  // Every unit is taken as it comes.
  bool WaitsForUnits() const override { return true; }
  bool NextResult(std::vector<uint8_t>& bytes) override {
    if (next_ >= results_.size()) return false;
    bytes = results_[next_++];
    return true;
  }
  void OnEndSegment() override {
    held_.clear();
    results_.clear();
    next_ = 0;
  }

 private:
  std::vector<boost::shared_ptr<qvipc::SharedSection>> held_;
  std::string summary_;
  std::vector<std::vector<uint8_t>> results_;
  size_t next_ = 0;
};

}  // namespace

int main() {
  std::unique_ptr<qvipc::Queue<int64_t>> queue;
  boost::shared_ptr<qvipc::SharedSection> section;
  boost::shared_ptr<qvipc::IpcMutex> mutex;
  std::unique_ptr<qvgridenc::detail::OutprocWorkerChannel> channel;
  std::vector<boost::shared_ptr<qvipc::SharedSection>> kept;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    try {
      if (cmd == "queue") {
        std::string name;
        int capacity;
        in >> name >> capacity;
        queue.reset(new qvipc::Queue<int64_t>(name, capacity));
        Answer("ok");
      } else if (cmd == "push") {
        int64_t v;
        in >> v;
        Answer(std::string("push ") + (queue->Push(v) ? "1" : "0"));
      } else if (cmd == "pop") {
        int64_t v = 0;
        Answer(queue->Pop(v) ? "pop 1 " + std::to_string(v) : std::string("pop 0"));
      } else if (cmd == "deactivate") {
        queue->Deactivate();
        Answer("ok");
      } else if (cmd == "drop-queue") {
        queue.reset();
        Answer("ok");
      } else if (cmd == "section-create") {
        std::string name;
        size_t size;
        int byte;
        in >> name >> size >> byte;
        std::vector<uint8_t> data(size, uint8_t(byte));
        section = qvipc::SharedSection::CreateInstanceWithData(name, data.data(), size);
        Answer("ok " + std::to_string(section->GetSize()));
      } else if (cmd == "reusable") {
        // A reusable section of `size` bytes of `byte`, let go of at once: this process keeps it.
        static qvipc::KeepReusableSections keep;
        std::string name;
        size_t size;
        int byte;
        in >> name >> size >> byte;
        qvipc::SharedSection::CreateReusableInstance(
            name, size, [&](uint8_t* data) { std::memset(data, byte, size); });
        Answer("ok");
      } else if (cmd == "section-open") {
        std::string name;
        uint32_t flags;
        in >> name >> flags;
        section = qvipc::SharedSection::OpenInstance(name, flags);
        Answer("ok " + std::to_string(section->GetSize()));
      } else if (cmd == "dump") {
        // The data of the last section, or of section `name` opened for reading.
        std::string name;
        in >> name;
        auto s = name.empty() ? section : qvipc::SharedSection::OpenInstance(name, 1);
        Answer("hex " + Hex(s->GetPt(), s->GetSize()));
      } else if (cmd == "mutex") {
        std::string name;
        in >> name;
        mutex = qvipc::IpcMutex::CreateInstance(name);
        Answer("ok");
      } else if (cmd == "lock") {
        mutex->Lock();
        Answer("locked");
      } else if (cmd == "release") {
        mutex->Release();
        Answer("ok");
      } else if (cmd == "count") {
        // Adds 1 to the counter in section `name` n times, each under the mutex.
        std::string name;
        int n;
        in >> name >> n;
        auto counter = qvipc::SharedSection::CreateInstance(name, 4);
        for (int i = 0; i < n; ++i) {
          qvipc::ScopedLock lock(mutex);
          int32_t v;
          std::memcpy(&v, counter->GetPt(), 4);
          ++v;
          std::memcpy(counter->GetPt(), &v, 4);
        }
        Answer("ok");
      } else if (cmd == "write-result") {
        // A result unit of the worker: channel, id, hex bytes.
        std::string name, hex;
        uint64_t id;
        in >> name >> id >> hex;
        const auto bytes = Unhex(hex);
        kept.push_back(qvgridenc::detail::WriteResultUnit(name, id, bytes.data(), bytes.size()));
        Answer("ok");
      } else if (cmd == "write-source-unit") {
        // A compressed source unit: id, process id, module id, hex payload.
        uint32_t id, pid, module;
        std::string hex;
        in >> id >> pid >> module >> hex;
        const auto bytes = Unhex(hex);
        qvgridenc::detail::SourceUnitHeader head{qvgridenc::detail::kBufferUnit, 0, 0};
        kept.push_back(qvgridenc::detail::WriteSourceUnit(id, pid, module, &head, sizeof head,
                                                          bytes.data(), bytes.size()));
        Answer("ok");
      } else if (cmd == "drop-sections") {
        kept.clear();
        section.reset();
        Answer("ok");
      } else if (cmd == "next-unit-id") {
        Answer("id " + std::to_string(qvgridenc::detail::NextSourceUnitId()));
      } else if (cmd == "worker") {
        // Serves a channel as a worker would: channel, controller id, module id, codec folder.
        std::string name, folder;
        pid_t controller;
        uint32_t module;
        in >> name >> controller >> module >> folder;
        EchoHandler handler;
        bool quit;
        {
          qvgridenc::detail::OutprocWorker worker(name, controller, module, folder, handler);
          Answer("serving");
          quit = worker.Run();
        }
        Answer(std::string("worker-ended ") + (quit ? "1" : "0"));
      } else if (cmd == "pid") {
        Answer("pid " + std::to_string(getpid()));
      } else if (cmd == "exit") {
        Answer("bye");
        return 0;
      } else if (cmd == "crash") {
        // Ends at once, holding whatever it holds, as a killed process would.
        _exit(3);
      } else {
        Answer("error unknown command");
      }
    } catch (const std::exception& e) {
      Answer(std::string("error ") + e.what());
    }
  }
  return 0;
}
