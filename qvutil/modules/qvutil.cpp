// Anchor of the qvutil library (its elements are mostly templates in the public headers).
namespace qvutil {
const char* LibraryName() {
  return "qvutil";
}
}  // namespace qvutil
