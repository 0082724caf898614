// A thread that runs posted work in order, standing in for a program's
// main thread in tests.
// Threads: Post and Run from any thread but the loop's own (Run waits).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace qhtest {

class WorkLoop {
 public:
  WorkLoop() : thread_([this] { Loop(); }) {}
  ~WorkLoop() { Stop(); }
  WorkLoop(const WorkLoop&) = delete;
  WorkLoop& operator=(const WorkLoop&) = delete;

  void Post(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> g(lock_);
      work_.push_back(std::move(work));
    }
    cv_.notify_all();
  }
  // Runs `work` on the loop and waits for it.
  void Run(const std::function<void()>& work) {
    std::promise<void> done;
    Post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Runs what was posted, then ends the thread.
  void Stop() {
    {
      std::lock_guard<std::mutex> g(lock_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      cv_.wait(g, [&] { return quit_ || !work_.empty(); });
      if (work_.empty()) return;
      auto w = std::move(work_.front());
      work_.pop_front();
      g.unlock();
      w();
      g.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace qhtest
