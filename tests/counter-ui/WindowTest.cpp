// The window against a counter library made of plain functions: start-up,
// the tabs, the API self-test off the GUI thread, the hand-over of library
// callbacks and the faults mended there.
#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QDir>
#include <QTabBar>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "CallbackHandOver.h"
#include "FakeCounter.h"
#include "GuiWait.h"
#include "Pellow.h"
#include "RepaintProbe.h"
#include "XWindows.h"

using guitest::PumpUntil;

namespace {

class PellowWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    QSettings(QStringLiteral("Qvx"), QStringLiteral("Pellow")).clear();
    pellow::SetBoxHook([this](pellow::BoxKind, const QString& title, const QString&) { boxes.push_back(title); });
  }
  void TearDown() override {
    fake::SetGate(true);  // first: the window's end waits for a tick held there
    window.reset();
    pellow::SetBoxHook(nullptr);
  }
  void Open(std::vector<std::string> args = {"Pellow"}) {
    window = std::make_unique<Pellow>(api, std::move(args));
    ASSERT_TRUE(window->Started());
    QObject::connect(window->statusBar(), &QStatusBar::messageChanged,
                     [this](const QString& m) { if (!m.isEmpty()) messages.push_back(m); });
  }
  Ui::PellowClass& ui() { return window->Form(); }
  // The window shown and connected, with a repaint probe inside it (the
  // window owns it) that has painted; null when it does not get there.
  guitest::RepaintProbe* OpenShownAndConnected() {
    Open();
    if (HasFatalFailure()) return nullptr;
    window->show();
    if (!PumpUntil([&] { return window->State() == 3 && window->windowHandle()->isExposed(); })) return nullptr;
    auto* probe = new guitest::RepaintProbe(ui().centralWidget);
    return PumpUntil([&] { return probe->Paints() > 0; }) ? probe : nullptr;
  }
  QStringList ResultLines() { return ui().textEdit_Test_Api_Results->toPlainText().split(QLatin1Char('\n')); }
  void RunSelfTest() {
    QMetaObject::invokeMethod(ui().pushButton_Test_ApiTest_Run, "pressed");
    ASSERT_TRUE(PumpUntil([&] { return !window->ApiTestRunning(); }));
  }

  const CounterApi api = fake::Api();
  std::unique_ptr<Pellow> window;
  QStringList boxes;
  QStringList messages;
};

std::vector<std::uint8_t> Mail(std::uint16_t prim, std::vector<std::uint8_t> rest) {
  std::vector<std::uint8_t> m{std::uint8_t(prim & 0xFF), std::uint8_t(prim >> 8), 1};
  m.insert(m.end(), rest.begin(), rest.end());
  return m;
}

void Deliver(const std::vector<std::uint8_t>& m) {
  CallbackHandOver::MailHandler(1, reinterpret_cast<const FreqCntMailType*>(m.data()),
                                static_cast<std::uint16_t>(m.size()));
}

// Counts the key releases that reach the program's windows. The X server
// keeps the order of its events, so a key pressed through it has been
// handled once the release of the last key let go has arrived, whether or
// not it changed anything.
class KeyReleases : public QObject {
 public:
  KeyReleases() { QCoreApplication::instance()->installEventFilter(this); }
  ~KeyReleases() override { QCoreApplication::instance()->removeEventFilter(this); }
  // Presses `keysym` with Control and Shift held when asked, and waits
  // until all its keys were let go.
  bool Press(const char* keysym, bool control = false, bool shift = false) {
    const int expected = count_ + 1 + control + shift;
    return xtest::PressKey(keysym, control, shift) && PumpUntil([&] { return count_ >= expected; });
  }

 protected:
  bool eventFilter(QObject* to, QEvent* e) override {
    if (e->type() == QEvent::KeyRelease && to->isWindowType()) ++count_;  // once each, before the widgets
    return false;
  }

 private:
  int count_ = 0;
};

}  // namespace

