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

#include "TempDir.h"

namespace qhtest {

class WorkDir {
 public:
  explicit WorkDir(const std::string& tag = "work") : dir_(tag), old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::filesystem::path old_;
};

}  // namespace qhtest
