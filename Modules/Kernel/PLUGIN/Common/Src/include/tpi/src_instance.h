// Base of every import (source) instance: holds the source path and an open read handle, the
// in and out points, the chosen output formats, the per-stream delivery state and the
// markers, and turns the implementation's frames and PCM blocks into host samples with
// correct times, clipped to the in and out points, stamped with time codes and marker names.
// With threaded delivery the base runs one delivery thread that pulls samples through
// FillSample; otherwise the implementation delivers through the base's wrappers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "tpi/error_message.h"
#include "tpi/instance.h"
#include "tpi/marker.h"
#include "tpi/timecode.h"

class CTPIBaseSrcInstance : public CTPIInstance {
 public:
  explicit CTPIBaseSrcInstance(bool threaded_delivery);
  ~CTPIBaseSrcInstance() override;

  // Overrides of the instance operations.
  int SetOutputFormat(TPIStreamFormat* format) override;
  int Start(uint32_t* start_record) override;
  int Stop(int mode) override;
  int GetProperty(uint32_t id, void* out) override;
  int GetErrorInfo(int code, TPIErrorInfo* record) override;
  int OnSetOutputStream(int index, void* descriptor) override;
  int OnGetOutputStream(int index, void** out) override;
  int GetTimecodeOffset(int64_t* out, const TPITimeCode* tc) override;
  void BeforeDestroy() override { JoinDelivery(); }

  // Operations the source base adds.
  virtual int SetStatusCallback(TPIHostStatusFn fn, uintptr_t context);
  virtual int SetSampleCallback(TPIHostSampleFn fn, uintptr_t context);
  virtual int OnOpenSource(const char* path) = 0;
  virtual int OnGetSourceInfo(TPISourceInfo* info) = 0;
  virtual int OnGetStreamInfo(int index, TPIStreamInfo* info) = 0;
  virtual int OnGetFrame(TPISample** out, int64_t time) = 0;
  virtual int OnSetStatusCallback(TPIHostStatusFn, uintptr_t) { return 0; }
  virtual int OnSetSampleCallback(TPIHostSampleFn, uintptr_t) { return 0; }
  // Fills a sample whose start the base set; TPI_STREAM_END ends that stream.
  virtual int FillSample(TPISample*, int64_t /*time*/) { return 2; }
  // The same for a picture, which may instead come in a sample of the source's own (decoded
  // there): the source then releases *sample and puts its own in its place.
  virtual int FillOrReplacePicture(TPISample** sample, int64_t time) {
    return FillSample(*sample, time);
  }
  virtual int PreviewOpen(uintptr_t /*window*/, void* /*record*/) { return 2; }
  virtual int PreviewSetWindow(uintptr_t /*window*/) { return 2; }
  virtual int PreviewShowFrame(const int64_t* /*time*/) { return 2; }
  virtual int PreviewStop(int64_t* /*position*/) { return 2; }
  virtual int PreviewSeek(const int64_t* /*time*/) { return 2; }
  virtual int PreviewGetPosition(int64_t* /*position*/) { return 2; }
  virtual int Reserved21014(uintptr_t) { return 2; }
  virtual int Reserved21011(uintptr_t) { return 2; }
  virtual int PreviewClose() { return 2; }
  virtual int Reserved21012() { return 2; }
  virtual int Reserved21013() { return 2; }
  int OnSetOutputFormat(TPIStreamFormat* format) override = 0;

  // Framework routines reached by the source commands.
  int OpenSource(const char* path, const int64_t* value);
  int GetSourceInfo(TPISourceInfo* info);
  int SetInPoint(int64_t time);
  int SetOutPoint(int64_t time);
  int AddMarker(int64_t time, const char* name);
  int GetMarker(intptr_t index, int64_t* out) const;
  int GetMarkerName(intptr_t index, char* buffer) const;
  void AttachMarkerName(TPISample* sample) const;

  // The wrappers the implementation (or the delivery thread) calls.
  static int SampleWrapper(TPISample* sample, uintptr_t instance);
  static int StatusWrapper(int type, int index, uintptr_t instance);

  // Clipping results.
  enum Clip { kPass = 0, kBeforeIn = 1, kPastOut = 2, kDrop = 3 };
  int ClipToRange(TPISample** sample);

  // Longest text kept for a marker name or a label, as the engine's fields hold.
  static constexpr size_t kMaxName = 260;

  // Read by implementations and tests.
  int64_t InPoint() const { return in_effective_; }
  int64_t OutPoint() const { return out_effective_; }
  int64_t RequestedInPoint() const { return in_requested_; }
  int64_t RequestedOutPoint() const { return out_requested_; }
  bool HasPreRoll() const { return preroll_; }
  bool StreamEnabled(int stream) const { return (stream == 0 || stream == 1) && enabled_[stream]; }
  const char* SourcePath() const { return path_; }
  int SourceFd() const { return fd_; }
  const int64_t* OpenValue() const { return open_value_; }
  bool Threaded() const { return threaded_; }
  bool StopRequested() const { return stop_.load(); }
  bool DeliveryRunning() const;
  const CObjectClassList<CMarkerContainer*>& Markers() const { return markers_; }
  int64_t HalfFrame() const { return half_frame_; }

 protected:
  // The video output format's frame duration (D = num / den), asked from OnGetOutputFormat;
  // false when it fails or is 0/1.
  bool QueryFrameDuration(int64_t* num, int64_t* den);
  int SendSample(TPISample* sample, bool* past_out);
  int SendPending(int stream, bool at_end);
  int DeliverPending(TPISample* pending);
  int ClipVideoToRange(TPISample* sample, int64_t in, int64_t out, bool in_set, bool out_set);
  int ClipAudioToRange(TPISample** sample, int64_t in, int64_t out, bool in_set, bool out_set);
  void DeliveryThread();
  // Stops and joins the delivery thread; a derived class whose FillSample uses its own
  // members calls it first thing in its destructor when it is deleted directly.
  void JoinDelivery();
  void CloseFile();

  std::atomic<TPIHostStatusFn> host_status_{nullptr};
  std::atomic<TPIHostSampleFn> host_sample_{nullptr};
  std::atomic<uintptr_t> host_status_ctx_{0};
  std::atomic<uintptr_t> host_sample_ctx_{0};
  int64_t in_effective_ = -1;
  int64_t out_effective_ = -1;
  int64_t in_requested_ = -1;
  int64_t out_requested_ = -1;
  char path_[260] = {};
  char second_path_[260] = {};
  int fd_ = -1;
  const int64_t* open_value_ = nullptr;
  bool threaded_;
  std::atomic<bool> stop_{false};
  bool preroll_ = false;
  std::atomic<int32_t> enabled_[2] = {1, 1};  // read by the delivery thread
  bool video_format_known_ = false;
  bool video_rate_not_set_ = false;
  FrameDuration video_duration_{};
  TPISample* pending_[2] = {nullptr, nullptr};
  int64_t counters_[2] = {0, 0};
  int64_t last_video_end_ = 0;
  void* descriptors_[2] = {nullptr, nullptr};
  TPITimeCodeCounter tc_counter_;
  CObjectClassList<CMarkerContainer*> markers_;
  int64_t half_frame_ = 225225;
  mutable std::mutex marker_mutex_;
  // Failures of the base itself (a path that does not fit its field), with their text.
  TPIErrorMessage base_error_;
  int base_error_code_ = 0;

 private:
  std::thread thread_;
  mutable std::mutex thread_mutex_;
  std::condition_variable thread_done_cv_;
  bool thread_done_ = true;
  std::mutex send_mutex_;  // pending samples: delivery thread versus status calls
};
