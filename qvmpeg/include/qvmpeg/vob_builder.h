// The VOB builder: hands one MPEG video stream and one audio stream (MPEG audio, DVD LPCM or
// AC-3) to the DVD authoring module, which writes a DVD-Video set into the project folder.
// The build runs on a thread of its own; the element's output is a stream of progress units
// that ends when the set is complete. The DVD destination's encode job pulls it as its sink.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <string>

#include "qvmpeg/elementary.h"
#include "qvmpeg/mpeg_video.h"
#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"

namespace qvmpeg {

// One progress report of the authoring module: word 1 phase (1 multiplexing, 2 writing the
// information files, 3 done), word 2 pictures multiplexed, word 3 sectors written, word 4
// milliseconds of video multiplexed, word 5 chapters so far.
class VobProgressUnit : public virtual qvstream::MediaUnit {
 public:
  virtual uint32_t GetWord1() const = 0;
  virtual uint32_t GetWord2() const = 0;
  virtual uint32_t GetWord3() const = 0;
  virtual uint32_t GetWord4() const = 0;
  virtual uint32_t GetWord5() const = 0;
};
using VobProgressUnitPtr = boost::intrusive_ptr<VobProgressUnit>;

class VobBuilder : public virtual qvstream::MediaSource {
 public:
  virtual void SetVideoSource(const boost::intrusive_ptr<MpegVideoSource>& source) = 0;
  virtual void SetMpegAudioSource(const boost::intrusive_ptr<MpegAudioSource>& source) = 0;
  virtual void SetVobPcmSource(const boost::intrusive_ptr<VobPcmSource>& source) = 0;
  virtual void SetAc3Source(const boost::intrusive_ptr<Ac3Source>& source) = 0;
  virtual void SetDuration(int64_t duration) = 0;
  virtual void SetRepeatMode(int32_t mode) = 0;
  // The folder the set is built into (UTF-8); a relative one is taken under the base folder.
  virtual void SetProjectDir(const std::string& folder) = 0;
  // The folder a relative project folder is resolved against (the engine's output folder),
  // never the process's current directory. Without it a relative project folder fails.
  virtual void SetBaseDir(const std::string& folder) = 0;
  // The project folder as the build used it (absolute once the build has started).
  virtual std::string GetProjectDir() const = 0;

  // Binds the authoring module at `library_path` ("orvex.dll" in the codec folder) at once;
  // throws qverror::ModuleNotAvailableException when it is missing or incomplete.
  static boost::intrusive_ptr<VobBuilder> CreateInstance(const std::string& library_path);
};
using VobBuilderPtr = boost::intrusive_ptr<VobBuilder>;

}  // namespace qvmpeg
