// The port server's windows on a private X server: what a user meets with
// the keyboard, and the titles the X server holds. With QH_SCREENSHOTS set
// to a folder, the tests leave pictures of the windows there for a reader.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AboutBox.h"
#include "ChildProcess.h"
#include "ConfigDialog.h"
#include "MainWindow.h"
#include "RepaintProbe.h"
#include "TestNamespace.h"
#include "WorkDir.h"
#include "XWindows.h"
#include "XvfbQtMain.h"

namespace {

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qhtest::XRunning()) GTEST_SKIP() << "Xvfb is needed (Debian xvfb)";
    ConfigDialog::ErrorDialog() = [](const QString& text) { ADD_FAILURE() << text.toStdString(); };
  }
  void TearDown() override { window_.reset(); }
  MainWindow& Start(std::vector<std::string> args) {
    args.insert(args.end(), {"-i", "-lnone"});
    window_ = std::make_unique<MainWindow>(ParseCommandLine(args));
    window_->StartUp();
    QCoreApplication::processEvents();
    return *window_;
  }
  // Runs the event loop until `done` holds or the deadline passes.
  template <class Pred>
  static bool Settle(Pred done) {
    const auto deadline = qhtest::after(qhtest::kWaitLimit);
    while (!done()) {
      if (qhtest::Clock::now() >= deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }
  // The title the X server holds for a window, as a window manager reads it.
  static std::string XTitle(const QWidget& w) {
    qhtest::ChildProcess xprop({"/usr/bin/xprop", "-id", std::to_string(w.winId()), "_NET_WM_NAME"});
    std::string out = xprop.readAll();
    xprop.waitExit();
    const auto open = out.find('"');
    const auto close = out.rfind('"');
    return open == std::string::npos || close <= open ? out : out.substr(open + 1, close - open - 1);
  }
  static void Picture(QWidget& w, const char* name) {
    if (const char* dir = std::getenv("QH_SCREENSHOTS"))
      w.grab().save(QString(dir) + "/" + name + ".png");
  }
  static void PressEnter(QWidget* target) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    QCoreApplication::processEvents();
  }

  qhtest::TestNamespace ns_{"win"};
  qhtest::WorkDir dir_{"win"};
  std::unique_ptr<MainWindow> window_;
  const std::string name_ = "Win" + std::to_string(getpid());
};

// Enter means OK wherever the focus is in the dialog, the server button
// included, except on a focused Cancel or Default, which take it as
// themselves; with OK disabled it presses nothing in a field. The server
// keeps running.
TEST_F(WindowTest, EnterInTheDialogPressesOk) {
  enum Pressed { Ok, Cancel, Default, Nothing };
  struct Row {
    const char* legend;
    bool clientConfig;
    QWidget* (*target)(ConfigDialog&);
    Pressed pressed;
  } rows[] = {
      {"on a transport button", false, [](ConfigDialog& d) -> QWidget* { return d.RB_qvxPC; }, Ok},
      {"on the server button", false, [](ConfigDialog& d) -> QWidget* { return d.StartStopServerButton; }, Ok},
      {"in a field", false, [](ConfigDialog& d) -> QWidget* { return d.socket_port; }, Ok},
      {"on a check box", false, [](ConfigDialog& d) -> QWidget* { return d.LogBinData; }, Ok},
      {"on Cancel", false, [](ConfigDialog& d) -> QWidget* { return d.CancelButton; }, Cancel},
      {"on Default", false, [](ConfigDialog& d) -> QWidget* { return d.DefaultButton; }, Default},
      {"with OK disabled", true, [](ConfigDialog& d) -> QWidget* { return d.socket_port; }, Nothing},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    MainWindow& w = Start(r.clientConfig ? std::vector<std::string>{"-n" + name_, "-mclientconfig"}
                                         : std::vector<std::string>{"-n" + name_});
    ConfigDialog& d = w.Config();
    d.ShowConfiguration();
    ASSERT_TRUE(Settle([&] { return d.isVisible(); }));
    if (!r.clientConfig) d.RB_qvxPC->setChecked(true);
    QWidget* target = r.target(d);
    target->setFocus();
    PressEnter(target);
    EXPECT_TRUE(w.Core().ServerRunning()) << "Enter never stops the server";
    EXPECT_EQ(d.StartStopServerButton->text(), "Stop Server");
    // OK and Cancel close the dialog, Default shows it again.
    EXPECT_EQ(d.isVisible(), r.pressed == Default || r.pressed == Nothing);
    // Only OK applies the dialog; Default restores the settings' UART.
    const VornTlIdType want = r.pressed == Ok ? VORN_TL_LOOPBACK : VORN_TL_UART;
    EXPECT_EQ(w.Core().Settings().TlId, want);
    if (r.pressed == Default) EXPECT_TRUE(d.RB_Uart->isChecked()) << "the dialog shows the defaults";
    window_.reset();
  }
}

