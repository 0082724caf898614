// A private working directory for an in-process test of the window layer:
// made and entered, with the stored window settings (XDG_CONFIG_HOME) inside
// it; left and removed with everything in it when the owner goes, pass or
// fail.
// Threads: the owning thread; the working directory and the environment
// are the whole process's, so one at a time.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "TestGuard.h"

namespace qhtest {

class WorkDir {
 public:
  explicit WorkDir(const std::string& tag = "work") {
    std::string tmpl = "/tmp/qh-" + tag + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    path_ = tmpl;
    guardPath(path_);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
    setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(path_, ec);
    unguardPath(path_);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::filesystem::path old_;
};

}  // namespace qhtest
