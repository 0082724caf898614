// The window tests' entry: a private X server (Xvfb, or the offscreen
// platform without it), one QApplication for all tests, private settings.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "XServer.h"
#include "TestGuard.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A listing (the build's test discovery) runs no test: it starts no X
  // server. InitGoogleTest has taken the option out of argv by now; its
  // flag says it.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // The settings store and Qt's runtime files go to a directory of this run.
  char tmpl[] = "/tmp/qh-pellow-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  qhtest::guardPath(tmpl);
  setenv("XDG_CONFIG_HOME", tmpl, 1);
  setenv("XDG_RUNTIME_DIR", tmpl, 1);
  int rc;
  {
    qhtest::XServer display;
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