TEST_F(PellowWindow, StartsWithTitleTabsAndLibrarySetUp) {
  Open();
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Pellow (v0110)"));
  const char* tabs[] = {"Counter", "General", "Info", "System", "UserData", "Logs", "Settings", "Calibration", "Test"};
  ASSERT_EQ(ui().tabWidget->count(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(ui().tabWidget->tabText(i), QString::fromLatin1(tabs[i])) << i;
  EXPECT_EQ(ui().tabWidget->currentIndex(), 0);

  const auto init = fake::Calls("FreqCntIntf_Init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].Texts, (std::vector<std::string>{"Pell", "Quayhold"}));
  EXPECT_EQ(init[0].Args[3], 255) << "no com= option";
  EXPECT_EQ(init[0].Args[4], 1000);
  ASSERT_EQ(fake::Calls("FreqCntIntf_SetConfiguration").size(), 1u);
  EXPECT_EQ(fake::Calls("FreqCntIntf_SetConfiguration")[0].Args[1], 0x12);
  EXPECT_EQ(fake::Calls("FreqCntIntf_InstallMailHandler").at(0).Args[2], FREQCNT_ANY_PRIMITIVE);
  EXPECT_EQ(fake::Calls("FreqCntIntf_InstallErrorHandler").size(), 1u);
  // The default handler comes before the first Init.
  const auto all = fake::Calls();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].Name, "FreqCntIntf_InstallDefaultErrorHandler");
  EXPECT_EQ(all[1].Name, "FreqCntIntf_Init");

  EXPECT_EQ(ui().comboBox_GateTime->count(), 13);
  EXPECT_EQ(ui().comboBox_GateTime->currentText(), QStringLiteral("FREQCNT_GATETIME_100MS"));
  EXPECT_EQ(ui().comboBox_Counter_Setup_ConMode->itemText(3), QStringLiteral("FREQCNT_CONMODE_BYPASS"));
  EXPECT_EQ(ui().comboBox_Test_DbgInfo_Type->count(), 2);

  // Status word without InitDone: the counter is initialised on the same tick.
  ASSERT_TRUE(PumpUntil([&] { return window->State() == 3; }));
  EXPECT_EQ(fake::Calls("FreqCntInit_Blocking").size(), 1u);
  EXPECT_TRUE(messages.contains(QStringLiteral("Connected")));
}

TEST_F(PellowWindow, FormConnectionsBetweenSlidersSpinBoxesAndAuto) {
  Open();
  Ui::PellowClass& f = ui();
  Q_EMIT f.verticalSlider_TriggerLvl->sliderMoved(500);  // the user drags the slider
  EXPECT_EQ(f.spinBox_TriggerLvl->value(), 500);
  f.spinBox_TriggerLvl->setValue(-1000);
  EXPECT_EQ(f.verticalSlider_TriggerLvl->value(), -1000);
  f.verticalSlider_TriggerLvl->setValue(250);  // set by program: the spin box stays
  EXPECT_EQ(f.spinBox_TriggerLvl->value(), -1000);
  f.checkBox_Counter_Auto->setChecked(true);
  EXPECT_FALSE(f.spinBox_TriggerLvl->isEnabled());
  EXPECT_FALSE(f.verticalSlider_TriggerLvl->isEnabled());
  f.checkBox_Counter_Auto->setChecked(false);
  EXPECT_TRUE(f.spinBox_TriggerLvl->isEnabled());

  // The reference clock follows both ways, and every value is written.
  f.horizontalSlider_Cal_RefClk->setValue(2010);
  EXPECT_EQ(f.spinBox_Cal_RefClk->value(), 2010);
  f.spinBox_Cal_RefClk->setValue(1500);
  EXPECT_EQ(f.horizontalSlider_Cal_RefClk->value(), 1500);
  const auto writes = fake::Calls("FreqCntSetReferenceOffset_Blocking");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].Args[1], 2010);
  EXPECT_EQ(writes[1].Args[1], 1500);
  EXPECT_FALSE(f.groupBox_120->isEnabled()) << "the continuous test cannot be used";
}

TEST_F(PellowWindow, CommandLineNamesTheInstanceAndIsStored) {
  Open({"Pellow", "-psn=Bench", "/in=Unit", "-com=300"});
  const auto init = fake::Calls("FreqCntIntf_Init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].Texts, (std::vector<std::string>{"Unit", "Bench"}));
  EXPECT_EQ(init[0].Args[3], 44);
  QSettings s(QStringLiteral("Qvx"), QStringLiteral("Pellow"));
  EXPECT_EQ(s.value(QStringLiteral("CurInstPortSrvName")).toString(), QStringLiteral("Bench"));
  EXPECT_EQ(s.value(QStringLiteral("CurInstName")).toString(), QStringLiteral("Unit"));
  window.reset();
  fake::Reset();
  Open();  // stored names carry over to a start without options
  EXPECT_EQ(fake::Calls("FreqCntIntf_Init").at(0).Texts, (std::vector<std::string>{"Unit", "Bench"}));
}

TEST_F(PellowWindow, InitWarningDoesNotEndTheProgram) {
  fake::S().Responder = [](const std::string& name, void* r, const std::vector<long long>&) {
    if (name == "FreqCntIntf_Init") *static_cast<std::uint8_t*>(r) = 3;
  };
  Open();
  EXPECT_EQ(boxes, QStringList{QStringLiteral("FreqCnt warning")});
}

// The library makes an instance even when no port server could be reached
// and says so only to the default handler: the start ends as without an
// instance, the instance goes, and the fatal text carries the reason.
TEST_F(PellowWindow, NoPortServerEndsTheStartWithTheLibrarysReason) {
  fake::S().Responder = [](const std::string& name, void* r, const std::vector<long long>&) {
    if (name != "FreqCntIntf_Init") return;
    CallbackHandOver::DefaultErrorHandler(1, "CPortSrvInst::CPortSrvInst", "PortSrvInst.cpp", 70,
                                          "Error 0x2: Could not load Corvane DLL:/nowhere/libCorvane64.so");
    *static_cast<std::uint8_t*>(r) = MERVO_ERR_TIMEOUT;
  };
  window = std::make_unique<Pellow>(api, std::vector<std::string>{"Pellow"});
  EXPECT_FALSE(window->Started());
  EXPECT_EQ(boxes, QStringList{QStringLiteral("FreqCnt warning")}) << "the result box still comes first";
  EXPECT_EQ(window->StartFailureText(), QStringLiteral("Could not find or start port server!\n\nError 0x2: Could "
                                                       "not load Corvane DLL:/nowhere/libCorvane64.so"));
  const auto deleted = fake::Calls("FreqCntIntf_DeleteInstance");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].Args[0], 1);
  window.reset();
  EXPECT_EQ(fake::Calls("FreqCntIntf_DeleteInstance").size(), 1u) << "deleted once";

  // A report about the transport layer of a connection that stands does not
  // end the start.
  fake::Reset();
  boxes.clear();
  fake::S().Responder = [](const std::string& name, void*, const std::vector<long long>&) {
    if (name == "FreqCntIntf_Init")
      CallbackHandOver::DefaultErrorHandler(1, "CPortSrvInst::CPortSrvInst", "PortSrvInst.cpp", 90,
                                            "Vorn client reported an error 14\n\nThe transport layer could not be "
                                            "disabled!");
  };
  Open();
  EXPECT_TRUE(window->Started());
}

TEST_F(PellowWindow, SelfTestWithNoGroupGivesTheEmptyReport) {
  Open();
  RunSelfTest();
  EXPECT_EQ(ResultLines(), (QStringList{"Starting API test.....", "", "", "API tests done.", "", "Tests failed: 0",
                                        "Tests ok: 0"}));
}

