// The window against the real counter library (bound by ordinal), the real
// Quayhold in PC simulation and counter_target playing the instrument:
// start, connect, measure, change settings, read every tab, lose the target
// and reconnect, run the API self-test. A screenshot of every tab goes to
// the folder PELLOW_SHOTS_DIR names.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabBar>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "ChildProcess.h"
#include "CounterRig.h"
#include "GuiWait.h"
#include "Pellow.h"
#include "RepaintProbe.h"
#include "TachyraBinding.h"
#include "TestNamespace.h"
#include "TempDir.h"
#include "XWindows.h"

using guitest::PumpUntil;

namespace {

class PellowEndToEnd : public countertest::CounterRig {
 protected:
  void SetUp() override {
    CounterRig::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(BindTachyra(TACHYRA64_PATH, api, error)) << error;
    pellow::SetBoxHook([this](pellow::BoxKind, const QString& title, const QString&) { boxes.push_back(title); });
    QDir().mkpath(QStringLiteral(PELLOW_SHOTS_DIR));
  }
  void TearDown() override {
    window.reset();  // before the server and the instrument go
    pellow::SetBoxHook(nullptr);
  }

  bool TargetReaches(const std::string& command, const std::string& reply) {
    return PumpUntil([&] { return Target(command) == reply; });
  }
  Ui::PellowClass& ui() { return window->Form(); }
  // The window shown, connected and on the Test tab, with a repaint probe
  // inside it (the window owns it); null when it does not get there.
  guitest::RepaintProbe* OpenOnTheTestTab() {
    window = std::make_unique<Pellow>(api, std::vector<std::string>{"Pellow", "-psn=" + name, "-in=e2e", "-com=0"});
    if (!window->Started()) return nullptr;
    window->show();
    if (!PumpUntil([&] { return window->State() == 3 && window->windowHandle()->isExposed(); })) return nullptr;
    auto* probe = new guitest::RepaintProbe(ui().centralWidget);
    if (!PumpUntil([&] { return probe->Paints() > 0; })) return nullptr;
    Enter(8);
    return probe;
  }
  // The self-test's Debug and Administrator groups (7 calls, 1 s each)
  // against an instrument that answers none of them, the probe restarted.
  void StartSilentSelfTest(guitest::RepaintProbe* probe) {
    ASSERT_EQ(Target("drop 1000"), "ok");
    ui().checkBox_Test_ApiTests_Dbg->setChecked(true);
    ui().checkBox_Test_ApiTests_Admin->setChecked(true);
    probe->Restart();
    Press(ui().pushButton_Test_ApiTest_Run);
  }
  void Enter(int tab) {
    ui().tabWidget->setCurrentIndex(tab);
    QCoreApplication::processEvents();
  }
  void Shot(const char* file) {
    QCoreApplication::processEvents();
    const QString path = QStringLiteral(PELLOW_SHOTS_DIR "/") + QString::fromLatin1(file);
    EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
  }
  static void Press(QAbstractButton* b) { QMetaObject::invokeMethod(b, "pressed"); }
  bool StatusIconIs(const char* resource) {
    const QImage want = QImage(QString::fromLatin1(resource)).convertToFormat(QImage::Format_ARGB32);
    for (QLabel* l : window->statusBar()->findChildren<QLabel*>())
      if (!l->pixmap().isNull() && l->pixmap().toImage().convertToFormat(QImage::Format_ARGB32) == want) return true;
    return false;
  }

  CounterApi api;
  std::unique_ptr<Pellow> window;
  QStringList boxes, messages;
};

}  // namespace

