/*
 * Produces single pictures of a source as its filters leave them, followed by a target's filters
 * if there is one. GetSample checks that the objects are still in the job, fetches a sample,
 * gathers the filters in order and hands all to FilterPicture, which builds a converter chain for
 * that one picture. The picture's reference travels along this path, so each exit must pass it on
 * or release it. Playing sound ends in an error.
 */
#include "preview.h"

#include "platform/strings.h"

namespace vntkrnl::detail {

TPISample* FilterPicture(TPISample* picture, const TPIStreamFormat& format,
                         const std::vector<FilterModule*>& filters, int* status) {
  *status = 0;
  TPIStreamFormat f = format;
  // The sample's real size and pixel type override the stream's: a 960x540 picture from a
  // 1920x1080 stream enters the chain as 960x540.
  if (const TPISampleBuffer* b = picture->GetBuffer()) {
    f.video.width = b->width;
    f.video.height = b->height;
    f.video.SetPixelType(b->pixel_type);
    f.video.flags |= TPI_VF_SIZE;
  }
  std::vector<std::unique_ptr<StreamConverter>> stages;
  for (FilterModule* filter : filters) {
    // Filters of any other kind are passed over without an error.
    if (filter->Kind() != 0) continue;
    std::string why;
    std::unique_ptr<StreamConverter> stage = filter->MakeStage(&f, &why);
    if (!stage) {
      // The reference was taken over on entry, so it is given back here; the stages built so far
      // free themselves.
      PluginRegistry::Get().Release(picture);
      VNTPresetInfo info{};
      filter->GetDescription(&info);
      *status =
          SetError(VNT_FAILED, platform::Format("The filter \"%s\" cannot take the picture: %s.",
                                                info.name, why.c_str()));
      return nullptr;
    }
    stages.push_back(std::move(stage));
  }
  std::unique_ptr<StreamConverter> chain = ChainStages(std::move(stages));
  std::vector<TPISample*> out;
  chain->Push(picture, &out);
  // A stage may hold its picture back until the flush, so output is collected from both calls.
  chain->Flush(&out);
  TPISample* first = nullptr;
  // The caller gets one picture; further ones are released or they would leak.
  for (TPISample* s : out) {
    if (!first)
      first = s;
    else
      PluginRegistry::Get().Release(s);
  }
  if (!first) *status = SetError(VNT_FAILED, "The filters gave no picture.");
  return first;
}

Preview::Preview(JobManagerImpl* jm, SourceModule* source, TargetModule* target, int kind,
                 std::shared_ptr<SourceModule> sample_source)
    : jm_(jm),
      source_(source),
      target_(target),
      kind_(kind),
      sample_source_(std::move(sample_source)) {}

VNTTimeBase* Preview::GetTimeBase(VNTTimeBase* out) {
  if (!out) return out;
  // A source held through sample_source_ is not looked up in the job.
  if (!sample_source_ && !jm_->FindSource(source_)) {
    out->duration.Clear();  // the source left the job: no frames to step by
    return out;
  }
  return source_->GetTimeBase(out);
}

int Preview::OpenAudio() {
  if (kind_ != 1) return SetError(VNT_FAILED, "This preview shows pictures, it has no sound.");
  return PlayAudio(nullptr, nullptr);
}
int Preview::CloseAudio() {
  return 0;
}
int Preview::PlayAudio(const int64_t*, const int64_t*) {
  return SetError(VNT_FAILED,
                  "Preview sound cannot be played: this system gives the engine no "
                  "sound output.");
}

int Preview::GetSample(int64_t time, TPISample** out) {
  if (!out) return SetError(VNT_E_BAD_ARGUMENT, "No place for the picture was given.");
  *out = nullptr;
  if (kind_ != 0) return SetError(VNT_FAILED, "This preview plays sound, it has no pictures.");
  // The objects may have left the job since the preview was opened.
  if ((!sample_source_ && !jm_->FindSource(source_)) || (target_ && !jm_->FindTarget(target_)))
    return SetError(VNT_E_BAD_ARGUMENT,
                    "The source or target of the preview is no longer in the job.");
  TPISample* picture = nullptr;
  if (int r = source_->GetSample(time, &picture); r != 0) return r;
  std::vector<FilterModule*> filters;
  for (const auto& f : source_->Filters()) filters.push_back(f.get());
  // The target's filters come second, so they work on what the source's filters produced.
  if (target_)
    for (const auto& f : target_->Filters()) filters.push_back(f.get());
  int status = 0;
  *out = FilterPicture(picture, source_->Format(0), filters, &status);
  return status;
}

int Preview::Release() {
  // The object must come from `new` and must not be used after this call.
  delete this;
  return 0;
}

}  // namespace vntkrnl::detail