TEST_F(PellowWindow, SelfTestRunsOffTheGuiThreadAndListsEveryTimeout) {
  Open();
  fake::S().Status = MERVO_ERR_TIMEOUT;
  for (QCheckBox* b : {ui().checkBox_Test_ApiTests_Main, ui().checkBox_Test_ApiTests_Dbg,
                       ui().checkBox_Test_ApiTests_System, ui().checkBox_Test_ApiTests_Admin})
    b->setChecked(true);
  // Run is pressed on its own tab (locking the others from the Counter tab
  // would pass through System, whose reads the gate would hold as well).
  ui().tabWidget->setCurrentIndex(8);
  fake::SetGate(false);
  QMetaObject::invokeMethod(ui().pushButton_Test_ApiTest_Run, "pressed");
  ASSERT_TRUE(PumpUntil([] {
    std::lock_guard<std::mutex> g(fake::S().Lock);
    return fake::S().Waiting == 1;
  }));
  EXPECT_FALSE(ui().pushButton_Test_ApiTest_Run->isEnabled());
  // Tabs that would ask the library wait for the run; Logs and Settings ask
  // it nothing and stay usable.
  for (int tab = 0; tab < 8; ++tab)
    EXPECT_EQ(ui().tabWidget->isTabEnabled(tab), tab == 5 || tab == 6) << "tab " << tab;
  EXPECT_FALSE(ui().pushButton_Test_DbgInfo_Update->isEnabled()) << "it asks the library";
  ui().tabWidget->setCurrentIndex(5);
  EXPECT_EQ(ui().tabWidget->currentIndex(), 5);
  ui().tabWidget->setCurrentIndex(8);
  // The GUI thread serves its events while the call is held.
  bool served = false;
  QObject servedBy;  // the timer dies with it, so no late shot finds `served` gone
  QTimer::singleShot(0, &servedBy, [&] { served = true; });
  EXPECT_TRUE(PumpUntil([&] { return served; }));
  EXPECT_TRUE(window->ApiTestRunning());
  fake::SetGate(true);
  ASSERT_TRUE(PumpUntil([&] { return !window->ApiTestRunning(); }));
  EXPECT_TRUE(ui().pushButton_Test_ApiTest_Run->isEnabled());

  const QStringList lines = ResultLines();
  int timeouts = 0;
  for (const QString& l : lines) timeouts += l.startsWith(QLatin1String(" Timeout: "));
  EXPECT_EQ(timeouts, 28);
  EXPECT_TRUE(lines.contains(QStringLiteral(" Timeout: FreqCntInit_Blocking")));
  EXPECT_TRUE(lines.contains(QStringLiteral(" Timeout: FreqCntGetSysclk_Blocking")));
  for (const char* header : {"Main tests:", "Debug tests:", "System tests:", "Administrator tests:"})
    EXPECT_TRUE(lines.contains(QString::fromLatin1(header))) << header;
  EXPECT_EQ(lines.mid(lines.size() - 2), (QStringList{"Tests failed: 28", "Tests ok: 0"}));
}

// The self-test against an instrument that does not answer: its worker
// holds the library's lock through each 3 s wait, so anything on the GUI
// thread that waited for that lock would freeze the window for seconds. The
// window keeps painting, and the supervision goes on after.
TEST_F(PellowWindow, SelfTestAgainstASilentInstrumentNeverFreezesTheWindow) {
  guitest::RepaintProbe* probe = OpenShownAndConnected();
  ASSERT_NE(probe, nullptr);
  probe->Restart();
  fake::S().SilentMs = 3000;
  ui().checkBox_Test_ApiTests_Dbg->setChecked(true);  // one call: 3 s of silence
  QMetaObject::invokeMethod(ui().pushButton_Test_ApiTest_Run, "pressed");
  ASSERT_TRUE(window->ApiTestRunning());
  ASSERT_TRUE(PumpUntil([&] { return !window->ApiTestRunning(); }));
  const qint64 longest = probe->LongestMs();
  std::printf("longest time without a repaint during the self-test: %lld ms\n", static_cast<long long>(longest));
  RecordProperty("LongestRepaintGapMs", static_cast<int>(longest));
  EXPECT_LT(longest, 1000);
  fake::S().SilentMs = 0;
  const std::size_t checks = fake::Calls("FreqCntIntf_CheckConnection").size();
  EXPECT_TRUE(PumpUntil([&] { return fake::Calls("FreqCntIntf_CheckConnection").size() > checks; }));
  EXPECT_EQ(window->State(), 3);
}

