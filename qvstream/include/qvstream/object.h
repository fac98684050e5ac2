// Reference-counted base of every graph object (elements, units, infos). It is always
// inherited virtually, so an object implementing several interfaces has one count.
#pragma once

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <new>

namespace qvstream {

class Object {
 public:
  Object() = default;
  Object(const Object&) : refs_(0) {}
  Object& operator=(const Object&) { return *this; }
  virtual ~Object() = default;

  friend void intrusive_ptr_add_ref(const Object* o) {
    o->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  friend void intrusive_ptr_release(const Object* o) {
    // A count of one is the caller's own reference: nobody else can take another, so the
    // locked decrement (the dearest part of handing units down a graph) is not needed.
    if (o->refs_.load(std::memory_order_acquire) == 1 ||
        o->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete o;
  }
  int32_t RefCountForTesting() const { return refs_.load(); }

  template <class T>
  friend boost::intrusive_ptr<T> AdoptNew(T* fresh);

  // n references taken in one locked add, for a producer about to hand out n holders of o
  // (each adopts one with intrusive_ptr(p, false)); the caller already holds one.
  friend void AddReferences(const Object* o, int32_t n) {
    if (n > 0) o->refs_.fetch_add(n, std::memory_order_relaxed);
  }
  // Gives back n references taken that way and not handed out; the caller still holds one.
  friend void DropReferences(const Object* o, int32_t n) {
    if (n > 0) o->refs_.fetch_sub(n, std::memory_order_acq_rel);
  }

 private:
  mutable std::atomic<int32_t> refs_{0};
};

template <class T>
using Ptr = boost::intrusive_ptr<T>;

// Takes the first reference to an object fresh from new, which no other thread can see yet,
// with a plain store instead of a locked increment.
template <class T>
boost::intrusive_ptr<T> AdoptNew(T* fresh) {
  const Object* o = fresh;
  o->refs_.store(1, std::memory_order_relaxed);
  return boost::intrusive_ptr<T>(fresh, false);
}

// Allocation failure of graph objects and unit blocks, with the library's own text.
class BadAllocation : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "bad allocation"; }
};

}  // namespace qvstream
