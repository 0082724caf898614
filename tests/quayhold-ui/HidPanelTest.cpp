// The window with the USB HID transport: panel 1 follows a simulated HID
// device as it comes and goes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPixmap>
#include <QRadioButton>
#include <filesystem>

#include "ConfigDialog.h"
#include "Deadline.h"
#include "HidTarget.h"
#include "MainWindow.h"
#include "PanelShows.h"
#include "TestNamespace.h"
#include "TestGuard.h"

namespace {

namespace fs = std::filesystem;

using qhtest::PanelShows;

// A private working, settings and HID directory for the test's life, left
// as it was found even when the test fails half-way.
struct PrivateDir {
  PrivateDir() {
    char tmpl[] = "/tmp/qh-uihid-XXXXXX";
    dir = mkdtemp(tmpl);
    qhtest::guardPath(dir);
    fs::current_path(dir);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    setenv("QUAYHOLD_HID_DIR", dir.c_str(), 1);
  }
  ~PrivateDir() {
    unsetenv("QUAYHOLD_HID_DIR");
    fs::current_path(old);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path old = fs::current_path(), dir;
};

TEST(HidPanel, DevicePresentAndNotPresent) {
  PrivateDir p;
  const fs::path& dir = p.dir;
  qhtest::TestNamespace ns{"uihid"};
  {
    HidTarget target;
    HidTargetOptions o;
    o.Dir = dir;
    o.Name = "hid0";
    o.Plugged = false;
    ASSERT_TRUE(target.Start(o));
    MainWindow w(ParseCommandLine({"-i", "-nUiHid" + std::to_string(getpid())}));
    w.StartUp();
    ConfigDialog& d = w.Config();
    d.ShowConfiguration();
    d.RB_HID->setChecked(true);
    ASSERT_TRUE(d.ApplyOk());
    EXPECT_EQ(w.PanelText(0), "USB HID");
    EXPECT_TRUE(PanelShows(w, 1, "USB Device not present"));
    ASSERT_TRUE(target.Plug());
    EXPECT_TRUE(PanelShows(w, 1, "USB Device present"));
    w.show();
    const QPixmap shot = w.grab();
    EXPECT_TRUE(shot.save(QString::fromStdString((dir / "hid-present.png").string())));
    target.Unplug();
    EXPECT_TRUE(PanelShows(w, 1, "USB Device not present"));
    w.Shutdown();
  }
}

}  // namespace