// The supervision against an instrument that does not answer (each check
// waits 2 s here, holding the library's lock): the ticks run off the GUI
// thread, so the window keeps painting while the connection falls and the
// checks go on; a button that asks the library, pressed while a tick is in
// flight, waits for the tick's end with the window painting rather than on
// the library's lock, and its calls come after the tick's.
TEST_F(PellowWindow, SupervisionAgainstASilentInstrumentNeverFreezesTheWindow) {
  guitest::RepaintProbe* probe = OpenShownAndConnected();
  ASSERT_NE(probe, nullptr);
  fake::S().SilentMs = 1;  // the library's lock, held through each call
  fake::S().Responder = [](const std::string& name, void* r, const std::vector<long long>&) {
    if (name != "FreqCntIntf_CheckConnection") return;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the instrument's silence, not a wait on the test
    *static_cast<std::uint8_t*>(r) = 0;
  };
  const std::size_t before = fake::Calls("FreqCntIntf_CheckConnection").size();
  probe->Restart();
  ASSERT_TRUE(PumpUntil([&] { return probe->Paints() > 0; }));  // the gaps are counted from a paint on
  ASSERT_TRUE(PumpUntil(
      [&] { return window->TickRunning() && fake::Calls("FreqCntIntf_CheckConnection").size() > before; }));
  QMetaObject::invokeMethod(ui().pushButton_System_Refresh, "click");  // returns when its calls are made
  const std::vector<fake::Call> calls = fake::Calls();
  const auto at = [&](const char* name) {
    return std::find_if(calls.rbegin(), calls.rend(), [&](const fake::Call& c) { return c.Name == name; }) -
           calls.rbegin();
  };
  EXPECT_GT(at("FreqCntIntf_CheckConnection"), at("FreqCntGetVersion_Blocking")) << "the refresh came after the tick";
  EXPECT_EQ(window->State(), 1);
  EXPECT_FALSE(ui().tabWidget->isEnabled());
  EXPECT_TRUE(messages.contains(QStringLiteral("Connection lost")));
  // Two more silent ticks.
  ASSERT_TRUE(PumpUntil([&] { return fake::Calls("FreqCntIntf_CheckConnection").size() >= before + 3; }));
  const qint64 longest = probe->LongestMs();
  std::printf("longest time without a repaint, silent supervision and a button pressed during a tick: %lld ms\n",
              static_cast<long long>(longest));
  RecordProperty("LongestRepaintGapMs", static_cast<int>(longest));
  EXPECT_LT(longest, 1000);
  fake::S().Responder = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return window->State() == 3 && ui().tabWidget->isEnabled(); }));
}

// The window's own calls run on a worker while the GUI thread serves its
// timers and events (here a Refresh whose first read is held at the gate):
// no supervision tick starts meanwhile, the tick that fell due comes when
// the call ends, and a call made from an event served in the wait (Get
// temperature) begins once the held read has left the library, before the
// Refresh's next read.
TEST_F(PellowWindow, AWindowCallHoldsTheTicksBackAndTakesANestedCall) {
  Open();
  ASSERT_TRUE(PumpUntil([&] { return window->State() == 3 && !window->TickRunning(); }));
  const auto isHeld = [&] {
    std::lock_guard<std::mutex> g(fake::S().Lock);
    return fake::S().Waiting == 1 && window->CallRunning();
  };
  fake::SetGate(false);
  const std::size_t callsBefore = fake::Calls().size();
  QElapsedTimer held;
  bool tickDuringTheCall = false;
  QTimer opener;  // serves inside the nested call's wait
  opener.setSingleShot(true);
  QObject::connect(&opener, &QTimer::timeout, [] { fake::SetGate(true); });
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (!held.isValid()) {
      if (isHeld()) held.start();
      return;
    }
    tickDuringTheCall = tickDuringTheCall || window->TickRunning();
    if (held.elapsed() < 1200 || opener.isActive() || look.property("nested").toBool()) return;  // over two ticks' time
    look.setProperty("nested", true);
    opener.start(0);
    ui().pushButton_System_Temp_Get->click();  // waits for the held read, then makes its own
  });
  look.start(20);
  QTimer::singleShot(std::chrono::seconds(30), &look, [] { fake::SetGate(true); });  // a failed run still ends; dies with the test
  ui().pushButton_System_Refresh->click();
  look.stop();
  EXPECT_TRUE(look.property("nested").toBool()) << "the nested click was made while the Refresh waited";
  EXPECT_FALSE(tickDuringTheCall);
  std::vector<std::string> names;
  const std::vector<fake::Call> calls = fake::Calls();
  for (std::size_t i = callsBefore; i < calls.size(); ++i) names.push_back(calls[i].Name);
  EXPECT_EQ(names, (std::vector<std::string>{"FreqCntGetVersion_Blocking", "FreqCntGetTemperature_Blocking",
                                             "FreqCntGetFirmwareInfo_Blocking", "FreqCntIntf_GetDllVersion"}));
  EXPECT_FALSE(ui().lineEdit_System_Temp->text().isEmpty());
  EXPECT_FALSE(ui().lineEdit_System_FwVersion->text().isEmpty());
  // The tick that fell due during the call is made after it.
  EXPECT_TRUE(PumpUntil([&] { return fake::Calls("FreqCntIntf_CheckConnection").size() > 0 &&
                                     fake::Calls().size() > calls.size(); }));
  EXPECT_EQ(fake::Calls().at(calls.size()).Name, "FreqCntIntf_CheckConnection");
}

// A target reset handled while a tick is in flight came after what the
// tick saw: the tick's outcome is dropped. Here the tick began in state 1
// and found the counter initialised; taking its outcome would show a
// counter as ready that has just been reset and not initialised again.
TEST_F(PellowWindow, AResetDuringATickWinsOverTheTicksOutcome) {
  Open();
  ASSERT_TRUE(PumpUntil([&] { return window->State() == 3 && !window->TickRunning(); }));
  Deliver(Mail(MERVO_RESET_IND, {}));
  ASSERT_TRUE(PumpUntil([&] { return window->State() == 1 && !window->TickRunning(); }));
  fake::S().Responder = [](const std::string& name, void* r, const std::vector<long long>&) {
    if (name == "FreqCntGetStatus_Blocking") static_cast<FreqCntGetStatusCfmType*>(r)->Status = 0x0001;  // InitDone
  };
  fake::SetGate(false);
  ASSERT_TRUE(PumpUntil([] {
    std::lock_guard<std::mutex> g(fake::S().Lock);
    return fake::S().Waiting == 1;
  }));
  ASSERT_TRUE(window->TickRunning());
  window->statusBar()->clearMessage();  // the same text again shows as a change
  Deliver(Mail(MERVO_RESET_IND, {}));
  ASSERT_TRUE(PumpUntil([&] { return messages.count(QStringLiteral("Target reset -> connection lost")) == 2; }));
  const std::size_t inits = fake::Calls("FreqCntInit_Blocking").size();
  fake::SetGate(true);
  ASSERT_TRUE(PumpUntil([&] { return !window->TickRunning(); }));
  EXPECT_EQ(window->State(), 1);
  EXPECT_FALSE(ui().tabWidget->isEnabled());
  // The next tick starts from the reset. The status is read as initialised
  // here, so it goes straight to ready.
  ASSERT_TRUE(PumpUntil([&] { return window->State() == 3 && ui().tabWidget->isEnabled(); }));
  EXPECT_EQ(fake::Calls("FreqCntInit_Blocking").size(), inits);
}

