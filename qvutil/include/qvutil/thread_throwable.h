// The mix-in every library exception carries so that a failure caught on a worker thread can
// be copied to the heap and raised again, with its concrete type, on the pulling thread.
#pragma once

#include <boost/shared_ptr.hpp>

namespace qvutil {

// Base of visitors over exception classes; a visitor also derives from the nested
// `X::Visitor` interfaces of the exceptions it handles.
class ExceptionVisitor {
 public:
  virtual ~ExceptionVisitor() = default;
};

class ThreadThrowable {
 public:
  virtual ~ThreadThrowable() = default;
  // A new heap copy of the concrete exception.
  virtual boost::shared_ptr<ThreadThrowable> Clone() const = 0;
  // Throws a copy of the concrete exception by value.
  [[noreturn]] virtual void Rethrow() const = 0;
  // Dispatches to the nearest `Visitor` interface the visitor implements; none is a logic error.
  virtual void Accept(ExceptionVisitor& visitor);
};

}  // namespace qvutil

// Declares Clone, Rethrow, the nested Visitor interface and Accept for exception class X whose
// nearest library base is BASE (use ::qvutil::ThreadThrowable for a root class).
#define QVUTIL_THREAD_THROWABLE(X, BASE)                                  \
 public:                                                                  \
  class Visitor {                                                         \
   public:                                                                \
    virtual ~Visitor() = default;                                         \
    virtual void Visit(X& exception) = 0;                                 \
  };                                                                      \
  ::boost::shared_ptr<::qvutil::ThreadThrowable> Clone() const override { \
    return ::boost::shared_ptr<::qvutil::ThreadThrowable>(new X(*this));  \
  }                                                                       \
  [[noreturn]] void Rethrow() const override {                            \
    throw X(*this);                                                       \
  }                                                                       \
  void Accept(::qvutil::ExceptionVisitor& visitor) override {             \
    if (auto* v = dynamic_cast<Visitor*>(&visitor)) {                     \
      v->Visit(*this);                                                    \
      return;                                                             \
    }                                                                     \
    BASE::Accept(visitor);                                                \
  }
