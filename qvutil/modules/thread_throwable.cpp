/*
 * Ends the Accept chain: each exception class tries its own Visitor, then its base, and arriving
 * here means none matched.
 */
#include "qvutil/thread_throwable.h"

#include <stdexcept>
#include <typeinfo>

#include "platform/strings.h"

void qvutil::ThreadThrowable::Accept(ExceptionVisitor& visitor) {
  throw std::logic_error(platform::Format(
      "[ThreadThrowable::Accept] Visitor class: %s does not implement handler for exception: %s. "
      "It's a logic error.\n",
      platform::TypeName(typeid(visitor)).c_str(), platform::TypeName(typeid(*this)).c_str()));
}