// The tabs' controls sit at fixed places without scroll bars: the window
// cannot be made smaller than what shows every tab and every control.
TEST_F(PellowWindow, TheSmallestWindowShowsEveryTabAndControl) {
  Open();
  window->show();
  ASSERT_TRUE(PumpUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
  window->resize(1, 1);
  ASSERT_TRUE(PumpUntil([&] { return window->size() == window->minimumSize(); }));
  EXPECT_GT(window->minimumWidth(), 600);
  const QRect shown = ui().centralWidget->rect();
  QTabWidget* tabs = ui().tabWidget;
  for (int i = 0; i < tabs->count(); ++i) {
    tabs->setCurrentIndex(i);
    QCoreApplication::processEvents();
    const QRect tab = tabs->tabBar()->tabRect(i).translated(tabs->tabBar()->mapTo(ui().centralWidget, QPoint()));
    EXPECT_TRUE(shown.contains(tab)) << "tab " << i;
    for (QWidget* w : tabs->widget(i)->findChildren<QWidget*>()) {
      if (!w->isVisible() || w->parentWidget()->inherits("QAbstractScrollArea")) continue;
      const QRect r(w->mapTo(ui().centralWidget, QPoint()), w->size());
      EXPECT_TRUE(shown.contains(r)) << "tab " << i << ": " << w->objectName().toStdString();
    }
  }
  tabs->setCurrentIndex(0);
  QDir().mkpath(QStringLiteral(PELLOW_SHOTS_DIR));
  EXPECT_TRUE(window->grab().save(QStringLiteral(PELLOW_SHOTS_DIR "/smallest-window.png")));
}

// One line per self-test result however long (the pane scrolls sideways
// instead of leaving a status word alone on its line), and a user-data grid
// whose cells are all of one size.
TEST_F(PellowWindow, ResultLinesDoNotWrapAndUserDataCellsAreEqual) {
  Open();
  window->show();
  ASSERT_TRUE(PumpUntil([&] { return window->windowHandle()->isExposed(); }));
  ui().tabWidget->setCurrentIndex(8);
  fake::S().Status = MERVO_ERR_TIMEOUT;
  ui().checkBox_Test_ApiTests_System->setChecked(true);
  RunSelfTest();
  QCoreApplication::processEvents();
  QTextEdit* pane = ui().textEdit_Test_Api_Results;
  ASSERT_TRUE(ResultLines().contains(QStringLiteral(" Timeout: FreqCntSetReferenceOffset_Blocking")));
  // Narrower than that line in any font (the test display's font is small
  // enough for the pane's own width; a user's may not be).
  pane->resize(160, pane->height());
  QCoreApplication::processEvents();
  pane->document()->documentLayout()->documentSize();  // lays the text out
  for (QTextBlock b = pane->document()->begin(); b.isValid(); b = b.next())
    EXPECT_EQ(b.layout()->lineCount(), 1) << b.text().toStdString();
  EXPECT_TRUE(PumpUntil([&] { return pane->horizontalScrollBar()->maximum() > 0; }, std::chrono::seconds(10)))
      << "the longest lines are wider than the pane: it scrolls";

  ui().tabWidget->setCurrentIndex(4);
  QCoreApplication::processEvents();
  const QTableWidget* t = ui().tableWidget_UserData;
  for (int i = 1; i < 10; ++i) {
    EXPECT_LE(std::abs(t->columnWidth(i) - t->columnWidth(0)), 1) << "column " << i << ": " << t->columnWidth(i);
    EXPECT_LE(std::abs(t->rowHeight(i) - t->rowHeight(0)), 1) << "row " << i << ": " << t->rowHeight(i);
  }
}

TEST_F(PellowWindow, FrequencyMailsShortMailsAndTargetReset) {
  Open();
  ASSERT_TRUE(PumpUntil([&] { return window->State() == 3; }));
  // 1000 Hz and 250,000,000 units of 1e-9 Hz.
  Deliver(Mail(FREQCNT_FREQUENCY_RESULT_IND, {0, 0xE8, 0x03, 0, 0, 0x80, 0xB2, 0xE6, 0x0E}));
  ASSERT_TRUE(PumpUntil([&] { return ui().lineEdit_Frequency->text() == QStringLiteral("1000.250000 Hz"); }));
  // Too short for its values: ignored and counted, the display keeps its text.
  Deliver(Mail(FREQCNT_FREQUENCY_RESULT_IND, {0, 0x01, 0x00}));
  Deliver(Mail(FREQCNT_GET_FREQUENCY_CFM, {MERVO_ERR_BUSY, 9, 9, 9, 9, 9, 9, 9, 9}));
  ASSERT_TRUE(PumpUntil([&] { return window->ShortMailsIgnored() == 1; }));
  Deliver(Mail(FREQCNT_SET_TRIGGER_LEVEL_CFM, {0, 1}));
  Deliver(Mail(MERVO_RESET_IND, {}));
  ASSERT_TRUE(PumpUntil([&] { return messages.contains(QStringLiteral("Target reset -> connection lost")); }));
  EXPECT_EQ(ui().lineEdit_Frequency->text(), QStringLiteral("1000.250000 Hz"));
  // The supervision connects again.
  ASSERT_TRUE(PumpUntil([&] { return window->State() == 3 && ui().tabWidget->isEnabled(); }));
}

TEST_F(PellowWindow, FailedUserDataReadIsNeverWrittenBack) {
  fake::S().Responder = [](const std::string& name, void* r, const std::vector<long long>& args) {
    if (name != "FreqCntReadUserdata_Blocking") return;
    auto* cfm = static_cast<FreqCntReadUserdataCfmType*>(r);
    if (args[1] == 30) {
      cfm->ErrorCode = MERVO_ERR_TIMEOUT;
      return;
    }
    cfm->ByteCount = 10;
    for (int c = 0; c < 10; ++c) cfm->Data[c] = static_cast<std::uint8_t>(args[1] + c);
  };
  Open();
  QMetaObject::invokeMethod(ui().radioButton_UserData_Mode_Dec, "pressed");
  ui().radioButton_UserData_Mode_Dec->setChecked(true);
  EXPECT_EQ(ui().tableWidget_UserData->item(4, 2)->text(), QStringLiteral("42"));
  for (int c = 0; c < 10; ++c) EXPECT_EQ(ui().tableWidget_UserData->item(3, c), nullptr) << c;
  // The headers keep naming the addresses.
  EXPECT_EQ(ui().tableWidget_UserData->verticalHeaderItem(3)->text(), QStringLiteral("30"));
  EXPECT_EQ(ui().tableWidget_UserData->horizontalHeaderItem(9)->text(), QStringLiteral("09"));
  ui().tableWidget_UserData->item(0, 0)->setText(QStringLiteral("300"));
  ui().tableWidget_UserData->item(0, 1)->setText(QStringLiteral("zz"));
  QMetaObject::invokeMethod(ui().pushButton_UserData_Write, "pressed");
  const auto writes = fake::Calls("FreqCntWriteUserdata_Blocking");
  EXPECT_EQ(writes.size(), 89u);
  for (const auto& w : writes) EXPECT_FALSE(w.Args[1] >= 30 && w.Args[1] < 40) << w.Args[1];
  EXPECT_EQ(writes.at(0).Args[1], 0);
  EXPECT_EQ(writes.at(0).Args[2], 1);
  // The record by value is not recorded; the first byte is what the cell held.
  EXPECT_EQ(writes.at(1).Args[1], 2) << "the cell that does not convert is skipped";
}

TEST_F(PellowWindow, LogQueueIsBoundedWhileLoggingIsOff) {
  Open();
  const std::size_t extra = 7;
  for (std::size_t i = 0; i < CallbackHandOver::kLogQueueLimit + extra; ++i)
    CallbackHandOver::LogHandler(1, 0, ("line " + std::to_string(i)).c_str(), 0);
  std::size_t mails = 0, logs = 0, errors = 0;
  CallbackHandOver::Instance().PendingCounts(mails, logs, errors);
  EXPECT_EQ(logs, CallbackHandOver::kLogQueueLimit);
  ui().checkBox_Logs_Enable->setChecked(true);
  CallbackHandOver::LogHandler(1, 0, "last", 0);
  ASSERT_TRUE(PumpUntil([&] { return ui().textEditLog->toPlainText().endsWith(QLatin1String("last")); }));
  const QString text = ui().textEditLog->toPlainText();
  EXPECT_TRUE(text.startsWith(QStringLiteral("(8 older log lines were dropped while logging was off)\nline 8\n")))
      << text.left(120).toStdString();
}

TEST_F(PellowWindow, ErrorReportsReachThePaneOneEach) {
  Open();
  for (int i = 0; i < 3; ++i) CallbackHandOver::ErrorHandler(1, 3, "inst", "fn", "file.cpp", 10 + i, "timed out");
  ASSERT_TRUE(PumpUntil([&] { return ui().textEditErrors->toPlainText().count(QStringLiteral("File: file.cpp")) == 3; }));
  EXPECT_TRUE(ui().textEditErrors->toPlainText().contains(QStringLiteral("Line: 12\nError no: 0x3\nDescription: timed out")));
  EXPECT_TRUE(messages.contains(QStringLiteral("Error!!! See logwindow...")));
}

TEST_F(PellowWindow, CallbacksDuringAndAfterTheWindowsEndTouchNothing) {
  Open();
  std::atomic<bool> stop{false};
  std::thread library([&] {
    const auto m = Mail(FREQCNT_FREQUENCY_RESULT_IND, {0, 1, 0, 0, 0, 0, 0, 0, 0});
    while (!stop) {
      Deliver(m);
      CallbackHandOver::LogHandler(1, 0, "log", 0);
      CallbackHandOver::ErrorHandler(1, 1, "i", "f", "x.cpp", 1, "e");
    }
  });
  PumpUntil([&] { return !ui().lineEdit_Frequency->text().isEmpty(); });
  window.reset();  // while the library thread keeps calling
  QCoreApplication::processEvents();
  stop = true;
  library.join();
  std::size_t mails = 1, logs = 1, errors = 1;
  CallbackHandOver::Instance().PendingCounts(mails, logs, errors);
  EXPECT_EQ(mails + logs + errors, 0u);
  EXPECT_EQ(fake::Calls("FreqCntIntf_DeleteInstance").size(), 1u);
}

// Tab through the Counter tab with keys pressed through the X server: each
// group of choices is entered at its checked button (AC, High, Rising),
// never at DC or Falling, and entering presses and checks nothing: no
// request leaves for the instrument.
TEST_F(PellowWindow, TabEntersEachGroupOfChoicesAtItsCheckedButton) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "no Xvfb";
  Open();
  window->show();
  window->activateWindow();
  ASSERT_TRUE(PumpUntil([&] { return window->isActiveWindow() && window->State() == 3; }));
  const std::size_t callsBefore = fake::Calls().size();
  QWidget* tabBar = ui().tabWidget->findChild<QTabBar*>();
  ASSERT_NE(tabBar, nullptr);
  tabBar->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == tabBar; }));
  std::vector<QWidget*> visited;
  for (int i = 0; i < 30 && (visited.empty() || visited.back() != tabBar); ++i) {
    QWidget* before = QApplication::focusWidget();
    ASSERT_TRUE(xtest::PressKey("Tab"));
    ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() != before; })) << "Tab " << i;
    visited.push_back(QApplication::focusWidget());
  }
  const auto seen = [&](QWidget* w) { return std::find(visited.begin(), visited.end(), w) != visited.end(); };
  for (QWidget* entered : {static_cast<QWidget*>(ui().radioButton_AcCoupling), static_cast<QWidget*>(ui().radioButton_HighImp),
                           static_cast<QWidget*>(ui().radioButton_RisingEdge)})
    EXPECT_TRUE(seen(entered)) << entered->objectName().toStdString();
  for (QWidget* skipped : {static_cast<QWidget*>(ui().radioButton_DcCoupling), static_cast<QWidget*>(ui().radioButton_LowImp),
                           static_cast<QWidget*>(ui().radioButton_FallingEdge)})
    EXPECT_FALSE(seen(skipped)) << skipped->objectName().toStdString();
  EXPECT_TRUE(ui().radioButton_AcCoupling->isChecked());
  EXPECT_TRUE(ui().radioButton_RisingEdge->isChecked());
  EXPECT_TRUE(ui().radioButton_HighImp->isChecked());
  std::vector<std::string> sent;
  const auto calls = fake::Calls();
  for (std::size_t i = callsBefore; i < calls.size(); ++i)
    if (calls[i].Name.find("Coupling") != std::string::npos || calls[i].Name.find("Impedance") != std::string::npos)
      sent.push_back(calls[i].Name);
  EXPECT_TRUE(sent.empty()) << sent.front();
}

