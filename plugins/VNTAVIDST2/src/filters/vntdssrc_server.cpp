// Entry of "vntdssrc.ax": the video and audio source filters by class id.
#include "class_factory.h"

namespace avidst {
dshow::IUnknown* CreateSourceFilter(bool video);
}

extern "C" dshow::HRESULT DllGetClassObject(const dshow::GUID& clsid, const dshow::GUID& iid,
                                            void** out) {
  using namespace avidst;
  if (!out) return dshow::E_POINTER;
  *out = nullptr;
  if (clsid == CLSID_VideoSource)
    return ServeClass([] { return CreateSourceFilter(true); }, iid, out);
  if (clsid == CLSID_AudioSource)
    return ServeClass([] { return CreateSourceFilter(false); }, iid, out);
  return dshow::REGDB_E_CLASSNOTREG;
}
