// Transport packets come by the million, and each pull of a branch takes the branch's element
// mutex and the splitter mutex. A source that can also hand out a run of its packets under one
// hold of its locks says so through this interface; the run is exactly what that many pulls
// in a row would give.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstddef>
#include <exception>

#include "qvstream/media_unit.h"

namespace qvmpeg {
namespace detail {

class TSPacketRunSource {
 public:
  // Up to n pulls in a row, stopping after a null unit; returns how many units were filled. When
  // a pull throws, the units before it are kept, the exception goes to error and the count stops
  // there (as qvstream::MediaSource::GetNextUnits).
  virtual size_t PullPacketRun(boost::intrusive_ptr<qvstream::MediaUnit>* units, size_t n,
                               std::exception_ptr& error) = 0;

 protected:
  ~TSPacketRunSource() = default;
};

}  // namespace detail
}  // namespace qvmpeg