TEST_F(PellowEndToEnd, DrivesTheSimulatedInstrumentThroughEveryTab) {
  window = std::make_unique<Pellow>(api, std::vector<std::string>{"Pellow", "-psn=" + name, "-in=e2e", "-com=0"});
  ASSERT_TRUE(window->Started());
  EXPECT_TRUE(boxes.isEmpty()) << boxes.join(QLatin1Char(',')).toStdString();
  QObject::connect(window->statusBar(), &QStatusBar::messageChanged,
                   [this](const QString& m) { if (!m.isEmpty()) messages.push_back(m); });
  window->show();
  ASSERT_TRUE(PumpUntil([&] { return window->State() == 3; }));
  EXPECT_TRUE(StatusIconIs(":/Images/Green.png"));
  EXPECT_TRUE(ui().tabWidget->isEnabled());

  // Counter: free-run measurement and settings that reach the instrument.
  QMetaObject::invokeMethod(ui().pushButton_StartStop, "click");
  EXPECT_EQ(ui().pushButton_StartStop->text(), QStringLiteral("Stop"));
  ASSERT_TRUE(PumpUntil([&] { return ui().lineEdit_Frequency->text() == QStringLiteral("1000.250000 Hz"); }));
  ui().comboBox_GateTime->setCurrentIndex(5);
  Q_EMIT ui().comboBox_GateTime->textActivated(ui().comboBox_GateTime->currentText());
  EXPECT_TRUE(TargetReaches("get gatetime", "5"));
  Press(ui().radioButton_LowImp);
  EXPECT_TRUE(TargetReaches("get lowimp", "1"));
  ui().spinBox_TriggerLvl->setValue(-200);
  QMetaObject::invokeMethod(ui().pushButton_TriggerLvl_Set, "click");
  EXPECT_TRUE(TargetReaches("get triglvl", "-200"));
  Shot("0-counter.png");
  QMetaObject::invokeMethod(ui().pushButton_StartStop, "click");
  EXPECT_EQ(ui().pushButton_StartStop->text(), QStringLiteral("Start"));
  EXPECT_TRUE(TargetReaches("get freerun", "0"));

  Enter(1);  // General: entering in state 3 reads the status
  EXPECT_TRUE(ui().checkBox_Status_Initdone->isChecked());
  ui().radioButton_General_AccessMode_Admin->setChecked(true);
  ui().lineEdit_General_AccessMode_Password->setText(QStringLiteral("admin"));
  QMetaObject::invokeMethod(ui().pushButton_General_AccessMode_Set, "click");
  EXPECT_EQ(Target("get accessmode"), "1");
  EXPECT_TRUE(ui().lineEdit_General_AccessMode_Password->text().isEmpty());
  EXPECT_TRUE(ui().radioButton_General_AccessMode_Admin->isChecked());
  Shot("1-general.png");

  Enter(2);
  QMetaObject::invokeMethod(ui().pushButton_Info_ManuInfo_Get, "click");
  EXPECT_EQ(ui().lineEdit_Info_ManuInfo_ProdDate->text(), QStringLiteral("2012-11-05 09:30"));
  EXPECT_EQ(ui().lineEdit_Info_ManuInfo_HwVersion->text(), QStringLiteral("v01.02"));
  EXPECT_EQ(ui().lineEdit_Info_ManuInfo_TestVersion->text(), QStringLiteral("v00.03"));
  EXPECT_EQ(ui().lineEdit_Info_ManuInfo_SysSerial->text(), QStringLiteral("4711/0x00001267"));
  Shot("2-info.png");

  Enter(3);  // System: entering refreshes the firmware fields
  EXPECT_EQ(ui().lineEdit_System_FwVersion->text(), QStringLiteral("V0110"));
  EXPECT_EQ(ui().lineEdit_System_FwName->text(), QStringLiteral("V01.10"));
  EXPECT_EQ(ui().lineEdit_System_FwVersion_DLL->text(), QStringLiteral("V0110"));
  EXPECT_EQ(ui().lineEdit_System_FirmwareInfo_LinkDate->text(), QStringLiteral("29/1 2013 15:1"));
  EXPECT_EQ(ui().lineEdit_System_FirmwareInfo_Label->text(), QStringLiteral("MERVO_FREQCNT_FIRMWARE_V0110"));
  ASSERT_EQ(Target("set temperature -5"), "ok");
  QMetaObject::invokeMethod(ui().pushButton_System_Temp_Get, "click");
  EXPECT_EQ(ui().lineEdit_System_Temp->text(), QString::fromUtf8("-5 \u00B0C"));
  Press(ui().pushButton_System_Serial_Get);
  EXPECT_EQ(ui().lineEdit_System_Serial_Get_PrimSerNo->text(), QStringLiteral("100001 / 0x186a1"));
  EXPECT_EQ(ui().lineEdit_System_Serial_Get_SecSerNo->text(), QStringLiteral("200002 / 0x30d42"));
  QMetaObject::invokeMethod(ui().pushButton_System_Fwu_Check, "click");
  EXPECT_FALSE(ui().lineEdit_System_Fwu_NewFirmware->text().isEmpty());
  Shot("3-system.png");
  // A label of the full 64 characters: cut visibly in the middle, whole in
  // the tool tip.
  const QString label64 = QStringLiteral("MERVO_FREQCNT_FIRMWARE_V0110_RELEASE_B_2013-01-29_15:01_FINAL_64");
  ASSERT_EQ(label64.size(), 64);
  ASSERT_EQ(Target("set label " + label64.toStdString()), "ok");
  QMetaObject::invokeMethod(ui().pushButton_System_Refresh, "click");
  QLineEdit* label = ui().lineEdit_System_FirmwareInfo_Label;
  EXPECT_EQ(label->toolTip().toStdString(), label64.toStdString());
  const QString shown = label->text();
  EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
  EXPECT_TRUE(shown.startsWith(QLatin1String("MERVO_"))) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(QLatin1String("FINAL_64"))) << shown.toStdString();
  EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->width() - 8) << "fits its field";
  Shot("3-system-label64.png");

  Enter(4);
  Press(ui().pushButton_UserData_Read);
  ASSERT_NE(ui().tableWidget_UserData->item(9, 9), nullptr);
  ui().tableWidget_UserData->item(1, 2)->setText(QStringLiteral("0x5a"));
  Press(ui().pushButton_UserData_Write);
  EXPECT_EQ(Target("get userdata:12"), "90");
  Press(ui().pushButton_UserData_Read);
  EXPECT_EQ(ui().tableWidget_UserData->item(1, 2)->text(), QStringLiteral("0x5a"));
  Shot("4-userdata.png");

  Enter(5);
  ui().checkBox_Logs_Enable->setChecked(true);
  QMetaObject::invokeMethod(ui().pushButton_Status_Refresh, "click");  // traffic for the log
  ASSERT_TRUE(PumpUntil([&] { return !ui().textEditLog->toPlainText().isEmpty(); }));
  Shot("5-logs.png");

  Enter(6);
  EXPECT_EQ(ui().lineEdit_Settings_Instances_New_Name_2->text(), QStringLiteral("e2e"));
  Shot("6-settings.png");

  ASSERT_EQ(Target("set offset 1234"), "ok");
  Enter(7);  // Calibration: the offset is shown, not written back
  EXPECT_EQ(ui().spinBox_Cal_RefClk->value(), 1234);
  EXPECT_EQ(ui().horizontalSlider_Cal_RefClk->value(), 2000);
  EXPECT_EQ(Target("get offset"), "1234");
  Press(ui().pushButton_Cal_Start);  // needs the manufacturer mode: refused
  EXPECT_EQ(boxes, QStringList{QStringLiteral("Authentication warning")});
  Shot("7-calibration.png");

  Enter(8);
  Press(ui().pushButton_Test_DbgInfo_Update);
  EXPECT_EQ(ui().lineEdit_Test_DbgInfo0->text(), QStringLiteral("ADC6: 0x1"));
  EXPECT_EQ(ui().lineEdit_Test_DbgInfo3->text(), QStringLiteral("Input lvl: 1.50 mV"));
  for (QCheckBox* b : {ui().checkBox_Test_ApiTests_Main, ui().checkBox_Test_ApiTests_Dbg,
                       ui().checkBox_Test_ApiTests_System, ui().checkBox_Test_ApiTests_Admin})
    b->setChecked(true);
  Press(ui().pushButton_Test_ApiTest_Run);
  ASSERT_TRUE(PumpUntil([&] { return !window->ApiTestRunning(); }));
  const QStringList lines = ui().textEdit_Test_Api_Results->toPlainText().split(QLatin1Char('\n'));
  ASSERT_GE(lines.size(), 2);
  int failed = -1, ok = -1;
  ASSERT_EQ(std::sscanf(lines[lines.size() - 2].toLatin1().constData(), "Tests failed: %d", &failed), 1);
  ASSERT_EQ(std::sscanf(lines.last().toLatin1().constData(), "Tests ok: %d", &ok), 1);
  EXPECT_EQ(failed + ok, 28);
  EXPECT_GE(ok, 20) << ui().textEdit_Test_Api_Results->toPlainText().toStdString();
  Shot("8-test.png");

  // The target resets: the tabs go, the supervision connects again.
  Enter(0);
  ASSERT_EQ(Target("mervoreset"), "ok");
  ASSERT_TRUE(PumpUntil([&] { return messages.contains(QStringLiteral("Target reset -> connection lost")); }));
  ASSERT_TRUE(PumpUntil([&] { return window->State() == 3 && ui().tabWidget->isEnabled(); }));
  EXPECT_TRUE(StatusIconIs(":/Images/Green.png"));
}

