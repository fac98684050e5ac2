// Movie files of any content: the box reader, the sample tables, the description extensions,
// the movie and track information and a little of the audio extraction.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/quicktime/movie.h"
#include "qvqt2/qt_internal_info.h"

namespace qt = platform::quicktime;

// Puts the input into an anonymous memory file, opens it as a movie and walks up to 8 tracks, then
// tries a few audio fills. Failures to create, write or open the file end the run quietly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("movie", 0);
  if (fd < 0) return 0;
  if (write(fd, data, size) != ssize_t(size)) {
    close(fd);
    return 0;
  }
  qt::MovieProperties properties;
  // Open takes a path, so the descriptor is named through /proc and stays open until the movie has
  // been used.
  properties.path = "/proc/self/fd/" + std::to_string(fd);
  qt::MoviePtr movie;
  if (qt::Movie::Open(properties, movie) == qt::noErr) {
    // An exception from Init is contained here, so the tracks are still walked.
    try {
      qvqt2::QtInternalInfo info;
      info.Init(movie.get());
    } catch (const std::exception&) {
    }
    // Track numbers start at 1.
    for (int32_t n = 1; n <= movie->GetTrackCount() && n <= 8; ++n) {
      qt::Track* track = movie->GetIndTrack(n);
      qt::Media* media = track ? track->GetMedia() : nullptr;
      if (!media) continue;
      int64_t t = 0, d = 0;
      for (int k = 0; k < 64 && t != -1; ++k) {
        qt::SampleInfo sample;
        std::vector<uint8_t> bytes;
        media->GetSample(t, &bytes, sample);
        int64_t num = 0, display = 0;
        media->DisplayTimeToSampleNum(t, num, &display, &d);
        media->NextInterestingDecodeTime(qt::nextTimeSyncSample | qt::nextTimeEdgeOK, t, -1.0,
                                         display, nullptr);
        // t is passed as both start and result, which moves the loop to the next sample; -1 stops
        // it, and so do 64 rounds.
        media->NextInterestingDecodeTime(qt::nextTimeMediaSample, t, 1.0, t, &d);
      }
      track->NextInterestingTime(qt::nextTimeStep | qt::nextTimeEdgeOK, 0, 1.0, t, &d);
      qt::Media::TimeCodeDef def;
      qt::Media::TimeCodeRecord record;
      media->TCGetTimeCodeAtTime(0, def, record);
    }
    std::unique_ptr<qt::Movie::AudioExtraction> extraction;
    if (movie->BeginAudioExtraction(extraction) == qt::noErr) {
      qt::AudioStreamBasicDescription asbd;
      extraction->GetASBD(asbd);
      // 262144 bytes for 1024 frames leaves room for 256 bytes per frame.
      std::vector<uint8_t> buffer(4096 * 64);
      for (int k = 0; k < 4; ++k) {
        uint32_t frames = 1024;
        bool complete = false;
        if (extraction->Fill(buffer.data(), uint32_t(buffer.size()), frames, complete) || complete)
          break;
      }
    }
  }
  close(fd);
  return 0;
}
