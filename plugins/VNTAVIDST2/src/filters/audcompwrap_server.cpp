// Entry of "audcompwrap.ax": the ACM-wrapper encoder, told its driver, tag and format through
// IAcmWrapperConfig before it is connected.
#include "avidst/audio_codecs.h"
#include "class_factory.h"

extern "C" dshow::HRESULT DllGetClassObject(const dshow::GUID& clsid, const dshow::GUID& iid,
                                            void** out) {
  using namespace avidst;
  if (!out) return dshow::E_POINTER;
  *out = nullptr;
  if (clsid == CLSID_AcmWrapper)
    return ServeClass([] { return CreateAudioEncoderFilter(kTagPcm, true); }, iid, out);
  return dshow::REGDB_E_CLASSNOTREG;
}