// Default then OK: the settings take the default name, but the channel runs
// on under its own, and the titles name it.
TEST_F(WindowTest, DefaultThenOkTitleNamesTheRunningServer) {
  MainWindow& w = Start({"-n" + name_});
  ConfigDialog& d = w.Config();
  d.ShowConfiguration();
  d.ApplyDefault();
  EXPECT_EQ(d.MemNameEdit->text().toStdString(), "Quayhold");
  ASSERT_TRUE(d.ApplyOk());
  ASSERT_TRUE(w.Core().ServerRunning());
  const std::string title = "Qvx Quell Port Server <" + name_ + ">";
  EXPECT_EQ(w.windowTitle().toStdString(), title);
  std::string seen;
  EXPECT_TRUE(Settle([&] { return (seen = XTitle(w)) == title; })) << seen;
}

// After the server was renamed, each window's title names the server once,
// the current one; the other windows carry no name.
TEST_F(WindowTest, TitlesNameTheCurrentServerOnce) {
  MainWindow& w = Start({"-n" + name_});
  ConfigDialog& d = w.Config();
  d.ShowConfiguration();
  d.ToggleServer();
  const std::string renamed = name_ + "b";
  d.MemNameEdit->setText(QString::fromStdString(renamed));
  d.ToggleServer();
  ASSERT_TRUE(w.Core().ServerRunning());
  ASSERT_TRUE(d.ApplyOk());
  d.ShowConfiguration();
  const std::string title = "Qvx Quell Port Server <" + renamed + ">";
  std::string seen;
  EXPECT_TRUE(Settle([&] { return (seen = XTitle(w)) == title; })) << seen;
  EXPECT_TRUE(Settle([&] { return (seen = XTitle(d)) == "Qvx Quell Port Server Configuration"; })) << seen;
  w.showNormal();
  Settle([&] { return w.isVisible() && !w.isMinimized(); });
  Picture(w, "title-after-rename");
}

// A line wider than the view scrolls sideways and is shown whole, in both
// views, whatever the width of the lines before it.
TEST_F(WindowTest, LongLinesScrollSideways) {
  MainWindow& w = Start({"-n" + name_});
  w.showNormal();
  w.resize(580, 564);
  QTabWidget* pages = w.findChild<QTabWidget*>();
  ASSERT_NE(pages, nullptr);
  const std::string wide = "12:00:00.000 RX 0x10 len 400: " + std::string(300, 'A') + " <end>";
  for (int i = 0; i < 30; ++i) {
    w.AddDataLine(i % 10 ? "12:00:00.000 TX 0x21 len 2: 01 02" : wide);
    w.AddMessageLine(i % 10 ? "short" : wide);
  }
  struct Row {
    const char* legend;
    int page;
    QListWidget* box;
  } rows[] = {{"Log", 2, w.LogBox()}, {"Messages", 1, w.MessagesBox()}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    pages->setCurrentIndex(r.page);
    // Shown, and painted again after the batch of lines.
    ASSERT_TRUE(Settle([&] { return r.box->isVisible() && r.box->updatesEnabled() && r.box->count() >= 30; }));
    const auto wideItems = r.box->findItems(QString::fromStdString(wide), Qt::MatchExactly);
    ASSERT_EQ(wideItems.size(), 3);
    QListWidgetItem* item = wideItems[1];
    EXPECT_GE(r.box->visualItemRect(item).width(), r.box->fontMetrics().horizontalAdvance(item->text()))
        << "the line is as wide as its text";
    EXPECT_GT(r.box->horizontalScrollBar()->maximum(), 0) << "a scroll bar reaches the line's end";
    Picture(w, r.page == 2 ? "log-long-lines" : "messages-long-lines");
    r.box->horizontalScrollBar()->setValue(r.box->horizontalScrollBar()->maximum());
    QCoreApplication::processEvents();
    Picture(w, r.page == 2 ? "log-long-lines-scrolled" : "messages-long-lines-scrolled");
  }
}

