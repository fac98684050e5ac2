// One conversion run on an engine thread: for each source and target, the source instance
// pushes its samples into bounded queues and the destination instance pulls them. Stop makes
// every pending and later pull answer TPI_SOURCE_STOPPED before the instances are stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "convert_stage.h"
#include "engine_internal.h"

namespace vntkrnl::detail {

class SourceModule;
class TargetModule;

// Where a target writes: its output path names the folder, or, when it names a file (an
// extension, no folder of that name, in a folder that exists), that folder and the file's name
// without its extension, which the outputs take instead of the source's.
struct OutputPlace {
  std::string folder, file;
};
OutputPlace SplitOutputPath(const std::string& path);

class Conversion {
 public:
  using Pair = std::pair<SourceModule*, TargetModule*>;
  // With `stitch`, every target takes all sources one after another as one output, named
  // `stitched_name` (or after the first source).
  Conversion(Notifier* notifier, std::vector<Pair> work, int64_t job_length, bool stitch = false,
             std::string stitched_name = std::string());
  ~Conversion();  // stops and joins
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  void Start();
  void RequestStop();
  // The caller's stop: what fails as the pipeline is torn down (an encoder told to end before
  // its first picture) is the stop's doing, and the job ends as stopped.
  void RequestUserStop() {
    asked_to_stop_ = true;
    RequestStop();
  }
  // Ends the job when the output under way is done (the export job's own stop).
  void RequestStopAfterItem() { stop_after_item_ = true; }
  // The most passes a target of the job asks for (its target information), at least 1.
  static int PassCount(const std::vector<Pair>& work, int64_t job_length);
  void SetPaused(bool paused);
  bool Running() const { return running_; }
  void Join();
  // The output files of this run, in the order the targets announced them; null past the end.
  VNTConvertItem* Item(int index);
  void OutputFileNotice(const Plugin* plugin, int id, const char* name,
                        const TPIOutputFileInfo* added);
  // Samples of the host's timeline, from the exporting thread: 0 when taken; null ends the
  // streams of the pass.
  int HostDeliver(SourceModule* source, TPISample* sample);
  // A warning of one of this run's plug-ins: kept as the warning record, and announced.
  void PluginWarning(const Plugin* plugin, const char* text);

 private:
  struct Stream {
    std::deque<TPISample*> queue;
    bool ended = false;    // the source gave its last sample
    bool drained = false;  // the destination was told there are no more
    uint32_t offset = 0;   // audio frames of the front sample already handed on
    int waiting = 0;       // destination pulls waiting for this stream
    // The destination takes what is queued without waiting for the mark again (it was woken,
    // or the source is held up elsewhere); cleared when it finds the queue empty.
    bool taking = false;
  };
  void Run();
  // One run of the target: the pieces (a source's selection each) one after another into one
  // output, named after `name` or the first piece's source, with `_<part>` when part > 0.
  using Piece = std::pair<SourceModule*, std::pair<int64_t, int64_t>>;
  // The target's information for a run of `length` ticks: its split limit (0 none) and its
  // passes (at least 1).
  struct TargetPlan {
    int64_t split = 0;
    int passes = 1;
  };
  static TargetPlan Plan(TargetModule* target, int64_t length);
  // Each pass but the last ends with the target's between-passes stop.
  int ConvertOne(const std::vector<Piece>& pieces, TargetModule* target, int part,
                 const std::string& name, bool more_passes = false);
  // A later piece's streams into the formats the target took for the first.
  int JoinFormats(SourceModule* source, TargetModule* target, const TPIStreamFormat taken[2],
                  const bool has[2]);
  int Pull(int stream, TPISample** sample);
  bool PopFront(Stream& s, TPISample** taken);
  // Under mutex_: wakes everything that waits on the queues or for the end of the run.
  void WakeAll();
  // Under mutex_: a source about to wait hands what is queued to the destination's waiting pulls.
  void HandOverQueued();
  int Push(TPISample* sample);
  int Enqueue(TPISample* sample);
  // Hands on what a stream's converter still holds (at the stream's end).
  void FlushConverter(int kind);
  // Sets the formats of one stream on both sides, with a converter when the target asks for
  // another format than the source gives. 0, or the failure's status.
  // `format` comes in as the source's and leaves as the one the target takes.
  // The source's and then the target's filters of the kind run before the conversion.
  int Negotiate(int kind, TPIStreamFormat* format, SourceModule* source, TargetModule* target,
                const Plugin* dp, uintptr_t di);
  // In a joined output, the picture where a source begins is marked with the source's name.
  void MarkStart(SourceModule* source, const std::pair<int64_t, int64_t>& range);
  // Tells the target how its run is cut, reads the names it will write and renames those
  // another output of the conversion writes; the page is shown the names.
  void NameOutputs(TargetModule* target);
  void Status(int type, int index, bool from_target);
  void Progress(int64_t time);
  void ClearQueues();

  static int SourceSample(TPISample* sample, uintptr_t context);
  static int SourceStatus(int type, int index, uintptr_t context);
  // Whether a sample was refused for want of memory since the pass started: every later
  // picture or sound may be missing, so the pass fails (sets error_; under mutex_).
  bool SampleMemoryRanOut();
  static int DestSample(int stream, TPISample** sample, uintptr_t context);
  static int DestStatus(int type, int index, uintptr_t context);

  Notifier* notifier_;
  std::vector<Pair> work_;
  int64_t job_length_;
  int64_t done_before_ = 0;  // ticks of the sources already converted
  int last_progress_ = -1;