// The self-test against the real library and an instrument that answers no
// request (it still answers the connection check): every blocking call waits
// its full second holding the library's lock. The window keeps painting.
TEST_F(PellowEndToEnd, SelfTestAgainstASilentInstrumentKeepsTheWindowPainting) {
  guitest::RepaintProbe* probe = OpenOnTheTestTab();
  ASSERT_NE(probe, nullptr);
  ASSERT_NO_FATAL_FAILURE(StartSilentSelfTest(probe));
  ASSERT_TRUE(PumpUntil([&] { return !window->ApiTestRunning(); }));
  const qint64 longest = probe->LongestMs();
  std::printf("longest time without a repaint during the self-test (silent instrument): %lld ms\n",
              static_cast<long long>(longest));
  RecordProperty("LongestRepaintGapMs", static_cast<int>(longest));
  EXPECT_LT(longest, 1000);
  EXPECT_TRUE(ui().textEdit_Test_Api_Results->toPlainText().contains(QStringLiteral("Tests ok: 0")));
}

// A tab clicked while the self-test waits on a silent instrument: entering
// it reads the instrument on the GUI thread, which would wait for the
// library's lock that the run holds through each second-long wait (8 s and
// more of a frozen window). The tabs that ask the library are disabled for
// the run: the click does nothing, the window keeps painting, and after the
// run the tabs work again. Logs asks nothing and stays usable.
TEST_F(PellowEndToEnd, ATabClickedDuringASilentSelfTestLeavesTheWindowPainting) {
  guitest::RepaintProbe* probe = OpenOnTheTestTab();
  ASSERT_NE(probe, nullptr);
  QTabBar* bar = ui().tabWidget->tabBar();
  const auto click = [bar](int tab) {
    const QPointF at = bar->tabRect(tab).center();
    QMouseEvent press(QEvent::MouseButtonPress, at, bar->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, bar->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(bar, &press);
    QCoreApplication::sendEvent(bar, &release);
  };
  ASSERT_NO_FATAL_FAILURE(StartSilentSelfTest(probe));
  const auto results = [&] { return ui().textEdit_Test_Api_Results->toPlainText(); };
  ASSERT_TRUE(PumpUntil([&] { return results().contains(QStringLiteral("Administrator tests:")); }));
  click(3);  // System: its entry reads versions, firmware and temperature
  EXPECT_EQ(ui().tabWidget->currentIndex(), 8);
  for (int tab : {0, 1, 2, 3, 4, 7}) EXPECT_FALSE(ui().tabWidget->isTabEnabled(tab)) << "tab " << tab;
  EXPECT_FALSE(ui().pushButton_Test_DbgInfo_Update->isEnabled());
  Shot("8-test-running.png");
  click(5);  // Logs asks the library nothing: it stays usable
  EXPECT_EQ(ui().tabWidget->currentIndex(), 5);
  Shot("5-logs-during-the-self-test.png");
  click(8);
  ASSERT_TRUE(window->ApiTestRunning()) << "the run ended before the click was checked";
  ASSERT_TRUE(PumpUntil([&] { return !window->ApiTestRunning(); }));
  const qint64 longest = probe->LongestMs();
  std::printf("longest time without a repaint, a tab clicked during the self-test: %lld ms\n",
              static_cast<long long>(longest));
  EXPECT_LT(longest, 2000) << "the window froze";
  EXPECT_TRUE(results().contains(QStringLiteral("Tests ok: 0")));

  ASSERT_EQ(Target("drop 0"), "ok");
  for (int tab : {0, 1, 2, 3, 4, 5, 6, 7}) EXPECT_TRUE(ui().tabWidget->isTabEnabled(tab)) << "tab " << tab;
  EXPECT_TRUE(ui().pushButton_Test_DbgInfo_Update->isEnabled());
  click(3);
  EXPECT_EQ(ui().tabWidget->currentIndex(), 3);
}

// The instrument silent (switched off: no counter_target) behind a running
// server: every supervision check waits its full second. Real clicks through
// the X server on the tabs and on Start/Stop, over several ticks: the
// window keeps painting and takes each click at once. A click on the System
// tab then reads the instrument (two reads of a second each): the tab is
// drawn at once, empty, and its fields are filled when the reads return.
TEST_F(PellowEndToEnd, ClicksWhileTheInstrumentIsSilentLeaveTheWindowPainting) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "no Xvfb";
  target.stop();
  window = std::make_unique<Pellow>(api, std::vector<std::string>{"Pellow", "-psn=" + name, "-in=e2e", "-com=0"});
  ASSERT_TRUE(window->Started());
  EXPECT_EQ(boxes, QStringList{QStringLiteral("FreqCnt warning")});
  window->show();
  ASSERT_TRUE(PumpUntil([&] { return window->windowHandle()->isExposed(); }));
  auto* probe = new guitest::RepaintProbe(ui().centralWidget);  // the window owns it
  ASSERT_TRUE(PumpUntil([&] { return probe->Paints() > 0; }));
  QTabBar* bar = ui().tabWidget->tabBar();
  const auto click = [](QWidget* w, QPoint at) {
    const QPoint global = w->mapToGlobal(at);
    return xtest::Click(global.x(), global.y());
  };
  int ticks = 0;
  bool running = window->TickRunning();
  const auto countTicks = [&] {
    const bool now = window->TickRunning();
    if (running && !now) ++ticks;
    running = now;
  };
  probe->Restart();
  ASSERT_TRUE(PumpUntil([&] { return probe->Paints() > 0; }));  // the gaps are counted from a paint on
  for (int tab : {2, 5, 6, 8, 1, 0}) {  // tabs whose entry asks the library nothing in state 1
    ASSERT_TRUE(click(bar, bar->tabRect(tab).center()));
    ASSERT_TRUE(PumpUntil([&] {
      countTicks();
      return ui().tabWidget->currentIndex() == tab;
    })) << "tab " << tab;
  }
  QPushButton* start = ui().pushButton_StartStop;
  ASSERT_TRUE(click(start, start->rect().center()));  // a request: it waits for no answer
  ASSERT_TRUE(PumpUntil([&] { return start->text() == QStringLiteral("Stop"); }));
  ASSERT_TRUE(PumpUntil([&] {
    countTicks();
    return ticks >= 3;
  }));
  ASSERT_TRUE(click(start, start->rect().center()));
  ASSERT_TRUE(PumpUntil([&] { return start->text() == QStringLiteral("Start"); }));
  EXPECT_EQ(window->State(), 1);
  const qint64 longest = probe->LongestMs();
  std::printf("longest time without a repaint, silent instrument, %d ticks, 8 clicks: %lld ms\n", ticks,
              static_cast<long long>(longest));
  RecordProperty("LongestRepaintGapMs", static_cast<int>(longest));
  EXPECT_LT(longest, 1000);
  Shot("silent-instrument.png");

  // While the reads wait, only timers served from the window's wait can
  // look: one sees the System tab current and painted again, its fields
  // still empty, and takes the screen as the user sees it.
  QLineEdit* version = ui().lineEdit_System_FwVersion;
  ASSERT_TRUE(version->text().isEmpty());
  int paintsOnTheTab = -1;
  bool drawnDuringReads = false;
  QString versionDuringReads;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (drawnDuringReads || !window->CallRunning() || ui().tabWidget->currentIndex() != 3) return;
    if (paintsOnTheTab < 0) {
      paintsOnTheTab = probe->Paints();
      return;
    }
    if (probe->Paints() <= paintsOnTheTab) return;
    drawnDuringReads = true;
    versionDuringReads = version->text();
    const QString path = QStringLiteral(PELLOW_SHOTS_DIR "/system-tab-silent-reads.png");
    EXPECT_TRUE(window->screen()->grabWindow(0).save(path)) << path.toStdString();
  });
  look.start(50);
  probe->Restart();
  ASSERT_TRUE(PumpUntil([&] { return probe->Paints() > 0; }));
  QElapsedTimer clicked;
  clicked.start();
  ASSERT_TRUE(click(bar, bar->tabRect(3).center()));
  ASSERT_TRUE(PumpUntil([&] { return version->text() == QStringLiteral("Error!"); }));
  const qint64 readsDone = clicked.elapsed();
  const qint64 systemGap = probe->LongestMs();
  look.stop();
  std::printf("System tab clicked, silent instrument: its reads done after %lld ms, longest time without a "
              "repaint %lld ms\n",
              static_cast<long long>(readsDone), static_cast<long long>(systemGap));
  RecordProperty("SystemClickLongestRepaintGapMs", static_cast<int>(systemGap));
  EXPECT_TRUE(drawnDuringReads) << "the System tab was drawn while its reads waited";
  EXPECT_TRUE(versionDuringReads.isEmpty()) << versionDuringReads.toStdString();
  EXPECT_LT(systemGap, 1000) << "the window waited for the library";
  EXPECT_EQ(ui().lineEdit_System_FwName->text(), QStringLiteral("Error"));
  EXPECT_EQ(ui().lineEdit_System_FirmwareInfo_LinkDate->text(), QStringLiteral("Error!"));
  EXPECT_EQ(ui().lineEdit_System_FirmwareInfo_Label->text(), QStringLiteral("Error!"));
  EXPECT_EQ(ui().lineEdit_System_FwVersion_DLL->text(), QStringLiteral("Error!"));
  EXPECT_TRUE(ui().pushButton_System_Refresh->isEnabled());
}

