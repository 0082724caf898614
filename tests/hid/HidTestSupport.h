// Shared by the HID tests: a private device directory named by
// QUAYHOLD_HID_DIR for the test's life, and a recorder for callbacks.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "HidTarget.h"
#include "TestGuard.h"

class TempHidDir {
 public:
  TempHidDir() {
    char tmpl[] = "/tmp/qh-hid-XXXXXX";
    path_ = mkdtemp(tmpl);
    qhtest::guardPath(path_);
    setenv("QUAYHOLD_HID_DIR", path_.c_str(), 1);
  }
  ~TempHidDir() {
    unsetenv("QUAYHOLD_HID_DIR");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Options for a device `name` in this directory.
  HidTargetOptions Device(const std::string& name) const {
    HidTargetOptions o;
    o.Dir = path_;
    o.Name = name;
    return o;
  }

 private:
  std::string path_;
};

// Lines recorded from any thread, waited for with a deadline.
class Recorder {
 public:
  void Add(const std::string& line) {
    {
      std::lock_guard<std::mutex> g(lock_);
      lines_.push_back(line);
    }
    cv_.notify_all();
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, limit, [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(lock_);
    return std::exchange(lines_, {});
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};
