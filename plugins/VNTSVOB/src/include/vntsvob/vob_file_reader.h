// The byte source at the head of every graph of the DVD-Video import: the sectors of the
// selected cells of one program chain, read from the title set's VOB files in play order,
// with everything between them skipped, so downstream elements see one program stream.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qvstream/media_source.h"
#include "qvvob/ifo.h"

namespace qvvob {

// Which cells to read: kind 3 is a title program chain (the only kind this import selects).
struct CellSelection {
  int32_t kind = 3;
  int32_t language = 0;
  int32_t title_set = 0;
  int32_t program_chain = 0;
  int32_t program = 0;  // 0: every program of the chain
  int32_t cell = 0;     // non-zero: this cell alone
  int32_t angle = 0;    // 0: every cell
};

// Duration of a playback time in 27 MHz ticks.
int64_t PlaybackTicks(const detail::PBTMPtr& time);

class VOBFileReader : public qvstream::SeekableCBSource {
 public:
  static boost::intrusive_ptr<VOBFileReader> CreateInstance(const VMGPtr& vmg);

  // False when the selection names no program chain; a VOB file that cannot be opened raises
  // unless ignore_missing is set, in which case the data ends where the file is missing.
  virtual bool Open(const CellSelection& selection, bool ignore_missing) = 0;
  virtual bool HasMissingFiles() const = 0;
  virtual std::vector<std::string> GetFileNames() const = 0;
  virtual int64_t GetDuration() const = 0;
  // Positions at the last VOB unit whose first time stamp lies at or before t less `margin`
  // frames; `frames` (when given) receives the frames from that unit's time to t.
  virtual bool SeekTimeByTimestamp(int64_t t, int64_t* frames, int margin) = 0;
  // The first time stamp of the first VOB unit (the DTS of its first timed video packet, else
  // its PTS); -2 when there is none or it cannot be read.
  virtual int64_t GetStartTime() = 0;
  // Positions at the VOB unit at the same fraction of its cell as t.
  virtual bool SeekTime(int64_t t) = 0;
  virtual uint64_t GetSelectedSize() const = 0;
  virtual bool SeekSelected(uint64_t position) = 0;
  virtual bool SeekFile(uint64_t position) = 0;
  virtual uint64_t GetFileSize() const = 0;
};
using VOBFileReaderPtr = boost::intrusive_ptr<VOBFileReader>;

}  // namespace qvvob