// The trigger level moved by the user without a drag: keys pressed through
// the X server on the focused slider, a click beside its handle and a wheel
// turn each move the spin box with the slider, and Set (pressed with the
// space key) sends the level both show to the instrument.
TEST_F(PellowEndToEnd, TriggerSliderMovedByKeysClickOrWheelSendsTheLevelShown) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "no Xvfb";
  window = std::make_unique<Pellow>(api, std::vector<std::string>{"Pellow", "-psn=" + name, "-in=e2e", "-com=0"});
  ASSERT_TRUE(window->Started());
  window->show();
  window->activateWindow();
  ASSERT_TRUE(PumpUntil([&] { return window->isActiveWindow() && window->State() == 3; }));
  Enter(0);
  QSlider* slider = ui().verticalSlider_TriggerLvl;
  QSpinBox* level = ui().spinBox_TriggerLvl;
  const auto focusOn = [](QWidget* w) {
    w->setFocus(Qt::OtherFocusReason);
    return PumpUntil([&] { return QApplication::focusWidget() == w; });
  };
  ASSERT_TRUE(focusOn(slider));
  // Each key in turn, and the level it leaves (single step 1, page step 250).
  const struct {
    const char* keysym;
    int level;
  } keys[] = {{"Prior", 250}, {"Up", 251}, {"Next", 1}, {"Down", 0}, {"Next", -250},
              {"Home", -3000}, {"Prior", -2750}, {"End", 3000}};
  for (const auto& k : keys) {
    ASSERT_TRUE(xtest::PressKey(k.keysym));
    ASSERT_TRUE(PumpUntil([&] { return slider->value() == k.level; })) << k.keysym << ": " << slider->value();
    EXPECT_EQ(level->value(), k.level) << k.keysym;
  }
  // The handle is at the top: a click near the bottom is beside it.
  const QPoint below = slider->mapToGlobal(QPoint(slider->width() / 2, slider->height() - 4));
  ASSERT_TRUE(xtest::Click(below.x(), below.y()));
  ASSERT_TRUE(PumpUntil([&] { return slider->value() < 3000; }));
  EXPECT_EQ(level->value(), slider->value()) << "a click beside the handle";
  const int clicked = slider->value();
  ASSERT_TRUE(xtest::Wheel(below.x(), below.y(), false));
  ASSERT_TRUE(PumpUntil([&] { return slider->value() < clicked; }));
  EXPECT_EQ(level->value(), slider->value()) << "a wheel turn";
  QCoreApplication::processEvents();
  const QString path = QStringLiteral(PELLOW_SHOTS_DIR "/trigger-level-moved-by-keys.png");
  EXPECT_TRUE(window->screen()->grabWindow(0).save(path)) << path.toStdString();

  ASSERT_TRUE(focusOn(ui().pushButton_TriggerLvl_Set));
  ASSERT_TRUE(xtest::PressKey("space"));
  EXPECT_TRUE(TargetReaches("get triglvl", std::to_string(slider->value())))
      << "shown " << level->value() << ", at the instrument " << Target("get triglvl");
}

