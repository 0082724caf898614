// Quayhold: the port server program.
// Threads: main thread runs the Qt event loop; see MainWindow.
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QThread>
#include <cstdlib>
#include <string>
#include <vector>

#include "ConfigDialog.h"
#include "ErrorBox.h"
#include "MainWindow.h"
#include "Signals.h"
#include "Sys.h"

namespace {

// The class library's own diagnostics (such as a missing runtime
// directory) concern the developer, not the user of the server: they stay
// out of the Messages view and its log, and are developer traces instead
// (standard error with QUAYHOLD_TRACE=1). What the user must know, the
// server reports itself.
void onQtMessage(QtMsgType, const QMessageLogContext&, const QString& text) {
  errorbox::DebugTrace("%s", text.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
  // A server of several programs and a link: ahead of its clients for the
  // CPU where the system lets it (it does not for an unprivileged user).
  plat::sys::raisePriority();
  qInstallMessageHandler(onQtMessage);
  // Without a display the server still serves: it runs headless.
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QApplication::setApplicationName(PortServerCore::kAppTitle);
  QApplication::setOrganizationName("Qvx");
  QApplication::setQuitOnLastWindowClosed(false);

  const bool headless = QGuiApplication::platformName() == "offscreen" || QGuiApplication::platformName() == "minimal";
  if (!headless) {
    errorbox::SetMessageBoxHook([](const std::string& caption, const std::string& text) {
      const auto show = [&] {
        QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption), QString::fromStdString(text));
        box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
        box.exec();
      };
      // Widgets live on the GUI thread; a transport thread waits there for
      // the box to be closed, as the error box blocks its caller.
      if (QThread::currentThread() == qApp->thread()) show();
      else QMetaObject::invokeMethod(qApp, show, Qt::BlockingQueuedConnection);
    });
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  MainWindow window(ParseCommandLine(args));
  if (headless) {
    // No one could answer a dialog: the number-entry error becomes a message line.
    ConfigDialog::ErrorDialog() = [&window](const QString& text) { window.Core().LogMessage(text.toStdString()); };
  }
  // A termination signal ends the program as Exit does, so the channel's
  // objects are released and clients see their channels broken.
  const int signalFd = plat::terminationSignalFd();
  QSocketNotifier onSignal(signalFd, QSocketNotifier::Read);
  QObject::connect(&onSignal, &QSocketNotifier::activated, &app, [&window] { window.Quit(); });
  window.SetHeadless(headless);
  window.StartUp();
  if (headless && !window.Core().ServerRunning()) {
    // Nobody can correct the name in the dialog: the start failure (already
    // on standard error) ends the program, after the queued message lines
    // have reached the message log.
    QCoreApplication::sendPostedEvents();
    window.Shutdown();
    return 1;
  }
  const int r = app.exec();
  window.Shutdown();
  return r;
}