// In a narrow window the status bar's panels stay apart, each shows some of
// its text, and a panel that cuts its text has it whole as its tool tip.
TEST_F(WindowTest, NarrowStatusBar) {
  MainWindow& w = Start({"-n" + name_});
  w.showNormal();
  // The longest texts each panel shows.
  const QString texts[3] = {"UART ERROR (busy) COM 255", "USB Device not present", "Server start failed"};
  for (int i = 0; i < 3; ++i) w.SetPanel(i, texts[i].toStdString());
  ASSERT_TRUE(Settle([&] { return w.isVisible() && !w.isMinimized(); }));
  for (const int width : {640, 420, 380, 300, 200}) {
    SCOPED_TRACE("window width " + std::to_string(width));
    w.resize(width, 400);
    ASSERT_TRUE(Settle([&] { return w.width() == std::max(width, w.minimumSizeHint().width()); }));
    QCoreApplication::processEvents();
    Picture(w, ("status-" + std::to_string(width)).c_str());
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const StatusPanel* p = w.Panel(i);
      EXPECT_LE(p->fontMetrics().horizontalAdvance(p->ShownText()), p->contentsRect().width())
          << "the text is cut to the panel";
      EXPECT_GE(p->ShownText().size(), 4) << "some of the text shows: " << p->ShownText().toStdString();
      EXPECT_EQ(p->toolTip(), p->ShownText() == texts[i] ? QString() : texts[i]) << "the whole text as tool tip";
      if (i < 2) EXPECT_LT(p->geometry().right(), w.Panel(i + 1)->geometry().left()) << "panels never overlap";
    }
    EXPECT_LE(w.Panel(2)->geometry().right(), w.width());
  }
}

// Tab enters the transport buttons at the checked one, and Tab from there
// leaves the group.
TEST_F(WindowTest, TabEntersTheTransportButtonsAtTheCheckedOne) {
  MainWindow& w = Start({"-n" + name_});
  ConfigDialog& d = w.Config();
  d.RB_qvxPC->setChecked(true);
  d.show();
  d.activateWindow();
  ASSERT_TRUE(Settle([&] { return d.isActiveWindow(); }));
  QWidget* tabBar = d.Tabs->findChild<QTabBar*>();
  ASSERT_NE(tabBar, nullptr);
  tabBar->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(Settle([&] { return QApplication::focusWidget() == tabBar; }));
  const auto pressTab = [] {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(QApplication::focusWidget(), &press);
    QCoreApplication::processEvents();
  };
  pressTab();
  EXPECT_EQ(QApplication::focusWidget(), d.RB_qvxPC) << "the checked button, not the first";
  Picture(d, "dialog-tabbed-in");
  pressTab();
  EXPECT_EQ(QApplication::focusWidget(), d.MemNameEdit) << "the next Tab leaves the group";
  // Checking another button moves the group's tab stop with it.
  d.RB_HID->setChecked(true);
  tabBar->setFocus(Qt::TabFocusReason);
  pressTab();
  EXPECT_EQ(QApplication::focusWidget(), d.RB_HID);
}

