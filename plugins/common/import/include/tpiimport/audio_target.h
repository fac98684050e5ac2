// The sink of an import's audio path: pulls interleaved PCM and turns every unit into one host
// audio sample in the host's format, timed on the 27 MHz clock from the in point.
#pragma once

#include "qvpcm/pcm.h"
#include "tpiimport/target.h"

namespace tpiimport {

class AudioTarget : public Target {
 public:
  static boost::intrusive_ptr<AudioTarget> CreateInstance(const ImportTiming* timing,
                                                          const AudioLeadInPtr& lead);
  virtual void Connect(const qvpcm::IlvPcmSourcePtr& source) = 0;
  // Sample frames delivered since activation.
  virtual int64_t GetSampleTotal() const = 0;
};
using AudioTargetPtr = boost::intrusive_ptr<AudioTarget>;

namespace detail {

class AudioTarget : public tpiimport::AudioTarget {
 public:
  AudioTarget(const ImportTiming* timing, AudioLeadInPtr lead)
      : timing_(timing), lead_(std::move(lead)) {}

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override { ended_ = true; }
  void SetFormat(TPIStreamFormat* format) override { format_ = format; }
  bool NextSample(TPISample** sample, bool allocate) override;
  void Connect(const qvpcm::IlvPcmSourcePtr& source) override { source_ = source; }
  int64_t GetSampleTotal() const override { return total_; }

 private:
  qvpcm::IlvPcmSourcePtr source_;
  const ImportTiming* timing_;
  AudioLeadInPtr lead_;
  TPIStreamFormat* format_ = nullptr;
  int64_t start_time_ = 0;
  int64_t total_ = 0;
  bool ended_ = false;
};

}  // namespace detail
}  // namespace tpiimport
