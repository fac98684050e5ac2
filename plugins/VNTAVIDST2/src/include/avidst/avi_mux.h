// The AVI multiplexer and the file writer of the target's graph. The multiplexer takes one
// video and one audio input, writes them in time order through libavformat's AVI muxer (an
// idx1 index and OpenDML as needed) and hands the file's bytes downstream with their file
// positions; the writer puts them there. With a split length, the multiplexer starts a new
// file at the first video frame at or past each multiple of it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avidst/interfaces.h"
#include "platform/output_lock.h"

struct AVFormatContext;
struct AVIOContext;

namespace avidst {

class AviMux;
class FileWriter;

class MuxInPin : public dshow::BaseInputPin {
 public:
  MuxInPin(AviMux* mux, std::recursive_mutex* lock, int index);
  HRESULT CheckMediaType(const dshow::MediaType* mt) override;
  HRESULT Receive(dshow::MediaSample* sample) override;
  HRESULT EndOfStream() override;

 private:
  AviMux* mux_;
  int index_;
};

class MuxOutPin : public dshow::BaseOutputPin {
 public:
  MuxOutPin(AviMux* mux, std::recursive_mutex* lock);
  HRESULT CheckMediaType(const dshow::MediaType* mt) override;
  HRESULT GetMediaType(int position, dshow::MediaType* mt) override;
  HRESULT DecideBufferSize(dshow::MemAllocator* a, dshow::ALLOCATOR_PROPERTIES* request) override;
};

class AviMux : public dshow::BaseFilter {
 public:
  AviMux();
  ~AviMux() override;
  int GetPinCount() override { return 3; }
  dshow::BasePin* GetPin(int n) override;
  HRESULT Run() override;
  HRESULT Stop() override;

  // The index and interleaving settings the target passes; libavformat always writes the
  // compatible index and interleaves by time, so these are kept for what they report.
  void SetOutputCompatibilityIndex(bool compatible) { compatible_index_ = compatible; }
  void SetInterleaving(int64_t interleave, int64_t preroll) {
    interleave_ = interleave, preroll_ = preroll;
  }
  // Pixel aspect of the video stream (written as the AVI's video properties).
  void SetPixelAspect(int32_t num, int32_t den) { aspect_num_ = num, aspect_den_ = den; }
  // Split length in 100 ns units (0: one file) and the call that opens file number n (1, 2,
  // ...) at the writer before the multiplexer writes into it.
  void SetSplit(int64_t length, std::function<HRESULT(int)> next_file) {
    split_length_ = length, next_file_ = std::move(next_file);
  }
  void SetEventSink(IGraphEvents* sink) { sink_ = sink; }
  // Stops taking samples: wakes an input that waits for the other one.
  void BeginClose();
  // Writes what is queued and closes the current file with its index; S_OK when there was
  // nothing left to close.
  HRESULT Finish();
  // Packets written since the run started (a sign of progress for whoever waits).
  int64_t Written() const;
  int FilesWritten() const { return file_number_; }

 private:
  friend class MuxInPin;
  friend class MuxOutPin;
  struct Packet {
    std::vector<uint8_t> data;
    dshow::LentRows lent;  // a picture's rows in its producer's memory, in place of `data`
    size_t Size() const { return lent.first ? lent.Size() : data.size(); }
    int64_t time = 0;
    int64_t defer = 0;  // written as if this much later: sound held for the next part
    bool key = false;
  };
  struct Input {
    bool connected = false, ended = false, video = false;
    dshow::MediaType mt;
    std::deque<Packet> queue;
    size_t bytes = 0;
    int stream = -1;    // libavformat stream index in the open file
    int64_t count = 0;  // frames written to the open file
    int64_t last_dts = -1;
    // The buffers of packets already written, kept for the next ones: a picture's megabytes
    // taken fresh each time cost more in page faults than in copying. Sound that comes in
    // bursts writes many pictures at once, so as many are kept as have ever been queued.
    std::vector<std::vector<uint8_t>> spare;
    size_t most_queued = 0;
  };

