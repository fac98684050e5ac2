// The rows of the error translation that belong to the libraries this plug-in links (MPEG
// reader, AAC decoder): registered once, so their exceptions reach the engine with their own
// codes and texts rather than the generic ones.
#pragma once

namespace vntsrc302 {

void RegisterLibraryErrors();

}  // namespace vntsrc302
