// Error of graph construction or activation; names the element concerned.
#pragma once

#include "qverror/exceptions.h"
#include "qvstream/element.h"

namespace qvstream {

class GraphErrorException : public qverror::LogicException {
 public:
  GraphErrorException(const std::string& message, const std::string& source_file, int line,
                      const ElementPtr& element)
      : qverror::LogicException(message, source_file, line), element_(element) {}
  ElementPtr GetElement() const { return element_; }
  QVUTIL_THREAD_THROWABLE(GraphErrorException, qverror::LogicException)

 private:
  ElementPtr element_;
};

}  // namespace qvstream