  std::mutex mutex_;
  std::condition_variable cv_;          // sources waiting for room
  std::condition_variable pull_cv_[2];  // destination pulls waiting for a stream
  std::condition_variable state_cv_;    // the conversion thread waiting for the end or a failure
  Stream streams_[2];
  bool source_finished_ = false;
  // Pull activity, to tell a destination that stopped pulling, and any sample taken in or
  // handed on, with the sources waiting for room, to tell a wait that never ends (under mutex_).
  std::chrono::steady_clock::time_point last_pull_, last_move_;
  int pulls_waiting_ = 0;
  int pushes_waiting_ = 0;
  int error_ = 0;                   // the first failure's status
  uint64_t refused_at_start_ = 0;   // the engine's refused samples when the pass started
  bool error_from_target_ = false;  // who reported error_: its text and name are the target's
  std::atomic<bool> stop_{false};
  std::atomic<bool> asked_to_stop_{false};
  std::atomic<bool> stop_after_item_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> closed_{false};
  bool stitch_ = false;
  std::string stitched_name_;
  // The names each target has been given in this run: a second source of the same name gets
  // a number, so no output of the run overwrites another.
  std::map<const TargetModule*, std::set<std::string>> names_used_;
  std::map<const TargetModule*, std::string> last_name_;  // the output under way, by target
  bool later_pass_ = false;  // the output under way is taken again (a target of several passes)
  // The files the conversion's outputs write, and the names the engine gave a target's output
  // under way in place of the target's own (a later pass takes them again).
  std::set<std::string> files_taken_;
  std::map<const TargetModule*, std::map<std::string, std::string>> renamed_;
  // Joined pieces: the time the current piece starts at in the output, whether it is the last
  // (only its end ends the target's streams) and which of its streams have ended.
  std::atomic<int64_t> offset_{0};
  bool last_piece_ = true;                // under mutex_, as piece_ended_
  bool piece_ended_[2] = {false, false};  // the pass is over: late samples are turned away
  // Every piece starts its sound against its own first picture, so a target receives sound
  // that starts with its first picture: sound before it is dropped, a gap is silence, and
  // what the pieces before handed on (pictures and sound frames) places a joined piece, so
  // each piece keeps its sync.
  struct Joining {
    bool on = false;               // the pass has pictures and sound
    bool placed = false;           // the current piece's sound is placed
    bool have_picture = false;     // the current piece's first picture has come
    bool release = false;          // no picture is to come: what is held goes on as it is
    int64_t first_picture = 0;     // its time
    int64_t pictures_before = 0;   // 27 MHz of pictures of the pieces before
    int64_t picture_ticks = 0;     // 27 MHz of pictures handed on
    int64_t frame_ticks = 0;       // of the target's pictures (0: each picture's own length)
    int64_t sound_frames = 0;      // sample frames handed on
    int64_t skip = 0;              // sample frames still to drop
    TPIStreamFormat sound{};       // the target's sound format, for silence
    std::vector<TPISample*> held;  // sound that came before the piece's first picture
  };
  std::mutex join_mutex_;
  std::mutex sound_order_mutex_;      // held while sound is handed on: it keeps its order
  std::atomic<bool> joining_{false};  // join_.on, read without the lock on every sample
  Joining join_;
  void ResetJoining(bool on, const TPIStreamFormat* formats);
  void JoinNextPiece();
  // Hands on sound of a joined pass (null: what is held, once it can be placed).
  int EnqueueSound(TPISample* sample);
  // Hands each on (sound through EnqueueSound) until one is refused; the rest are let go.
  int EnqueueEach(const std::vector<TPISample*>& samples, bool sound);
  void PlaceHeldLocked(std::vector<TPISample*>* out);
  std::atomic<bool> running_{false};
  std::thread thread_;

  // Per stream: the converter between the formats, when they differ, under its own lock
  // (a source may deliver its streams from two threads).
  std::unique_ptr<StreamConverter> converters_[2];
  std::mutex converter_mutex_[2];
  // Whether pictures have a converter, readable without its lock: the picture worker holds
  // that lock while it converts, and the source must not wait for a picture's scaling to hand
  // over the next one (set with converters_[0], under its lock).
  std::atomic<bool> picture_converter_{false};
  // A stream the target does not take (a sound-only target): the source's samples of it are
  // let go as they come.
  std::atomic<bool> ignored_[2] = {false, false};

  // Pictures that need converting go through a worker of their own, so the source's thread
  // reads and decodes the next picture while this one is scaled.
  void StartPictureWorker();
  void StopPictureWorker();   // joins; pictures not yet converted are given back
  void DrainPictureWorker();  // waits until every handed picture is converted and queued
  void PictureWorker();
  int HandPicture(TPISample* sample);
  std::thread picture_thread_;
  std::mutex picture_mutex_;
  std::condition_variable picture_cv_;
  std::deque<TPISample*> pictures_;  // under picture_mutex_, as the three below
  bool picture_busy_ = false;
  bool picture_quit_ = false;
  int picture_result_ = 0;

  std::mutex items_mutex_;
  std::vector<std::unique_ptr<VNTConvertItem>> items_;
  const Plugin* current_plugin_ = nullptr;  // under items_mutex_
  TargetModule* current_target_ = nullptr;
  std::atomic<TargetModule*> picture_target_{nullptr};  // whose pictures the pulls hand on
  VNTVideoFormat current_video_{};
};

// The running conversions, under their lock.
std::mutex& ActiveMutex();
std::vector<Conversion*>& ActiveConversions();

}  // namespace vntkrnl::detail
