// Quayhold: the port server program.
// Threads: main thread runs the Qt event loop; see MainWindow.
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ConfigDialog.h"
#include "ErrorBox.h"
#include "MainWindow.h"
#include "Signals.h"
#include "Sys.h"
#include "VornStartReport.h"

namespace {

// The class library's own diagnostics (such as a missing runtime
// directory) concern the developer, not the user of the server: they stay
// out of the Messages view and its log, and are developer traces instead
// (standard error with QUAYHOLD_TRACE=1). What the user must know, the
// server reports itself.
void onQtMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
  // A fatal one ends the program next: it is never left unsaid.
  if (type == QtFatalMsg) std::fprintf(stderr, "Quayhold: %s\n", text.toLocal8Bit().constData());
  else errorbox::DebugTrace("%s", text.toLocal8Bit().constData());
}

// The display variables that are set, as "DISPLAY=:0 WAYLAND_DISPLAY=w-1".
std::string displayVariables() {
  std::string names;
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(v);
    if (!value || !*value) continue;
    if (!names.empty()) names += ' ';
    names += std::string(v) + "=" + value;
  }
  return names;
}

// Chooses the platform before the application exists: Qt ends the program
// when none of the platforms it tries can start, so a display named but not
// there (a stale DISPLAY after ssh, a display that went) gets Qt's offscreen
// platform as the last choice, and the server runs headless as without a
// display. Whether it came to that, only the platform chosen can tell.
// Answers the display variables that were tried ("" when none was).
std::string choosePlatform() {
  const std::string display = displayVariables();
  if (std::getenv("QT_QPA_PLATFORM")) return "";  // the user's choice stands
  if (display.empty()) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return "";
  }
  // Qt tries the platforms of the list in turn; one whose display does not
  // open declines, and an absent plugin (wayland) is passed over.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  setenv("QT_QPA_PLATFORM", wayland && *wayland ? "wayland;xcb;offscreen" : "xcb;offscreen", 1);
  return display;
}

}  // namespace

int main(int argc, char** argv) {
  // A server of several programs and a link: ahead of its clients for the
  // CPU where the system lets it (it does not for an unprivileged user).
  plat::sys::raisePriority();
  // A file size limit stops the log that reaches it, not the server.
  plat::ignoreFileSizeSignal();
  // Started by a client program: its standard error is the starter's, for
  // the start only.
  const bool startReport = VornTakeStartReportMark();
  qInstallMessageHandler(onQtMessage);
  // Without a display the server still serves: it runs headless.
  const std::string displayTried = choosePlatform();
  QApplication app(argc, argv);
  QApplication::setApplicationName(PortServerCore::kAppTitle);
  QApplication::setOrganizationName("Qvx");
  QApplication::setQuitOnLastWindowClosed(false);

  const bool headless = QGuiApplication::platformName() == "offscreen" || QGuiApplication::platformName() == "minimal";
  const bool displayLost = headless && !displayTried.empty();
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
  window.Core().SetStandardErrorForStartOnly(startReport);
  if (displayLost)
    window.Core().LogMessageAndStandardError("The display could not be opened (" + displayTried +
                                             "); the server runs without a window");
  window.StartUp();
  if (startReport) VornLetGoOfStarter(window.Core().ServerRunning());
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
