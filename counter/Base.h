// The reference-counted base of the library's shared objects (mails,
// instances, connections), the intrusive smart pointer that alone holds
// them, and the scoped guard of the library's critical sections.
// Threads: the count is atomic; one CPtr object is not itself thread-safe
// (the structure holding it guards it); a CCriticalSection is recursive.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <mutex>
#include <string>

// A critical section: recursive for its owning thread, so a handler that
// the library calls may call back into the same object on that thread.
class CCriticalSection {
 public:
  void Enter() { m_.lock(); }
  void Leave() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};

class CBase {
 public:
  explicit CBase(const char* typeName, const char* name = "") : Name(name), TypeName(typeName) {}
  CBase(const CBase&) = delete;
  CBase& operator=(const CBase&) = delete;

  // The count the increment produced.
  std::uint32_t AddRef() { return RefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The count the decrement produced; deleting is the smart pointer's job.
  // acq_rel: the thread that sees 0 must see every write the other holders
  // made before they let go.
  std::uint32_t Release() {
    const std::uint32_t before = RefCount.fetch_sub(1, std::memory_order_acq_rel);
    assert(before > 0);
    return before - 1;
  }
  std::uint32_t GetRefCount() const { return RefCount.load(std::memory_order_acquire); }
  const std::string& GetName() const { return Name; }
  void SetName(const std::string& name) { Name = name; }
  const std::string& GetTypeName() const { return TypeName; }

 protected:
  // No virtual destructor: a CPtr always deletes through the concrete type.
  ~CBase() = default;

 private:
  std::atomic<std::uint32_t> RefCount{0};
  std::string Name;
  const std::string TypeName;
};

template <class T>
class CPtr {
 public:
  CPtr(T* p = nullptr) : p_(p) {  // NOLINT: taking a raw pointer is the point
    if (p_) p_->AddRef();
  }
  CPtr(const CPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  CPtr(CPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~CPtr() { Drop(); }

  CPtr& operator=(const CPtr& o) {
    T* n = o.p_;
    if (n) n->AddRef();  // first, so assigning a pointer to itself is harmless
    Drop();
    p_ = n;
    return *this;
  }
  CPtr& operator=(CPtr&& o) noexcept {
    if (this != &o) {
      Drop();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  CPtr& operator=(T* p) {
    if (p) p->AddRef();
    Drop();
    p_ = p;
    return *this;
  }

  void Release() { Drop(); }
  T* operator->() const {
    assert(p_);
    return p_;
  }
  T& operator*() const {
    assert(p_);
    return *p_;
  }
  T* Get() const { return p_; }
  bool IsNull() const { return p_ == nullptr; }

 private:
  // The decision rests on the value the decrement returned: of two threads
  // dropping the last two references at once, exactly one deletes.
  void Drop() {
    T* p = p_;
    if (!p) return;
    p_ = nullptr;
    if (p->Release() == 0) delete p;
  }

  T* p_;
};

// Enters a section it does not own; can leave it around a call-out and
// enter it again. Destruction leaves it only when the guard holds it.
class LockGuard {
 public:
  explicit LockGuard(CCriticalSection* cs) : cs_(cs) { Lock(); }
  ~LockGuard() { Unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

  void Unlock() {
    if (held_) {
      held_ = false;
      cs_->Leave();
    }
  }
  void Lock() {
    if (!held_) {
      cs_->Enter();
      held_ = true;
    }
  }

 private:
  CCriticalSection* cs_;
  bool held_ = false;
};
