// Annotated units: a unit wrapped in layers of key and value, so that elements can mark units
// (a scene start, a split point) without copying or changing them. Each annotating stage adds
// one layer around what it received; the innermost layer holds the unit itself.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <map>
#include <stdexcept>
#include <utility>

#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"

namespace qvstream {

template <class Unit, class Key, class Value>
class AnnotationUnit : public virtual MediaUnit {
 public:
  using UnitPtr = boost::intrusive_ptr<Unit>;
  using LayerPtr = boost::intrusive_ptr<AnnotationUnit>;

  // The innermost layer, around the unit itself.
  AnnotationUnit(UnitPtr unit, Key key, Value value)
      : unit_(std::move(unit)), key_(std::move(key)), value_(std::move(value)) {}
  // A further layer around an annotated unit.
  AnnotationUnit(LayerPtr inner, Key key, Value value)
      : inner_(std::move(inner)), key_(std::move(key)), value_(std::move(value)) {}

  UnitPtr GetUnit() const {
    const AnnotationUnit* layer = this;
    while (!layer->unit_ && layer->inner_) layer = layer->inner_.get();
    return layer->unit_;
  }

  // The outermost layer's value for key; an empty value when no layer has the key.
  Value GetAnnotation(const Key& key) const {
    for (const AnnotationUnit* layer = this; layer; layer = layer->inner_.get())
      if (layer->key_ == key) return layer->value_;
    return Value();
  }

  // Every key with its value; an outer layer overrides an inner one, layers with an empty key
  // add nothing.
  std::map<Key, Value> GetAnnotations() const {
    std::map<Key, Value> all;
    for (const AnnotationUnit* layer = this; layer; layer = layer->inner_.get())
      if (!(layer->key_ == Key())) all.emplace(layer->key_, layer->value_);  // outer first wins
    return all;
  }

  const Key& GetKey() const { return key_; }
  const Value& GetValue() const { return value_; }
  const LayerPtr& GetInner() const { return inner_; }

 private:
  UnitPtr unit_;
  LayerPtr inner_;
  Key key_;
  Value value_;
};

// A source of annotated units; Info is the kind of stream description its GetInfo answers.
template <class Unit, class Info, class Key, class Value>
class AnnotationSource : public virtual MediaSource {
 public:
  using AnnotatedUnit = AnnotationUnit<Unit, Key, Value>;
  using AnnotatedUnitPtr = boost::intrusive_ptr<AnnotatedUnit>;

  virtual void GetInfo(boost::intrusive_ptr<Info>& /*info*/) {
    throw std::logic_error("It should not be called because there is no implementation");
  }
  // Null at the end, when inactive, and for a unit that is not annotated.
  AnnotatedUnitPtr NextTypedUnit() { return PullAs<AnnotatedUnit>(); }
};

}  // namespace qvstream
