// A value that one side updates and another waits on with a deadline (the
// counts a peer simulator keeps for its test).
// Threads: any; the value is guarded by the object's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qhtest {

template <class T>
class Watched {
 public:
  template <class F>
  void Update(F f) {
    {
      std::lock_guard<std::mutex> g(lock_);
      f(value_);
    }
    cv_.notify_all();
  }
  T Snapshot() {
    std::lock_guard<std::mutex> g(lock_);
    return value_;
  }
  bool WaitUntil(const std::function<bool(const T&)>& pred, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, limit, [&] { return pred(value_); });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  T value_{};
};

}  // namespace qhtest
