// A display for the windowed programs' tests: a private Xvfb server (a real
// X server, its display number chosen by the server itself through
// -displayfd), or Qt's offscreen platform when Xvfb is not installed.
// The server is stopped when the owner goes.
// Threads: the owning thread; it sets the process's environment.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ChildProcess.h"

namespace qhtest {

class XDisplay {
 public:
  // Starts Xvfb and points DISPLAY at it; without Xvfb selects offscreen.
  XDisplay() {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/"}) {
      const std::string xvfb = std::string(dir) + "Xvfb";
      if (access(xvfb.c_str(), X_OK) != 0) continue;
      ChildOptions o;
      o.stopSignal = SIGTERM;
      // The display number arrives on standard output (descriptor 1).
      if (!server_.start({xvfb, "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, o)) break;
      const std::string number = server_.readLine(std::chrono::seconds(30));
      if (number.empty()) {
        server_.stop();
        break;
      }
      display_ = ":" + number;
      setenv("DISPLAY", display_.c_str(), 1);
      unsetenv("WAYLAND_DISPLAY");
      unsetenv("QT_QPA_PLATFORM");
      return;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  ~XDisplay() { server_.stop(); }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // ":<n>" under Xvfb; empty on the offscreen platform.
  const std::string& display() const { return display_; }

 private:
  ChildProcess server_;
  std::string display_;
};

}  // namespace qhtest
