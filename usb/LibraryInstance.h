// The one library state of a driver library between its Initialize and
// Terminate. Entry points hold it as a shared_ptr while they run, so
// Terminate, which stops the bus (no callback after that) and lets go,
// never frees what a running call still uses.
// Threads: any.
#pragma once

#include <cerrno>
#include <memory>
#include <mutex>

namespace usbdrv {

template <class L>
class LibraryInstance {
 public:
  std::shared_ptr<L> Get() {
    std::lock_guard<std::mutex> g(lock_);
    return lib_;
  }

  // Makes the state and starts its bus. The state is published first: a
  // device present now is reported at once, and the callback may call
  // straight back in. 0, EBUSY when initialised already, or the bus's error.
  template <class... Args>
  int Start(Args&&... args) {
    std::shared_ptr<L> lib;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (lib_) return EBUSY;
      lib_ = lib = std::make_shared<L>(std::forward<Args>(args)...);
    }
    const int e = lib->Start();
    if (e) {
      std::lock_guard<std::mutex> g(lock_);
      lib_.reset();
    }
    return e;
  }

  // 0, or ENXIO when not initialised.
  int End() {
    std::shared_ptr<L> lib;
    {
      std::lock_guard<std::mutex> g(lock_);
      lib.swap(lib_);
    }
    if (!lib) return ENXIO;
    lib->Stop();
    return 0;
  }

 private:
  std::mutex lock_;
  std::shared_ptr<L> lib_;
};

}  // namespace usbdrv
