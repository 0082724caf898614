// The library's error boxes in a host with a Qt GUI on a real X server
// (Xvfb): a real dialog, shown on the GUI thread also for a report made on
// another thread, and the fatal report ends the process with code 1 once
// its box is closed. Without a display the same host is not held up.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <sstream>

#include "ChildProcess.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(GuiBox, RealDialogOnTheGuiThreadThenTheFatalExit) {
  // -displayfd 1: Xvfb picks a free display and names it on its output.
  // Ended with SIGTERM, on which it removes its lock file and socket.
  qhtest::ChildOptions xo;
  xo.stopSignal = SIGTERM;
  qhtest::ChildProcess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                            xo);
  ASSERT_TRUE(xvfb.started()) << "Xvfb is needed (Debian xvfb)";
  const std::string display = xvfb.readLine();
  ASSERT_FALSE(display.empty());
  setenv("DISPLAY", (":" + display).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  std::filesystem::create_directories(SCREENSHOT_DIR);
  const std::string picture = std::string(SCREENSHOT_DIR) + "/counter-error-box.png";
  std::filesystem::remove(picture);

  qhtest::ChildProcess host({GUI_BOX_HOST, picture});
  EXPECT_EQ(host.waitExit(), 1);
  const auto out = Lines(host.readAll());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "box Worker box|shown on the GUI thread");
  EXPECT_EQ(out[1], "worker returned");
  EXPECT_EQ(out[2], "box Mervo DLL fatal error|An error occurred but no instance could be found to relate it to!");
  EXPECT_TRUE(std::filesystem::exists(picture));
}

TEST(GuiBox, HostWithoutADisplayIsNotHeldUp) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  qhtest::ChildProcess host({GUI_BOX_HOST});
  // The boxes become lines on standard error: the host runs straight to
  // the fatal report's exit.
  EXPECT_EQ(host.waitExit(), 1);
  const auto out = Lines(host.readAll());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "worker returned");
}

}  // namespace
