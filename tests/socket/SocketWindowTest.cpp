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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "ChildProcess.h"
#include "ConfigDialog.h"
#include "ErrorBox.h"
#include "MainWindow.h"
#include "OffscreenQtMain.h"
#include "TcpTarget.h"
#include "TestNamespace.h"
#include "WorkDir.h"

namespace {

using namespace std::chrono_literals;

class SocketWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigDialog::ErrorDialog() = [this](const QString& text) { dialogs_.push_back(text.toStdString()); };
    errorbox::SetMessageBoxHook([this](const std::string& caption, const std::string&) { dialogs_.push_back(caption); });
    window_ = std::make_unique<MainWindow>(
        ParseCommandLine({"-i", "-lnone", "-ldatatoscreen", "-nSockUi" + std::to_string(getpid())}));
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
  // Lines of the Log view that hold `part`.
  int DataLines(const std::string& part) {
    int n = 0;
    for (int i = 0; i < window_->LogBox()->count(); ++i)
      n += window_->LogBox()->item(i)->text().toStdString().find(part) != std::string::npos;
    return n;
  }
  // Server mode on a port nobody else holds.
  unsigned ListenSomewhere() {
    for (unsigned attempt = 0; attempt < 40; ++attempt) {
      const unsigned port = 20000 + (unsigned(getpid()) * 53 + attempt * 991) % 40000;
      Select(1, std::to_string(port));
      const std::string ok = "Socket: listening on port " + std::to_string(port);
      const std::string busy = "Socket: cannot listen on port " + std::to_string(port);
      if (!Spin([&] { return HasMessage(ok) || HasMessage(busy); })) return 0;
      if (HasMessage(ok)) return port;
    }
    return 0;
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

  // Another transport closes the connection; one without a link of its own
  // leaves the link panel empty.
  window_->Config().ShowConfiguration();
  window_->Config().RB_qvxPC->setChecked(true);
  ASSERT_TRUE(window_->Config().ApplyOk());
  EXPECT_TRUE(PeerSays(peer, "CLOSED")) << "the connection was closed";
  EXPECT_EQ(window_->PanelText(1), "");

  // Server mode on the port the peer holds: the listen fails, and says so.
  Select(1, port);
  EXPECT_TRUE(Panel("Error on socket interface"));
  EXPECT_TRUE(Spin([&] { return HasMessage("Socket: cannot listen on port " + port); }));
  EXPECT_TRUE(dialogs_.empty()) << "a socket error never opens a dialog";
}

// A port or trace id in Quayhold.ini that is no number is refused by the
// socket, with a line naming it, never read up to its first other character
// (Port=12ab was port 12); and OK in the dialog for another change keeps the
// user's text rather than writing a 0 over it.
TEST_F(SocketWindowTest, GarbledNumbersInTheIniAreRefusedAndKept) {
  window_.reset();
  {
    std::ofstream ini("Quayhold.ini");
    ini << "[TransportLayer]\nType=6\n[SOCKET]\nPort=12ab\nMode=1\nPROTOCOL=0\n[GSM TRACE]\nId=2x\n";
  }
  const auto iniText = [] {
    std::ifstream in("Quayhold.ini");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  window_ = std::make_unique<MainWindow>(ParseCommandLine({"-lnone", "-nSockIni" + std::to_string(getpid())}));
  window_->StartUp();
  ASSERT_TRUE(Spin([&] { return HasMessage("Wrong format in socket port"); }));
  EXPECT_FALSE(HasMessage("port 12")) << "the socket stays inactive";

  ConfigDialog& d = window_->Config();
  d.ShowConfiguration();
  EXPECT_EQ(d.socket_port->text().toStdString(), "12ab") << "the field shows what the file holds";
  d.LogToScreen->setChecked(true);
  ASSERT_TRUE(d.ApplyOk()) << "an untouched field does not hold OK up";
  EXPECT_NE(iniText().find("Port=12ab"), std::string::npos) << iniText();
  EXPECT_NE(iniText().find("Id=2x"), std::string::npos) << iniText();

  // With the multiplexer, the trace id is refused with a line of its own.
  d.ShowConfiguration();
  d.socket_port->setText("20000");
  d.SocketGsmButton->setChecked(true);
  ASSERT_TRUE(d.ApplyOk());
  EXPECT_TRUE(Spin([&] { return HasMessage("Wrong format in socket trace id"); }));
  EXPECT_FALSE(HasMessage("listening on port 20000")) << "the socket stays inactive";
  EXPECT_NE(iniText().find("Port=20000"), std::string::npos) << iniText();
  EXPECT_NE(iniText().find("Id=2x"), std::string::npos) << iniText();
  EXPECT_TRUE(dialogs_.empty());
}

// A plain connection to Quayhold's listener on 127.0.0.1, made and used by
// the test itself: it sends at once, whatever the window's event loop does.
class RawPeer {
 public:
  explicit RawPeer(unsigned port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawPeer() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  unsigned LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  bool Send(const Bytes& b) { return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }

 private:
  int fd_ = -1;
};

// A new peer takes over while frames of the old one wait unread in its
// connection: they are delivered before it closes, and the take-over names
// both peers.
TEST_F(SocketWindowTest, TakeOverDeliversTheOldPeersCompleteFrames) {
  const unsigned port = ListenSomewhere();
  ASSERT_NE(port, 0u);
  RawPeer first(port);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(Panel("Socket Connected"));
  ASSERT_TRUE(Spin([&] { return HasMessage("Socket: peer 127.0.0.1:" + std::to_string(first.LocalPort())); }));

  // Three frames and half of a fourth, then the second peer, all before
  // the window's loop runs again: the frames are still unread when the
  // second connection comes.
  Bytes frames;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    const Bytes f = tcppeer::EncodeFrame(0x10, {0x81, 0x00, i, 0x70});
    frames.insert(frames.end(), f.begin(), f.end());
  }
  const Bytes fourth = tcppeer::EncodeFrame(0x10, {0x81, 0x00, 0x04, 0x70});
  frames.insert(frames.end(), fourth.begin(), fourth.begin() + 5);
  ASSERT_TRUE(first.Send(frames));
  RawPeer second(port);
  ASSERT_TRUE(second.ok());

  const std::string takeOver = "Socket: peer 127.0.0.1:" + std::to_string(second.LocalPort()) +
                               " takes over from peer 127.0.0.1:" + std::to_string(first.LocalPort());
  ASSERT_TRUE(Spin([&] { return HasMessage(takeOver); }));
  for (int i = 1; i <= 3; ++i) {
    const std::string rx = "RX: 10.00.05.10.81.00.0" + std::to_string(i) + ".70.";
    EXPECT_TRUE(Spin([&] { return DataLines(rx) == 1; })) << "frame " << i << " of the replaced peer was lost";
  }
  EXPECT_EQ(DataLines("RX: "), 3) << "the half frame is not a frame";
  // The new peer's frames arrive as usual.
  ASSERT_TRUE(second.Send(tcppeer::EncodeFrame(0x10, {0x81, 0x00, 0x05, 0x70})));
  EXPECT_TRUE(Spin([&] { return DataLines("RX: 10.00.05.10.81.00.05.70.") == 1; }));
}

}  // namespace

int main(int argc, char** argv) { return qhtest::RunOffscreenQtTests(argc, argv); }