// The dialog from the keyboard alone, with keys pressed through the X
// server as a user presses them, on an X server without a window manager
// (none is installed here): only what the program asks for itself moves
// the keyboard.
class DialogKeys : public WindowTest {
 protected:
  static void Key(const char* keysym, bool control = false) {
    ASSERT_TRUE(xtest::PressKey(keysym, control)) << keysym;
  }
  // Ctrl+S in the main window, which has the keyboard as after a click.
  static void OpenWithCtrlS(MainWindow& w) {
    w.showNormal();
    w.raise();
    w.activateWindow();
    ASSERT_TRUE(Settle([&] { return w.isActiveWindow(); }));
    ASSERT_NO_FATAL_FAILURE(Key("s", true));
    ASSERT_TRUE(Settle([&] { return w.Config().isVisible(); })) << "Ctrl+S opens the dialog";
  }
  // The dialog as the X server shows it (focus frame and default button
  // included), into QH_SCREENSHOTS.
  static void ScreenPicture(QWidget& w, const char* name) {
    const char* dir = std::getenv("QH_SCREENSHOTS");
    if (!dir) return;
    QCoreApplication::processEvents();
    const QRect g = w.frameGeometry();
    QGuiApplication::primaryScreen()->grabWindow(0, g.x(), g.y(), g.width(), g.height())
        .save(QString(dir) + "/" + name + ".png");
  }
};

// After Ctrl+S the keyboard is in the dialog: Tab moves inside it, Escape
// closes it.
TEST_F(DialogKeys, KeyboardIsInTheDialogWhenItOpens) {
  MainWindow& w = Start({"-n" + name_});
  ConfigDialog& d = w.Config();
  for (int opening = 1; opening <= 2; ++opening) {
    SCOPED_TRACE("opening " + std::to_string(opening));
    ASSERT_NO_FATAL_FAILURE(OpenWithCtrlS(w));
    EXPECT_TRUE(Settle([&] { return d.isActiveWindow(); })) << "the dialog has the keyboard";
    QWidget* before = QApplication::focusWidget();
    ASSERT_NO_FATAL_FAILURE(Key("Tab"));
    EXPECT_TRUE(Settle([&] {
      QWidget* now = QApplication::focusWidget();
      return now && now != before && now->window() == &d;
    })) << "Tab moves the focus inside the dialog";
    ASSERT_NO_FATAL_FAILURE(Key("Escape"));
    EXPECT_TRUE(Settle([&] { return !d.isVisible(); })) << "Escape closes the dialog";
    d.hide();
  }
}