// The program itself with no port server to be found: VORN names a server
// program that does not exist. The version check's warning comes first, then
// the fatal box with the library's reason, then the end with status 1.
class PellowProgram : public ::testing::Test {
 protected:
  void TearDown() override { program.stop(); }
  // Starts Pellow on the given Qt platform; the environment of this
  // process is as before when it returns.
  bool Start(const char* platform) {
    qhtest::ChildOptions o;
    o.cwd = dir;
    o.captureErrors = true;
    o.stopSignal = SIGTERM;
    const std::string env[] = {"QT_QPA_PLATFORM", "VORN", "XDG_CONFIG_HOME"};
    std::vector<std::pair<std::string, std::string>> saved;
    for (const auto& k : env) saved.emplace_back(k, std::getenv(k.c_str()) ? std::getenv(k.c_str()) : "");
    setenv("QT_QPA_PLATFORM", platform, 1);
    setenv("VORN", "/nonexistent/Quayhold", 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    const bool started = program.start({PELLOW_BIN, "-psn=NoServer" + std::to_string(getpid())}, o);
    for (const auto& [k, v] : saved) v.empty() ? unsetenv(k.c_str()) : setenv(k.c_str(), v.c_str(), 1);
    return started;
  }

  qhtest::TestNamespace ns{"pellow-prog"};
  qhtest::TempDir temp{"pellow-prog"};
  const std::string dir = temp.path();
  qhtest::ChildProcess program;
};

// Without a display the boxes become lines on standard error.
TEST_F(PellowProgram, NoPortServerEndsWithTheFatalReportAndStatus1) {
  ASSERT_TRUE(Start("offscreen"));
  EXPECT_EQ(program.waitExit(std::chrono::seconds(60)), 1);
  const std::string out = program.readAll(std::chrono::seconds(5));
  const auto warning = out.find("FreqCnt warning: No connection to target, firmware version check not completed!");
  const auto fatal = out.find("Fatal error: Could not find or start port server!\n\nError ");
  EXPECT_NE(warning, std::string::npos) << out;
  ASSERT_NE(fatal, std::string::npos) << out;
  EXPECT_LT(warning, fatal) << out;
  EXPECT_NE(out.find("Could not load Corvane DLL:", fatal), std::string::npos) << out;
}

// On an X server the boxes are real dialogs: the test answers each as a
// user would (the close button) and takes a picture of the fatal one.
TEST_F(PellowProgram, NoPortServerShowsTheFatalBoxThenEndsWithStatus1) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "no Xvfb";
  ASSERT_TRUE(Start("xcb"));
  QStringList answered;
  const auto answerBoxes = [&] {
    for (const xtest::TopWindow& w : xtest::ViewableTopWindows()) {
      const QString title = QString::fromStdString(w.Title);
      const bool fatal = title.startsWith(QLatin1String("Fatal error"));
      if (!fatal && !title.startsWith(QLatin1String("FreqCnt warning"))) continue;
      if (!answered.isEmpty() && answered.last() == title) continue;  // asked already, not gone yet
      if (fatal) {
        QDir().mkpath(QStringLiteral(PELLOW_SHOTS_DIR));
        QGuiApplication::primaryScreen()->grabWindow(w.Id).save(QStringLiteral(PELLOW_SHOTS_DIR "/no-server-box.png"));
      }
      answered.push_back(title);
      EXPECT_TRUE(xtest::AskToClose(w.Id));
    }
    return answered.size() >= 2;
  };
  EXPECT_TRUE(qhtest::waitUntil(answerBoxes, std::chrono::seconds(60)));
  const int status = program.waitExit(std::chrono::seconds(60));
  EXPECT_EQ(status, 1) << answered.join(QLatin1Char(',')).toStdString();
  ASSERT_EQ(answered.size(), 2) << answered.join(QLatin1Char(',')).toStdString();
  EXPECT_TRUE(answered[0].startsWith(QLatin1String("FreqCnt warning")));
  EXPECT_TRUE(answered[1].startsWith(QLatin1String("Fatal error")));
}

