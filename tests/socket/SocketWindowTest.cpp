// The socket transport inside the window layer, in-process on the offscreen
// platform: the configuration dialog selects it, and the status bar's link
// panel follows the connection; a failing socket shows its text and a
// message line, never a dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>

#include "ChildProcess.h"
#include "ConfigDialog.h"
#include "ErrorBox.h"
#include "MainWindow.h"
#include "TestNamespace.h"
#include "WorkDir.h"

namespace {

using namespace std::chrono_literals;

class SocketWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigDialog::ErrorDialog() = [this](const QString& text) { dialogs_.push_back(text.toStdString()); };
    errorbox::SetMessageBoxHook([this](const std::string& caption, const std::string&) { dialogs_.push_back(caption); });
    window_ = std::make_unique<MainWindow>(ParseCommandLine({"-i", "-lnone", "-nSockUi" + std::to_string(getpid())}));
    window_->StartUp();
  }
  void TearDown() override {
    window_.reset();
    errorbox::SetMessageBoxHook(nullptr);
  }
  // Runs the event loop until `done` holds or the deadline passes.
  template <class Pred>
  bool Spin(Pred done, std::chrono::milliseconds limit = qhtest::kWaitLimit) {
    const auto deadline = qhtest::after(limit);
    while (!done()) {
      if (qhtest::Clock::now() >= deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
  }
  // The peer's next line, read while this process's event loop runs.
  bool PeerSays(qhtest::ChildProcess& peer, const std::string& line) {
    return Spin([&] { return peer.readLine(qhtest::after(10ms)) == line; });
  }
  bool Panel(const char* text) {
    return Spin([&] { return window_->PanelText(1) == text; });
  }
  bool HasMessage(const std::string& part) {
    for (int i = 0; i < window_->MessagesBox()->count(); ++i)
      if (window_->MessagesBox()->item(i)->text().toStdString().find(part) != std::string::npos) return true;
    return false;
  }
  void Select(int mode, const std::string& port) {
    ConfigDialog& d = window_->Config();
    d.ShowConfiguration();
    d.Socket->setChecked(true);
    d.SocketMode->setCurrentIndex(mode);
    d.socket_ip->setText("127.0.0.1");
    d.socket_port->setText(QString::fromStdString(port));
    d.SocketRawButton->setChecked(true);
    ASSERT_TRUE(d.ApplyOk());
  }

  qhtest::TestNamespace ns_{"sockui"};
  qhtest::WorkDir dir_{"sockui"};
  std::vector<std::string> dialogs_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(SocketWindowTest, LinkPanelFollowsTheConnection) {
  qhtest::ChildProcess peer({TCP_TARGET_BIN, "--listen"});
  const std::string ready = peer.readLine();
  ASSERT_EQ(ready.rfind("READY ", 0), 0u);
  const std::string port = ready.substr(6);

  Select(0, port);
  EXPECT_EQ(window_->PanelText(0), "Socket transport layer");
  ASSERT_TRUE(Panel("Socket Connected")) << window_->PanelText(1).toStdString();
  ASSERT_TRUE(PeerSays(peer, "CONNECTED"));

  // The peer goes: the panel says so, and auto re-connect brings the link back.
  ASSERT_TRUE(peer.writeLine("close"));
  ASSERT_TRUE(Spin([&] { return window_->PanelText(1) != "Socket Connected"; }));
  ASSERT_TRUE(PeerSays(peer, "CONNECTED"));
  EXPECT_TRUE(Panel("Socket Connected"));

  // Another transport closes the connection, and the panel says so.
  window_->Config().ShowConfiguration();
  window_->Config().RB_qvxPC->setChecked(true);
  ASSERT_TRUE(window_->Config().ApplyOk());
  EXPECT_EQ(window_->PanelText(1), "Socket Disconnected");

  // Server mode on the port the peer holds: the listen fails, and says so.
  Select(1, port);
  EXPECT_TRUE(Panel("Error on socket interface"));
  EXPECT_TRUE(Spin([&] { return HasMessage("Socket: cannot listen on port " + port); }));
  EXPECT_TRUE(dialogs_.empty()) << "a socket error never opens a dialog";
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
