// The entry of an in-process window test on a private X server (Xvfb, or
// Qt's offscreen platform without it): one QApplication for all tests,
// the settings store and Qt's runtime files in a directory of this run.
// Threads: the main thread.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "TestGuard.h"
#include "XServer.h"

namespace qhtest {

// `tag` names the run's directory. Tests that need the X server itself
// ask XRunning().
inline bool& XRunning() {
  static bool running = false;
  return running;
}

inline int RunXvfbQtTests(int argc, char** argv, const char* tag) {
  ::testing::InitGoogleTest(&argc, argv);
  // A listing (the build's test discovery) runs no test: it starts no X
  // server. InitGoogleTest has taken the option out of argv by now; its
  // flag says it.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  std::string tmpl = std::string("/tmp/qh-") + tag + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  guardPath(tmpl);
  setenv("XDG_CONFIG_HOME", tmpl.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", tmpl.c_str(), 1);
  int rc;
  {
    XServer display;
    XRunning() = display.running();
    if (!display.running()) setenv("QT_QPA_PLATFORM", "offscreen", 1);  // no Xvfb installed
    unsetenv("WAYLAND_DISPLAY");
    std::fprintf(stderr, "window tests on %s\n", display.running() ? std::getenv("DISPLAY") : "offscreen");
    QApplication app(argc, argv);
    rc = RUN_ALL_TESTS();
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}

}  // namespace qhtest