// A button that took Enter once does not keep it: at the next opening OK is
// the default again, so Enter on Stop Server, a transport button or a check
// box applies the dialog (the server runs on); with OK and Default disabled
// Enter on a field does nothing.
TEST_F(DialogKeys, EnterAtALaterOpeningMeansOk) {
  enum First { CancelByEnter, DefaultByEnterThenEscape };
  struct Row {
    const char* legend;
    First first;
    bool clientConfig;
    QWidget* (*target)(ConfigDialog&);
  } rows[] = {
      {"Cancel, then Enter on Stop Server", CancelByEnter, false,
       [](ConfigDialog& d) -> QWidget* { return d.StartStopServerButton; }},
      {"Cancel, then Enter on a transport button", CancelByEnter, false,
       [](ConfigDialog& d) -> QWidget* { return d.RB_qvxPC; }},
      {"Cancel, then Enter on a check box", CancelByEnter, false,
       [](ConfigDialog& d) -> QWidget* { return d.LogBinData; }},
      {"Default and Escape, then Enter on a transport button", DefaultByEnterThenEscape, false,
       [](ConfigDialog& d) -> QWidget* { return d.RB_qvxPC; }},
      {"clients' configuration: Cancel, then Enter in a field", CancelByEnter, true,
       [](ConfigDialog& d) -> QWidget* { return d.socket_port; }},
  };
  bool pictured = false;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    std::vector<std::string> args{"-n" + name_};
    if (r.clientConfig) args.push_back("-mclientconfig");
    MainWindow& w = Start(args);
    ConfigDialog& d = w.Config();

    ASSERT_NO_FATAL_FAILURE(OpenWithCtrlS(w));
    ASSERT_TRUE(Settle([&] { return d.isActiveWindow(); }));
    QPushButton* first = r.first == CancelByEnter ? d.CancelButton : d.DefaultButton;
    first->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(Settle([&] { return first->hasFocus() && first->isDefault(); }));
    ASSERT_NO_FATAL_FAILURE(Key("Return"));
    if (r.first == DefaultByEnterThenEscape) {
      ASSERT_TRUE(Settle([&] { return d.isVisible() && d.RB_Uart->isChecked(); })) << "Default ran";
      ASSERT_NO_FATAL_FAILURE(Key("Escape"));
    }
    ASSERT_TRUE(Settle([&] { return !d.isVisible(); }));
    ASSERT_EQ(w.Core().Settings().TlId, VORN_TL_UART);

    ASSERT_NO_FATAL_FAILURE(OpenWithCtrlS(w));
    ASSERT_TRUE(Settle([&] { return d.isActiveWindow(); }));
    EXPECT_TRUE(d.OkButton->isDefault()) << "OK is the default at every opening";
    EXPECT_FALSE(d.CancelButton->isDefault());
    EXPECT_FALSE(d.DefaultButton->isDefault());
    EXPECT_FALSE(d.StartStopServerButton->isDefault());
    if (!pictured && !r.clientConfig) {
      ScreenPicture(d, "dialog-second-opening-no-wm");
      pictured = true;
    }
    d.RB_qvxPC->setChecked(true);
    QWidget* target = r.target(d);
    if (target == d.socket_port) d.Tabs->setCurrentWidget(d.cfg_gsm_trace);
    target->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(Settle([&] { return target->hasFocus(); }));
    ASSERT_NO_FATAL_FAILURE(Key("Return"));
    if (r.clientConfig) {
      // Nothing to wait for: a round of events after the key, then the
      // dialog is as it was.
      ASSERT_TRUE(Settle([&] { return QApplication::focusWidget() == target; }));
      QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
      EXPECT_TRUE(d.isVisible()) << "Enter does nothing with OK disabled";
      EXPECT_EQ(w.Core().Settings().TlId, VORN_TL_UART);
    } else {
      EXPECT_TRUE(Settle([&] { return !d.isVisible(); })) << "Enter pressed OK";
      EXPECT_EQ(w.Core().Settings().TlId, VORN_TL_LOOPBACK) << "OK applied the dialog";
    }
    EXPECT_TRUE(w.Core().ServerRunning());
    window_.reset();
  }
}

// The about box's texts and button keep a margin from its borders, and
// each shows whole.
TEST_F(WindowTest, AboutBoxKeepsItsContentOffTheBorders) {
  MainWindow& w = Start({"-n" + name_});
  AboutBox& about = w.About();
  about.show();
  ASSERT_TRUE(Settle([&] { return about.isVisible() && about.windowHandle() && about.windowHandle()->isExposed(); }));
  Picture(about, "about");
  std::vector<QWidget*> parts;
  for (QLabel* l : about.findChildren<QLabel*>())
    if (l->pixmap().isNull()) parts.push_back(l);
  for (QPushButton* b : about.findChildren<QPushButton*>()) parts.push_back(b);
  ASSERT_GE(parts.size(), 5u);
  for (QWidget* p : parts) {
    const QRect g = p->geometry();
    SCOPED_TRACE(p->metaObject()->className());
    EXPECT_GE(g.left(), 8);
    EXPECT_LE(g.right(), about.width() - 1 - 8);
    EXPECT_LE(g.bottom(), about.height() - 1 - 8);
    EXPECT_GE(g.height(), p->sizeHint().height()) << "not cut";
  }
  about.hide();
}

