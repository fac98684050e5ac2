// What the audio and video encoder filters' pins share: samples go to the
// filter's Encode, end of stream flushes it, the output offers the one type.
#pragma once

#include "avidst/interfaces.h"

namespace avidst {

// The caller holds the filter's lock.
template <class Filter>
HRESULT EncodeSample(Filter* f, dshow::MediaSample* sample) {
  if (f->State() != dshow::FilterState::Running) return dshow::VFW_E_WRONG_STATE;
  if (f->failed_) return dshow::E_FAIL;
  uint8_t* p = nullptr;
  if (!sample || dshow::FAILED(sample->GetPointer(&p))) return dshow::E_POINTER;
  HRESULT hr = f->Encode(p, size_t(sample->GetActualDataLength()));
  if (dshow::FAILED(hr)) f->failed_ = true;
  return hr;
}

// Flushes the encoder and passes the end on, whichever fails first is told.
template <class Filter>
HRESULT FlushEncoder(Filter* f) {
  HRESULT hr = dshow::S_OK;
  if (!f->failed_ && f->IsOpen()) hr = f->Encode(nullptr, 0);
  HRESULT eos = f->out_->DeliverEndOfStream();
  return dshow::FAILED(hr) ? hr : eos;
}

template <class Filter>
HRESULT CheckEncodedType(Filter* f, const dshow::MediaType* mt) {
  if (!mt || !f->IsOpen()) return dshow::S_FALSE;
  dshow::MediaType own;
  f->OutputType(&own);
  return mt->MatchesPair(own.majortype, own.subtype) ? dshow::S_OK : dshow::S_FALSE;
}

template <class Filter>
HRESULT EncodedType(Filter* f, int position, dshow::MediaType* mt) {
  if (position != 0 || !f->IsOpen()) return dshow::VFW_S_NO_MORE_ITEMS;
  if (!mt) return dshow::E_POINTER;
  f->OutputType(mt);
  return dshow::S_OK;
}

}  // namespace avidst
