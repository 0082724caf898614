// A mutex with a deadline on acquisition, for the places std::timed_mutex
// would serve. libstdc++ builds std::timed_mutex's deadline waits on
// pthread_mutex_clocklock, which ThreadSanitizer does not intercept: it then
// misses the lock and reports false races on everything it guards. This one
// waits on a condition variable (pthread_cond_clockwait, which it does
// intercept) against the monotonic clock, so the race checker sees every
// hand-over and a clock step cannot stretch a wait.
// Threads: any; meets the standard TimedLockable requirements.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace plat {

class TimedMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> g(m_);
    free_.wait(g, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard<std::mutex> g(m_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> g(m_);
    if (!free_.wait_until(g, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& limit) {
    return try_lock_until(std::chrono::steady_clock::now() + limit);
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> g(m_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable free_;
  bool held_ = false;
};

}  // namespace plat
