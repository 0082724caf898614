// The window with the first USB library on a bus that announces nothing on
// its own (as libusb without hot-plug support): panel 1 follows the device
// as its node appears in and leaves the USB device directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QRadioButton>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ConfigDialog.h"
#include "Deadline.h"
#include "MainWindow.h"
#include "PanelShows.h"
#include "OffscreenQtMain.h"
#include "SimBusProcess.h"
#include "TestNamespace.h"
#include "WorkDir.h"

namespace {

namespace fs = std::filesystem;

using qhtest::PanelShows;

TEST(UsbPanel, DeviceFollowsItsNode) {
  qhtest::WorkDir work{"uiusb"};
  qhtest::TestNamespace ns{"uiusb"};
  const fs::path nodes = std::getenv("QUAYHOLD_USB_DIR");
  SimBusProcess bus;
  ASSERT_TRUE(bus.Start(work.path(), /*hotplug=*/false));
  MainWindow w(ParseCommandLine({"-i", "-nUiUsb" + std::to_string(getpid())}));
  w.StartUp();
  ConfigDialog& d = w.Config();
  d.ShowConfiguration();
  d.RB_USB->setChecked(true);
  ASSERT_TRUE(d.ApplyOk());
  EXPECT_TRUE(PanelShows(w, 1, "USB Device not present"));

  EXPECT_EQ(bus.Command("plug 1 1209 4c55 0 0 0 Qvx 40"), "PLUGGED 1");
  EXPECT_EQ(bus.Stat("rescans"), 0u);
  fs::create_directory(nodes / "003");
  std::ofstream(nodes / "003" / "007").put('\0');
  EXPECT_TRUE(PanelShows(w, 1, "USB Device present"));

  EXPECT_EQ(bus.Command("unplug 1"), "UNPLUGGED 1");
  QCoreApplication::processEvents();
  EXPECT_EQ(w.PanelText(1), "USB Device present");  // nothing told it yet
  fs::remove(nodes / "003" / "007");
  EXPECT_TRUE(PanelShows(w, 1, "USB Device not present"));
  w.Shutdown();
}

}  // namespace

int main(int argc, char** argv) { return qhtest::RunOffscreenQtTests(argc, argv); }