  HRESULT Take(int index, dshow::MediaSample* sample);
  HRESULT End(int index);
  HRESULT PumpLocked(bool all);
  HRESULT WriteLocked(int index, Packet& p);
  HRESULT OpenFileLocked(int64_t start);
  HRESULT CloseFileLocked();
  // Tells the graph's owner the run failed with `hr`, where it did.
  void FailRun(HRESULT hr);
  static int WriteBytes(void* opaque, uint8_t* data, int size);
  static int64_t SeekBytes(void* opaque, int64_t offset, int whence);

  dshow::ComPtr<MuxInPin> in_[2];
  dshow::ComPtr<MuxOutPin> out_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  Input inputs_[2];
  bool running_ = false, closing_ = false, finished_ = false;
  HRESULT error_ = dshow::S_OK;
  bool told_ = false;  // error_ was handed to a source, which reports it
  AVFormatContext* fmt_ = nullptr;
  AVIOContext* io_ = nullptr;
  int64_t pos_ = 0, size_ = 0;
  // While a packet of lent rows is written: the bytes libavformat is given in their place
  // (never read: the writer takes the rows themselves when it is handed these), and whether
  // it was.
  std::unique_ptr<uint8_t[]> stand_in_;
  size_t stand_in_size_ = 0;
  const dshow::LentRows* writing_lent_ = nullptr;
  bool lent_written_ = false;
  int64_t file_start_ = 0;
  int file_number_ = 0;
  int64_t written_ = 0;
  bool compatible_index_ = true;
  int64_t interleave_ = 0, preroll_ = 0;
  int32_t aspect_num_ = 1, aspect_den_ = 1;
  int64_t split_length_ = 0;
  std::function<HRESULT(int)> next_file_;
  IGraphEvents* sink_ = nullptr;
};

class WriterInPin : public dshow::BaseInputPin {
 public:
  WriterInPin(FileWriter* writer, std::recursive_mutex* lock);
  HRESULT CheckMediaType(const dshow::MediaType* mt) override;
  HRESULT Receive(dshow::MediaSample* sample) override;
  HRESULT EndOfStream() override;
  // What Receive does with a sample of these bytes at this file position, without the copy
  // into one.
  HRESULT WriteAt(const uint8_t* data, size_t size, int64_t position);
  HRESULT WriteAt(const dshow::LentRows& rows, int64_t position);

 private:
  FileWriter* writer_;
};

class FileWriter : public dshow::BaseFilter {
 public:
  FileWriter();
  ~FileWriter() override;
  int GetPinCount() override { return 1; }
  dshow::BasePin* GetPin(int n) override;
  // The file the next run writes (overwritten).
  HRESULT SetFileName(const std::string& path);
  const std::string& FileName() const { return path_; }
  // Closes the current file and opens another one.
  HRESULT OpenFile(const std::string& path);
  HRESULT Run() override;
  HRESULT Stop() override;
  void SetEventSink(IGraphEvents* sink) { sink_ = sink; }
  // Every file this run opened, in order (their final names).
  std::vector<std::string> Files() const;
  // A whole run: every file takes its final name. Otherwise the files are removed.
  HRESULT Commit();
  void Discard();
  // Keeps a second run off the output name until Unlock; false while another holds it.
  bool Lock(const std::string& path);
  void Unlock();
  static std::string PartialName(const std::string& path);

 private:
  friend class WriterInPin;
  HRESULT Write(const uint8_t* data, size_t size, int64_t position);
  HRESULT Write(const dshow::LentRows& rows, int64_t position);
  void CloseFile();
  dshow::ComPtr<WriterInPin> in_;
  mutable std::mutex m_;
  std::string path_;
  std::vector<std::string> files_, partials_;
  int fd_ = -1;
  platform::OutputLock output_lock_;
  IGraphEvents* sink_ = nullptr;
};

}  // namespace avidst