// From inside the user-data table and the text panes, keys pressed through
// the X server leave as from any control: Tab and Shift+Tab go to the next
// and previous control (from the table's last cell to the Mode choices, not
// round to its first), and the keys that switch tabs from a button switch
// them here too. In the table the arrow keys still move between cells, and
// Enter or Escape ends an edit.
TEST_F(PellowWindow, KeyboardLeavesTheUserDataTableAsAnyOtherControl) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "no Xvfb";
  Open();
  window->show();
  window->activateWindow();
  ASSERT_TRUE(PumpUntil([&] { return window->isActiveWindow() && window->State() == 3; }));
  KeyReleases keys;
  QTabWidget* tabs = ui().tabWidget;
  QTableWidget* table = ui().tableWidget_UserData;
  const auto focusOn = [&](int tab, QWidget* w, int row = 0, int column = 0) {
    tabs->setCurrentIndex(tab);
    if (w == table) table->setCurrentCell(row, column);
    w->setFocus(Qt::OtherFocusReason);
    return PumpUntil([&] { return QApplication::focusWidget() == w; });
  };
  // What each tab-switching key does from a button.
  struct Switch {
    const char* keysym;
    bool shift;
    int step;
  } switches[] = {{"Tab", false, 0}, {"Tab", true, 0}, {"Next", false, 0}, {"Prior", false, 0}};
  for (Switch& k : switches) {
    ASSERT_TRUE(focusOn(4, ui().pushButton_UserData_Read));
    ASSERT_TRUE(keys.Press(k.keysym, true, k.shift));
    k.step = (tabs->currentIndex() - 4 + 9) % 9;
  }
  ASSERT_EQ(switches[0].step, 1) << "Ctrl+Tab switches to the next tab";
  ASSERT_EQ(switches[1].step, 8) << "Ctrl+Shift+Tab to the previous";

  struct Start {
    const char* legend;
    QWidget* control;
    int tab, row, column;
    QWidget *next, *previous;  // null: any other control
  } starts[] = {
      {"the table's last cell", table, 4, 9, 9, ui().radioButton_UserData_Mode_Hex, tabs->tabBar()},
      {"the table's first cell", table, 4, 0, 0, ui().radioButton_UserData_Mode_Hex, tabs->tabBar()},
      {"the log pane", ui().textEditLog, 5, 0, 0, nullptr, nullptr},
      {"the error pane", ui().textEditErrors, 5, 0, 0, nullptr, nullptr},
      {"the self-test results", ui().textEdit_Test_Api_Results, 8, 0, 0, nullptr, nullptr},
  };
  for (const Start& s : starts) {
    SCOPED_TRACE(s.legend);
    for (const bool shift : {false, true}) {
      ASSERT_TRUE(focusOn(s.tab, s.control, s.row, s.column));
      ASSERT_TRUE(keys.Press("Tab", false, shift));
      QWidget* expected = shift ? s.previous : s.next;
      const QWidget* focus = QApplication::focusWidget();
      const std::string focusName = focus ? focus->objectName().toStdString() : "nothing";
      if (expected) {
        EXPECT_EQ(focusName, expected->objectName().toStdString()) << (shift ? "Shift+Tab" : "Tab");
      }
      EXPECT_NE(focus, s.control) << (shift ? "Shift+Tab" : "Tab") << " stayed in " << focusName;
      EXPECT_EQ(tabs->currentIndex(), s.tab);
      if (s.control == table && !shift && s.row == 9) {
        QDir().mkpath(QStringLiteral(PELLOW_SHOTS_DIR));
        EXPECT_TRUE(window->grab().save(QStringLiteral(PELLOW_SHOTS_DIR "/userdata-tab-out-of-table.png")));
      }
    }
    for (const Switch& k : switches) {
      ASSERT_TRUE(focusOn(s.tab, s.control, s.row, s.column));
      ASSERT_TRUE(keys.Press(k.keysym, true, k.shift));
      EXPECT_EQ(tabs->currentIndex(), (s.tab + k.step) % 9) << "Ctrl+" << (k.shift ? "Shift+" : "") << k.keysym;
    }
  }

  // The arrow keys move between the cells and stay in the table.
  ASSERT_TRUE(focusOn(4, table, 2, 3));
  struct Arrow {
    const char* keysym;
    int row, column;
  } arrows[] = {{"Right", 2, 4}, {"Down", 3, 4}, {"Left", 3, 3}, {"Up", 2, 3}};
  for (const Arrow& a : arrows) {
    ASSERT_TRUE(keys.Press(a.keysym));
    EXPECT_EQ(QApplication::focusWidget(), table) << a.keysym;
    EXPECT_EQ(table->currentRow(), a.row) << a.keysym;
    EXPECT_EQ(table->currentColumn(), a.column) << a.keysym;
  }
  // An edit opened with F2 ends with Enter, keeping the text, or with
  // Escape, dropping it; the keyboard is back in the table either way.
  const auto editor = [&] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()); };
  for (const char* keysym : {"F2", "4", "2"}) ASSERT_TRUE(keys.Press(keysym));
  ASSERT_NE(editor(), nullptr);
  EXPECT_TRUE(table->isAncestorOf(editor()));
  QDir().mkpath(QStringLiteral(PELLOW_SHOTS_DIR));
  EXPECT_TRUE(window->grab().save(QStringLiteral(PELLOW_SHOTS_DIR "/userdata-editing.png")));
  ASSERT_TRUE(keys.Press("Return"));
  EXPECT_EQ(QApplication::focusWidget(), table);
  ASSERT_NE(table->item(2, 3), nullptr);
  EXPECT_EQ(table->item(2, 3)->text(), QStringLiteral("42"));
  for (const char* keysym : {"F2", "7"}) ASSERT_TRUE(keys.Press(keysym));
  ASSERT_NE(editor(), nullptr);
  ASSERT_TRUE(keys.Press("Escape"));
  EXPECT_EQ(QApplication::focusWidget(), table);
  EXPECT_EQ(table->item(2, 3)->text(), QStringLiteral("42"));
  EXPECT_EQ(tabs->currentIndex(), 4);
}

