// A private namespace directory for named objects, made through the
// QUAYHOLD_NS_DIR override (started children inherit it) and removed with
// everything in it when the owner goes, pass or fail: no run sees another's
// objects or leaves any behind in /dev/shm. It brings private, empty device
// places too (PrivateDevices.h), so a server the test starts never opens a
// real port.
// Threads: the owning thread; the environment is the whole process's, so
// one at a time.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "PrivateDevices.h"
#include "TestGuard.h"

namespace qhtest {

class TestNamespace {
 public:
  // `tag` only names the directory, so that a leftover says whose it is.
  explicit TestNamespace(std::string_view tag = "test") {
    std::string tmpl = "/dev/shm/qh-" + std::string(tag) + "-XXXXXX";
    // mkdtemp makes it 0700, as the namespace check demands. Throwing beats
    // running on with the shared default namespace.
    if (!mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    path_ = tmpl;
    guardPath(path_);
    setenv("QUAYHOLD_NS_DIR", path_.c_str(), 1);
  }
  ~TestNamespace() {
    unsetenv("QUAYHOLD_NS_DIR");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    unguardPath(path_);
  }
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  const std::string& path() const { return path_; }

  // Object files (and mutex lock files): every entry but the namespace lock
  // and counter_cli's group lock, which are never removed.
  std::vector<std::string> objectFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      std::string n = e.path().filename().string();
      if (n != ".nslock" && n != ".cligroup") names.push_back(std::move(n));
    }
    return names;
  }

  // No entry but the namespace's own dot files.
  bool empty() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path_, ec))
      if (e.path().filename().string()[0] != '.') return false;
    return true;
  }

 private:
  std::string path_;
  PrivateDevices devices_;
};

}  // namespace qhtest
