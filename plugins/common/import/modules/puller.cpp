// The pull loop: one sample in flight at a time, always from the sink that lags behind.
#include "tpiimport/puller.h"

#include <cstring>

#include "tpi/plugin.h"

namespace tpiimport {

namespace {

void ReleaseHeld(TPISample*& sample) {
  if (!sample) return;
  if (CTPIPlugin* p = CTPIPlugin::Get()) p->ReleaseSample(&sample);
  sample = nullptr;
}

}  // namespace

Puller::Puller(PullerClient* client) : client_(client) {}

// The loop tests abort_ between samples, so this waits for a call in progress to return.
Puller::~Puller() {
  abort_ = true;
  Join();
}

void Puller::AddTarget(const TargetPtr& target, int32_t kind) {
  auto data = boost::shared_ptr<ST_TARGET_DATA>(new ST_TARGET_DATA);
  data->kind = kind;
  data->target = target;
  data->format.kind = -1;
  if (client_) client_->GetCurrentOutputFormat(kind, &data->format);
  if (kind == 1) {
    data->format.audio.sample_count = kAudioSamplesPerHostSample;
    data->format.audio.flags |= TPI_AF_SAMPLE_COUNT;
  }
  // The target keeps this address. The record has its own heap block, so growth of targets_ does
  // not move it.
  if (target) target->SetFormat(&data->format);
  targets_.push_back(data);
}

void Puller::Join() {
  if (!thread_) return;
  if (thread_->joinable()) thread_->join();
  thread_.reset();
}

void Puller::Start() {
  // A second start must not leave the first loop running on the same targets.
  abort_ = true;
  Join();
  abort_ = false;
  exception_.Reset();
  thread_ = std::make_unique<boost::thread>([this] { PullLoop(); });
}

// Waits for the loop instead of cutting it short: abort_ is not set here, so the loop runs on
// until the sinks end or the client requests a stop. An error caught on the loop's thread is then
// thrown on the caller's.
void Puller::Stop() {
  Join();
  exception_.RethrowIfSet();
}

void Puller::PullLoop() {
  TPISample* held = nullptr;
  exception_.Capture(
      [&] {
        for (auto& t : targets_) {
          t->last_time = 0;
          t->ended = false;
        }
        bool all_ended = targets_.empty();
        while (!all_ended && !abort_.load() && !(client_ && client_->IsStopRequested())) {
          size_t first = targets_.size();
          for (size_t i = 0; i < targets_.size(); ++i)
            if (!targets_[i]->ended) {
              first = i;
              break;
            }
          if (first == targets_.size()) break;
          // Equal times go to the later sink (video, which is added after audio).
          ST_TARGET_DATA* candidate = targets_[first].get();
          // With audio and video both at 0 the video goes first; once its sample ends at 1080000,
          // audio is pulled until it has reached that time too.
          for (size_t i = first; i < targets_.size(); ++i) {
            ST_TARGET_DATA* r = targets_[i].get();
            if (!r->ended && candidate->last_time >= r->last_time) candidate = r;
          }
          if (candidate->target && candidate->target->NextSample(&held, true)) {
            candidate->last_time = held->end;
            TPISample* s = held;
            // Cleared before delivery, so that if DeliverUnit throws, the release after the loop
            // does not touch a sample already handed over. A false answer leaves the sample here
            // to be released.
            held = nullptr;
            if (!client_ || !client_->DeliverUnit(s)) ReleaseHeld(s);
          } else {
            ReleaseHeld(held);
            candidate->ended = true;
            if (client_) client_->StreamEnded(candidate->kind);
            all_ended = true;
            for (auto& t : targets_) all_ended = all_ended && t->ended;
          }
        }
        // After an abort or a stop request the sinks still running are reported as well, so the
        // client hears of the end of each target.
        for (auto& t : targets_)
          if (!t->ended && client_) client_->StreamEnded(t->kind);
      },
      "[Puller::PullLoop] unknown exception");
  // Also reached after a caught error, where it frees a sample allocated by a NextSample call that
  // then threw.
  ReleaseHeld(held);
}

}  // namespace tpiimport