// A stored port server name that no server can bear is not used: the start
// takes the default, stores it and says so in the error pane; a name from
// the command line is used and stored whatever it is.
TEST_F(PellowWindow, AStoredNameNoServerCanBearGivesWayToTheDefault) {
  struct Row {
    const char* legend;
    QString stored;
    std::vector<std::string> args;
    QString used, storedAfter;
    bool noted;
  } rows[] = {
      {"a slash", QStringLiteral("a/b"), {"Pellow"}, QStringLiteral("Quayhold"), QStringLiteral("Quayhold"), true},
      {"empty", QString(), {"Pellow"}, QStringLiteral("Quayhold"), QStringLiteral("Quayhold"), true},
      {"81 bytes", QString(81, QLatin1Char('n')), {"Pellow"}, QStringLiteral("Quayhold"), QStringLiteral("Quayhold"),
       true},
      {"a good one", QStringLiteral("Bench"), {"Pellow"}, QStringLiteral("Bench"), QStringLiteral("Bench"), false},
      {"a slash from the command line", QStringLiteral("Bench"), {"Pellow", "-psn=a/b"}, QStringLiteral("a/b"),
       QStringLiteral("a/b"), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    fake::Reset();
    QSettings(QStringLiteral("Qvx"), QStringLiteral("Pellow")).setValue(QStringLiteral("CurInstPortSrvName"), r.stored);
    Open(r.args);
    EXPECT_EQ(fake::Calls("FreqCntIntf_Init").at(0).Texts.at(1), r.used.toStdString());
    EXPECT_EQ(QSettings(QStringLiteral("Qvx"), QStringLiteral("Pellow")).value(QStringLiteral("CurInstPortSrvName")),
              r.storedAfter);
    const QString pane = ui().textEditErrors->toPlainText();
    EXPECT_EQ(pane.contains(QStringLiteral("cannot name a server")), r.noted) << pane.toStdString();
    if (r.noted) EXPECT_EQ(pane.count(QLatin1Char('\n')), 0) << "one line: " << pane.toStdString();
    window.reset();
  }
}

// A report of the default handler while the instance opens (the transport
// layer the library had to disable) comes before the form exists: it waits
// and reaches the error pane in the words the library's box has for it.
TEST_F(PellowWindow, AReportBeforeTheFormExistsReachesTheErrorPane) {
  fake::S().Responder = [](const std::string& name, void*, const std::vector<long long>&) {
    if (name == "FreqCntIntf_Init")
      CallbackHandOver::DefaultErrorHandler(2, "CPortSrvInst::CPortSrvInst", "PortSrvInst.cpp", 154,
                                            "Vorn client reported an error 14\n\n\tError msg: "
                                            "VORN_ERROR_FAILED_TO_SET_TL\n\nThe transport layer has been disabled!");
  };
  Open({"Pellow", "-com=300"});
  ASSERT_TRUE(PumpUntil([&] { return !ui().textEditErrors->toPlainText().isEmpty(); }));
  EXPECT_EQ(ui().textEditErrors->toPlainText().toStdString(),
            "An error occurred but no instance could be found to relate it to!\n\nFunction: "
            "CPortSrvInst::CPortSrvInst\nFile: PortSrvInst.cpp\nLine: 154\nErrorNo: 0x2\nError:\n\n\t"
            "Vorn client reported an error 14\n\n\tError msg: VORN_ERROR_FAILED_TO_SET_TL\n\nThe "
            "transport layer has been disabled!\n\n");
  // Its notice comes after the start's own "No connection", not under it.
  EXPECT_TRUE(PumpUntil([&] { return window->statusBar()->currentMessage() == QStringLiteral("Error!!! See logwindow..."); }));
}
