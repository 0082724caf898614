// What the tests of the real Quayhold program need besides the shared
// helpers: a private working directory whose files the test reads, and the
// environment every server it starts runs in.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "TestGuard.h"

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/qh-sys-XXXXXX";
    path_ = mkdtemp(tmpl);
    qhtest::guardPath(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Environment for the servers a test starts: offscreen, private settings.
class ServerEnvironment {
 public:
  ServerEnvironment() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", config_.path().c_str(), 1);
  }

 private:
  ScratchDir config_;
};
