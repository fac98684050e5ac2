// Previews: a source's pictures after its own filters, or after its filters and a target's.
#pragma once

#include <memory>

#include "job_manager_impl.h"

namespace vntkrnl::detail {

class Preview final : public CVNTPreview {
 public:
  // `sample_source` is held when the preview was made over a sample source of its own.
  Preview(JobManagerImpl* jm, SourceModule* source, TargetModule* target, int kind,
          std::shared_ptr<SourceModule> sample_source);
  VNTTimeBase* GetTimeBase(VNTTimeBase* out) override;
  int OpenAudio() override;
  int CloseAudio() override;
  int PlayAudio(const int64_t* start, const int64_t* length) override;
  int GetSample(int64_t time, TPISample** out) override;
  int Release() override;

 private:
  JobManagerImpl* jm_;
  SourceModule* source_;
  TargetModule* target_;
  int kind_;
  std::shared_ptr<SourceModule> sample_source_;
};

// The picture of a video sample through a chain of filters (the sample's reference is taken
// over); null with the error recorded when a filter refuses it.
TPISample* FilterPicture(TPISample* picture, const TPIStreamFormat& format,
                         const std::vector<FilterModule*>& filters, int* status);

}  // namespace vntkrnl::detail
