// A private namespace directory for named objects, removed with everything
// in it when the test ends, pass or fail.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

class TestNamespace {
 public:
  TestNamespace() {
    char tmpl[] = "/dev/shm/qh-test-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir) path_ = dir;
    setenv("QUAYHOLD_NS_DIR", path_.c_str(), 1);
  }
  ~TestNamespace() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    unsetenv("QUAYHOLD_NS_DIR");
  }
  const std::string& path() const { return path_; }
  bool empty() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path_, ec))
      if (e.path().filename().string()[0] != '.') return false;
    return true;
  }

 private:
  std::string path_;
};