// A burst of traffic with "Show Data in Log Window" on, as fast as a
// transport thread hands the packets over: the 5,000 packets of
// 1,000 bytes, and many small ones. The window keeps painting (its longest
// time without a repaint is printed), the Log view ends with the newest
// lines in order, and the text data log has every line.
TEST_F(WindowTest, LogViewUnderABurstKeepsTheWindowPainting) {
  struct Row {
    int packets, bytes;
  } rows[] = {{5000, 1000}, {40000, 100}};
  // Each packet starts with its number, high byte first.
  const auto lineEnd = [](int i) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X.%02X.", (i >> 8) & 0xFF, i & 0xFF);
    return std::string(" RX: ") + b;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.packets) + " packets of " + std::to_string(r.bytes) + " bytes");
    MainWindow& w = Start({"-n" + name_, "-ldatatoscreen", "-ldata"});
    w.showNormal();
    w.resize(580, 564);
    w.findChild<QTabWidget*>()->setCurrentIndex(2);
    ASSERT_TRUE(Settle([&] { return w.windowHandle() && w.windowHandle()->isExposed(); }));
    auto* probe = new guitest::RepaintProbe(&w);  // the window owns it
    ASSERT_TRUE(Settle([&] { return probe->Paints() > 2; }));
    probe->Restart();
    std::thread transport([&w, r] {
      std::vector<std::uint8_t> packet(std::size_t(r.bytes), 0xA5);
      for (int i = 0; i < r.packets; ++i) {
        packet[0] = std::uint8_t(i >> 8);
        packet[1] = std::uint8_t(i);
        w.Core().LogData(1, packet.data(), std::uint32_t(r.bytes));
      }
    });
    struct Join {
      std::thread& t;
      ~Join() {
        if (t.joinable()) t.join();
      }
    } join{transport};
    QListWidget* box = w.LogBox();
    const QString last = QString::fromStdString(lineEnd(r.packets - 1));
    bool pictured = false;
    const bool done = Settle([&] {
      if (!pictured && box->count() > 100 && r.bytes == 1000) {
        Picture(w, "log-during-burst");
        pictured = true;
      }
      return box->count() > 0 && box->item(box->count() - 1)->text().endsWith(last + QString("A5.").repeated(r.bytes - 2));
    });
    transport.join();
    const qint64 longest = probe->LongestMs();
    std::printf("Log view burst of %d packets of %d bytes: longest time without a repaint %lld ms, %d repaints\n",
                r.packets, r.bytes, static_cast<long long>(longest), probe->Paints());
    RecordProperty("LongestRepaintGapMs" + std::to_string(r.bytes), static_cast<int>(longest));
    ASSERT_TRUE(done) << "the newest line reached the view";
    // Bounded far above what a loaded machine needs and far below the
    // second that such a burst used to freeze the window for.
    EXPECT_LT(longest, 600);
    EXPECT_LE(box->count(), 501) << "the view keeps at most 500 lines and the new one";
    for (int row = 0; row < box->count(); ++row) {
      const int packet = r.packets - box->count() + row;
      ASSERT_TRUE(box->item(row)->text().contains(QString::fromStdString(lineEnd(packet)))) << "row " << row;
    }
    // The text data log keeps every line, in order.
    const std::size_t lineSize = 13 + 4 + 3 * std::size_t(r.bytes) + 1;
    ASSERT_TRUE(Settle([&] { return std::filesystem::file_size(name_ + "_log.txt") == lineSize * r.packets; }))
        << std::filesystem::file_size(name_ + "_log.txt");
    std::ifstream in(name_ + "_log.txt");
    int n = 0;
    for (std::string line; std::getline(in, line); ++n)
      ASSERT_NE(line.find(lineEnd(n)), std::string::npos) << "line " << n;
    EXPECT_EQ(n, r.packets);
    window_.reset();
  }
}

}  // namespace

int main(int argc, char** argv) { return qhtest::RunXvfbQtTests(argc, argv, "quayhold-ui"); }
