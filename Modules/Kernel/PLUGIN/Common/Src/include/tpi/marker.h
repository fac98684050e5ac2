// Named markers the engine places on a source, kept in the small growable pointer list the
// plug-ins share.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

struct CMarkerContainer {
  int64_t time = 0;      // ticks, in the delivery time base of the source
  char* name = nullptr;  // heap copy or null
};

// Pointer array: room for 40 at first, 20 more whenever an append finds it full.
template <class T>
class CClassList {
 public:
  static constexpr int kInitial = 40;
  static constexpr int kGrow = 20;

  CClassList() {
    items_ = static_cast<T*>(std::calloc(kInitial, sizeof(T)));
    capacity_ = items_ ? kInitial : 0;
  }
  virtual ~CClassList() { std::free(items_); }
  CClassList(const CClassList&) = delete;
  CClassList& operator=(const CClassList&) = delete;

  virtual int IndexOf(T item) const {
    for (int i = 0; i < count_; ++i)
      if (items_[i] == item) return i;
    return -1;
  }
  virtual void DestroyItem(T) {}
  virtual void OnItemAdded(T) {}

  int Add(T item) {
    if (count_ == capacity_) {
      int capacity = capacity_ + kGrow;
      T* grown = static_cast<T*>(std::realloc(items_, sizeof(T) * capacity));
      if (!grown) return 0;
      std::memset(grown + capacity_, 0, sizeof(T) * kGrow);
      items_ = grown;
      capacity_ = capacity;
    }
    items_[count_++] = item;
    OnItemAdded(item);
    return 1;
  }
  void RemoveAll() {
    for (int i = 0; i < count_; ++i) DestroyItem(items_[i]);
    count_ = 0;
  }
  int GetCount() const { return count_; }
  int GetCapacity() const { return capacity_; }
  T GetAt(int i) const { return (i >= 0 && i < count_) ? items_[i] : T(); }

 protected:
  T* items_ = nullptr;
  int count_ = 0;
  int capacity_ = 0;
};

// The owning form: emptying the list frees each marker with its name.
template <class T>
class CObjectClassList : public CClassList<T> {
 public:
  ~CObjectClassList() override { this->RemoveAll(); }
  void DestroyItem(T item) override {
    if (!item) return;
    std::free(item->name);
    delete item;
  }
};
