// Error rows of the MPEG reader and the AAC decoder.
#include "vntsrc302/library_errors.h"

#include <mutex>

#include "qvheaac/heaac_decoder.h"
#include "qvmpegrd/indexer_base.h"
#include "tpi/error_message.h"

namespace vntsrc302 {

void RegisterLibraryErrors() {
  static std::once_flag once;
  std::call_once(once, [] {
    TPIRegisterErrorClass<qvheaac::HEAACHeaderNotFoundException>(0x4001A);
    TPIRegisterErrorClass<qvmpegrd::SequenceHeaderNotFoundException>(0x4000A);
    TPIRegisterErrorClass<qvheaac::HEAACDecodingException>(0x40018);
  });
}

}  // namespace vntsrc302
