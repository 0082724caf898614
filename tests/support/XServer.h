// A private X server (Xvfb) for tests of real dialogs: it picks a free
// display itself (-displayfd), and DISPLAY and the Qt platform point at it
// while the owner lives. Ended with SIGTERM, on which Xvfb removes its lock
// file and socket.
// Threads: the owning thread; the environment is the whole process's.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <string>

#include "ChildProcess.h"

namespace qhtest {

class XServer {
 public:
  XServer() {
    ChildOptions o;
    o.stopSignal = SIGTERM;
    if (!xvfb_.start({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, o))
      return;
    display_ = xvfb_.readLine();
    if (display_.empty()) return;
    setenv("DISPLAY", (":" + display_).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
  ~XServer() { unsetenv("DISPLAY"); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // False when Xvfb (Debian xvfb) could not be started.
  bool running() const { return !display_.empty(); }

 private:
  ChildProcess xvfb_;
  std::string display_;
};

}  // namespace qhtest
