// Quayhold: the port server program.
// Threads: main thread runs the Qt event loop; see MainWindow.
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <cstdlib>
#include <string>
#include <vector>

#include "ConfigDialog.h"
#include "ErrorBox.h"
#include "MainWindow.h"
#include "Signals.h"

int main(int argc, char** argv) {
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
      QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption), QString::fromStdString(text));
      box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
      box.exec();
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
  QObject::connect(&onSignal, &QSocketNotifier::activated, &app, [] { QApplication::quit(); });
  window.StartUp();
  const int r = app.exec();
  window.Shutdown();
  return r;
}
