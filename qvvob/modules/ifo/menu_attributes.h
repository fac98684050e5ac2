// The menu-domain attribute queries a video manager and a title set answer alike: from the
// menu attribute block, none while the file is not valid.
#pragma once

#include "qvvob/ifo.h"

namespace qvvob {
namespace detail {

// Sits between a query interface and the classes that implement it, so that the menu answers are
// written once for whatever Base is given. Each query first asks IsValid and only then lets menu_
// decode the bits, on demand and without caching. A refused query gives false, 0 or a default
// Resolution, and 0 can also be a real code.
template <class Base>
class MenuAttributeQueries : public Base {
 public:
  // Base is a template parameter, so this-> is needed for the compiler to look IsValid up in it.
  bool IsMenuMpeg2() const override { return this->IsValid() && menu_.IsMpeg2(); }
  bool IsMenuNtsc() const override { return this->IsValid() && menu_.IsNtsc(); }
  bool IsMenuWide() const override { return this->IsValid() && menu_.IsWide(); }
  bool HasMenuLine21Field1() const override { return this->IsValid() && menu_.HasLine21Field1(); }
  bool HasMenuLine21Field2() const override { return this->IsValid() && menu_.HasLine21Field2(); }
  Resolution GetMenuResolution() const override {
    return this->IsValid() ? menu_.GetResolution() : Resolution();
  }
  bool IsMenuLetterboxed() const override { return this->IsValid() && menu_.IsLetterboxed(); }
  int GetMenuAudioCount() const override { return this->IsValid() ? menu_.GetAudioCount() : 0; }
  int GetMenuAudioCoding(int i) const override {
    return this->IsValid() ? menu_.GetAudioCoding(i) : 0;
  }
  int GetMenuAudioQuantization(int i) const override {
    return this->IsValid() ? menu_.GetAudioQuantization(i) : 0;
  }
  int GetMenuAudioSampleRate(int i) const override {
    return this->IsValid() ? menu_.GetAudioSampleRate(i) : 0;
  }
  int GetMenuAudioChannels(int i) const override {
    return this->IsValid() ? menu_.GetAudioChannels(i) : 0;
  }
  int GetMenuSubpictureCount() const override {
    return this->IsValid() ? menu_.GetSubpictureCount() : 0;
  }
  int GetMenuSubpictureCoding(int i) const override {
    return this->IsValid() ? menu_.GetSubpictureCoding(i) : 0;
  }

 protected:
  // Nothing here fills this block, so the derived class must point it at its menu attributes.
  AttributeBlock menu_;
};

}  // namespace detail
}  // namespace qvvob
