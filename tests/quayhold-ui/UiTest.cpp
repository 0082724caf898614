// The window layer in-process on the offscreen platform: the configuration
// dialog, the views' limits and the about box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QSettings>
#include <QRadioButton>
#include <QScrollBar>
#include <QTabWidget>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "AboutBox.h"
#include "ConfigDialog.h"
#include "Deadline.h"
#include "MainWindow.h"
#include "OffscreenQtMain.h"
#include "TestNamespace.h"
#include "WorkDir.h"

namespace {

namespace fs = std::filesystem;

class UiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigDialog::ErrorDialog() = [this](const QString& text) { errors_.push_back(text.toStdString()); };
  }
  void TearDown() override { window_.reset(); }
  MainWindow& Start(std::vector<std::string> args) {
    args.push_back("-nUi" + std::to_string(getpid()));
    window_ = std::make_unique<MainWindow>(ParseCommandLine(args));
    window_->StartUp();
    QCoreApplication::processEvents();
    return *window_;
  }
  // Runs the event loop until the view's last line is `text` (the Log
  // view takes its lines when its batch ends).
  static bool ShowsLast(QListWidget* box, const std::string& text) {
    const auto deadline = qhtest::after(qhtest::kWaitLimit);
    while (!(box->count() > 0 && box->item(box->count() - 1)->text() == QString::fromStdString(text))) {
      if (qhtest::Clock::now() >= deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  qhtest::TestNamespace ns_{"ui"};
  qhtest::WorkDir dir_{"ui"};
  std::vector<std::string> errors_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(UiFixture, OkWithoutIniWritesEveryKey) {
  MainWindow& w = Start({});
  ConfigDialog& d = w.Config();
  d.ShowConfiguration();
  d.RB_qvxPC->setChecked(true);
  ASSERT_TRUE(d.ApplyOk());
  const std::string name = "Ui" + std::to_string(getpid());
  EXPECT_EQ(Read("Quayhold.ini"),
            "[Server]\r\nname=" + name +
                "\r\nLogDataToBinFile=0\r\nLogDataToScreen=0\r\nLogDataToTxtFile=0\r\n\r\n"
                "[TransportLayer]\r\nType=4\r\nClientPid=255\r\n\r\n"
                "[Uart]\r\nPort=1\r\nBaudRate=115200\r\nCtsControl=1\r\nRtsControl=0\r\n"
                "PacketBasedFlowControl=0\r\nRetransmitTimeout=1000\r\nRetransmitCount=4\r\nUartSingleWire=0\r\n"
                "WindowBasedFlowControl=0\r\n\r\n"
                "[SOCKET]\r\nIP=127.0.0.1\r\nPort=20000\r\nPROTOCOL=0\r\nMode=0\r\nAUTOCONNECT=1\r\n\r\n"
                "[GSM TRACE]\r\nId=24\r\n\r\n[SOCKET LUMO OPTIONS]\r\nCS=0\r\n");
  EXPECT_EQ(w.PanelText(0), "Loopback");
}

TEST_F(UiFixture, BadNumberChangesNothing) {
  MainWindow& w = Start({"-i"});
  w.Core().Settings().TlId = VORN_TL_LOOPBACK;
  ASSERT_EQ(w.Core().StartTransportLayer(), 0);
  ConfigDialog& d = w.Config();
  struct Row {
    const char* legend;
    QLineEdit* edit;
    const char* text;
    const char* label;
  } rows[] = {
      {"port not a number", d.PortEdit, "x", "COM#: "},
      {"port 0", d.PortEdit, "0", "COM#: "},
      {"speed", d.BpsEdit, "fast", "Speed (bps): "},
      {"timeout", d.TimeoutEdit, "1s", "Timeout [ms]: "},
      {"socket port 0", d.socket_port, "0", "Port: "},
      {"socket port beyond 16 bits", d.socket_port, "65536", "Port: "},
      {"trace id beyond 8 bits", d.gsm_trace_id, "256", "Trace ID: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    d.ShowConfiguration();
    d.PacketBasedTxFlowCheckBox->setChecked(true);
    r.edit->setText(r.text);
    errors_.clear();
    EXPECT_FALSE(d.ApplyOk());
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].rfind(r.label, 0), 0u) << errors_[0];
    EXPECT_TRUE(w.Core().TlRunning()) << "nothing was stopped";
  }
  EXPECT_FALSE(fs::exists("Quayhold.ini"));
}

TEST_F(UiFixture, ClientConfigLocksTheDialog) {
  MainWindow& w = Start({"-i", "-mclientconfig"});
  ConfigDialog& d = w.Config();
  EXPECT_FALSE(d.OkButton->isEnabled());
  EXPECT_FALSE(d.DefaultButton->isEnabled());
  EXPECT_FALSE(d.Cfg_General->isEnabled());
  EXPECT_FALSE(d.Cfg_Uart->isEnabled());
  EXPECT_TRUE(d.cfg_gsm_trace->isEnabled());
}

// Only a client uses the address: a server listens on every interface.
TEST_F(UiFixture, SocketAddressOnlyForAClient) {
  ConfigDialog& d = Start({"-i"}).Config();
  d.ShowConfiguration();
  for (int mode : {1, 0, 1}) {
    d.SocketMode->setCurrentIndex(mode);
    EXPECT_EQ(d.socket_ip->isEnabled(), mode == 0) << "mode " << mode;
  }
}

TEST_F(UiFixture, ViewsKeepTheirLimits) {
  MainWindow& w = Start({"-i", "-lnone"});
  for (int i = 0; i < 1200; ++i) w.AddMessageLine("m" + std::to_string(i));
  EXPECT_LE(w.MessagesBox()->count(), 1001);
  EXPECT_EQ(w.MessagesBox()->item(w.MessagesBox()->count() - 1)->text(), "m1199");
  // The Log view drops its oldest 100 lines whenever it holds more than 500
  // before a line is added: it ends as if each line of a batch came alone,
  // also when a batch keeps some of the lines before it.
  QListWidget* log = w.LogBox();
  int sent = 0, rows = 0;
  for (const int batch : {700, 150, 1, 2000, 60}) {
    SCOPED_TRACE("a batch of " + std::to_string(batch));
    for (int i = 0; i < batch; ++i, ++sent) {
      w.AddDataLine("d" + std::to_string(sent));
      rows = rows > 500 ? rows - 100 + 1 : rows + 1;
    }
    ASSERT_TRUE(ShowsLast(log, "d" + std::to_string(sent - 1)));
    ASSERT_EQ(log->count(), rows);
    for (int row = 0; row < rows; ++row)
      ASSERT_EQ(log->item(row)->text().toStdString(), "d" + std::to_string(sent - rows + row)) << "row " << row;
  }
  EXPECT_FALSE(fs::exists("Ui" + std::to_string(getpid()) + "_msg.txt")) << "-lnone writes no message log";
}

// Without a system tray (none on this platform) the window is the only way
// in: it starts shown, minimised, and its close box minimises it again.
TEST_F(UiFixture, WithoutATrayTheWindowStaysReachable) {
  {
    MainWindow& w = Start({"-i"});
    ASSERT_FALSE(w.HasTrayIcon());
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.isMinimized());
    w.showNormal();
    w.close();
    QCoreApplication::processEvents();
    EXPECT_TRUE(w.isVisible()) << "closing does not hide a window no tray can bring back";
    EXPECT_TRUE(w.isMinimized());
    window_.reset();
  }
  MainWindow& stealth = Start({"-i", "-mstealth"});
  EXPECT_FALSE(stealth.isVisible()) << "stealth mode shows nothing";
}

// A reader who scrolled up in Messages stays where he is while lines come
// (also when the oldest lines go); at the end, both views follow new lines.
TEST_F(UiFixture, ViewsFollowNewLinesOnlyFromTheEnd) {
  MainWindow& w = Start({"-i", "-lnone"});
  w.showNormal();
  w.resize(580, 564);
  QListWidget* m = w.MessagesBox();
  QListWidget* log = w.LogBox();
  const auto settle = [] { QCoreApplication::processEvents(); };
  const auto atEnd = [](QListWidget* b) { return b->verticalScrollBar()->value() == b->verticalScrollBar()->maximum(); };
  const auto top = [](QListWidget* b) { return b->itemAt(4, 4) ? b->itemAt(4, 4)->text() : QString(); };
  QTabWidget* pages = w.findChild<QTabWidget*>();
  ASSERT_NE(pages, nullptr);
  pages->setCurrentIndex(1);

  for (int i = 0; i < 200; ++i) w.AddMessageLine("m" + std::to_string(i));
  settle();
  ASSERT_GT(m->verticalScrollBar()->maximum(), 0);
  EXPECT_TRUE(atEnd(m)) << "at the end the view follows";
  m->verticalScrollBar()->setValue(150);
  settle();
  const QString reading = top(m);
  // 1,100 lines in all: the oldest 100 go, the reader's line stays.
  for (int i = 200; i < 1100; ++i) w.AddMessageLine("m" + std::to_string(i));
  settle();
  EXPECT_EQ(top(m), reading) << "the reader was not moved";
  m->scrollToBottom();
  settle();
  w.AddMessageLine("last");
  settle();
  EXPECT_TRUE(atEnd(m));
  // A smaller window leaves more lines below the view: it still follows.
  w.resize(580, 300);
  settle();
  w.AddMessageLine("after the resize");
  settle();
  EXPECT_TRUE(atEnd(m)) << "a resize does not stop the view following";

  pages->setCurrentIndex(2);
  for (int i = 0; i < 200; ++i) w.AddDataLine("d" + std::to_string(i));
  ASSERT_TRUE(ShowsLast(log, "d199"));
  settle();
  ASSERT_GT(log->verticalScrollBar()->maximum(), 0);
  EXPECT_TRUE(atEnd(log)) << "below the limit the Log view follows new data";
  // A reader at the top clears the view: the next lines are followed.
  log->verticalScrollBar()->setValue(0);
  settle();
  log->clear();
  settle();
  for (int i = 0; i < 200; ++i) w.AddDataLine("e" + std::to_string(i));
  ASSERT_TRUE(ShowsLast(log, "e199"));
  settle();
  EXPECT_TRUE(atEnd(log)) << "a cleared view follows again";
}

// A right-click on a line, as on the way to the window's menu, leaves both
// views following: new lines that push the clicked one out of sight, the
// oldest going meanwhile, leave the newest in sight, also once the press is
// long over.
TEST_F(UiFixture, RightClickLeavesTheViewsFollowing) {
  MainWindow& w = Start({"-i", "-lnone", "-ldatatoscreen"});
  w.showNormal();
  w.resize(580, 564);
  QTabWidget* pages = w.findChild<QTabWidget*>();
  ASSERT_NE(pages, nullptr);
  struct Row {
    const char* legend;
    int page;
    QListWidget* box;
    std::function<void(const std::string&)> add;
    int full;  // lines that fill the view to its limit
  } rows[] = {
      {"Log", 2, w.LogBox(), [&w](const std::string& l) { w.AddDataLine(l); }, 600},
      {"Messages", 1, w.MessagesBox(), [&w](const std::string& l) { w.AddMessageLine(l); }, 1100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    pages->setCurrentIndex(r.page);
    QListWidget* box = r.box;
    QScrollBar* bar = box->verticalScrollBar();
    int n = 0;
    const auto add = [&](int count) {
      for (const int end = n + count; n < end; ++n) r.add("line " + std::to_string(n));
      return ShowsLast(box, "line " + std::to_string(n - 1));
    };
    ASSERT_TRUE(add(r.full));
    QCoreApplication::processEvents();
    ASSERT_EQ(bar->value(), bar->maximum());
    QListWidgetItem* clicked = box->item(box->count() - 3);
    const QPoint at = box->visualItemRect(clicked).center();
    const QPoint global = box->viewport()->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::RightButton, Qt::RightButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::RightButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(box->viewport(), &press);
    QApplication::sendEvent(box->viewport(), &release);
    ASSERT_TRUE(add(100));
    ASSERT_FALSE(box->viewport()->rect().intersects(box->visualItemRect(clicked))) << "the line went up out of sight";
    // Until well after the view, having waited for a second click, acts on
    // the press.
    const auto until = qhtest::after(std::chrono::milliseconds((QApplication::doubleClickInterval() + 100) * 3 / 2));
    while (qhtest::Clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->maximum()) << "the view follows";
    EXPECT_TRUE(box->viewport()->rect().contains(box->visualItemRect(box->item(box->count() - 1))))
        << "the newest line is in sight";
  }
}

TEST_F(UiFixture, StatusViewAndServerButton) {
  MainWindow& w = Start({"-i"});
  w.Core().StatusTick();
  ASSERT_GE(w.StatusBox()->count(), 1);
  EXPECT_EQ(w.StatusBox()->item(0)->text(), "There are no clients currently connected");
  EXPECT_EQ(w.PanelText(2), "Server started");
  ConfigDialog& d = w.Config();
  d.ShowConfiguration();
  EXPECT_FALSE(d.MemNameEdit->isEnabled());
  d.ToggleServer();
  EXPECT_EQ(w.PanelText(2), "Server stopped");
  EXPECT_TRUE(d.MemNameEdit->isEnabled());
  d.MemNameEdit->setText("UiOther" + QString::number(getpid()));
  d.ToggleServer();
  EXPECT_EQ(w.PanelText(2), "Server started");
  EXPECT_EQ(d.StartStopServerButton->text(), "Stop Server");
}

TEST_F(UiFixture, StoredWindowPositionOutsideTheScreenIsIgnored) {
  {
    QSettings store("Qvx", "Qvx Quell Port Server/Ui" + QString::number(getpid()));
    store.setValue("MainWindowLeft", 100000);
    store.setValue("MainWindowTop", 20);
    store.setValue("MainWindowWidth", 400);
  }
  MainWindow& w = Start({"-i"});
  EXPECT_NE(w.geometry().left(), 100000) << "left beyond the screen is ignored";
  EXPECT_EQ(w.geometry().top(), 20);
  EXPECT_EQ(w.geometry().width(), 400);
  w.Shutdown();
  QSettings store("Qvx", "Qvx Quell Port Server/Ui" + QString::number(getpid()));
  EXPECT_EQ(store.value("MainWindowWidth").toInt(), 400) << "written back at the end";
}

TEST(AboutBoxTest, VersionText) {
  const int parts[4] = {2, 7, 0, 3};
  EXPECT_EQ(AboutBox::VersionText(parts), "2.7 (Build 3)");
  EXPECT_EQ(AboutBox::VersionText(nullptr), "?.?");
}

}  // namespace

int main(int argc, char** argv) { return qhtest::RunOffscreenQtTests(argc, argv); }
