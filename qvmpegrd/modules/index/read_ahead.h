// Elements that look at the first units of their stream while they activate keep what they
// read; their pulls hand those units out first, in order, then their source's.
#pragma once

#include "qvstream/media_unit.h"

namespace qvmpegrd {
namespace detail {

template <class Queue, class Source>
void NextReadAheadOrSourceUnit(Queue& queue, Source& source, qvstream::MediaUnitPtr& unit) {
  if (!queue.empty()) {
    unit = queue.front();
    queue.pop_front();
    return;
  }
  unit.reset();
  if (source) source->GetNextUnit(unit);
}

}  // namespace detail
}  // namespace qvmpegrd