// A COM port that cannot open (300 is port 44, which the private COM folder
// lacks): the library disables the transport layer while it opens the
// instance and reports error 2 to the default handler before the window's
// form exists. The report reaches the error pane all the same, in the words
// the library's box has for it.
TEST_F(PellowEndToEnd, ATransportDisabledAtStartIsShownInTheErrorPane) {
  window = std::make_unique<Pellow>(api, std::vector<std::string>{"Pellow", "-psn=" + name, "-com=300"});
  ASSERT_TRUE(window->Started());
  window->show();
  ASSERT_TRUE(PumpUntil([&] { return !ui().textEditErrors->toPlainText().isEmpty(); }));
  const QString pane = ui().textEditErrors->toPlainText();
  EXPECT_TRUE(pane.startsWith(QStringLiteral("An error occurred but no instance could be found to relate it to!\n\n"
                                             "Function: CPortSrvInst::CPortSrvInst\n")))
      << pane.toStdString();
  EXPECT_TRUE(pane.contains(QStringLiteral("\nErrorNo: 0x2\nError:\n\n\tVorn client reported an error ")))
      << pane.toStdString();
  EXPECT_TRUE(pane.contains(QStringLiteral("The transport layer has been disabled!"))) << pane.toStdString();
  EXPECT_TRUE(PumpUntil([&] { return window->statusBar()->currentMessage() == QStringLiteral("Error!!! See logwindow..."); }));
  Enter(5);
  ASSERT_TRUE(PumpUntil([&] { return window->windowHandle()->isExposed(); }));
  Shot("error-pane-com300.png");
}
