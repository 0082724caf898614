// Pellow: the frequency counter's control window.
// Usage: Pellow [-psn=<port server>] [-in=<instance name>] [-com=<COM port>]
// (a "/" may stand for the "-"). Threads: GUI thread; see Pellow.h.
#include <QApplication>
#include <QFileInfo>
#include <QSplashScreen>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Pellow.h"
#include "PellowTexts.h"
#include "TachyraBinding.h"

namespace {

// Qt aborts a program it finds no display for; Pellow says so plainly and
// ends with status 1 instead.
void NoDisplayExit(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtFatalMsg) {
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    return;
  }
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  std::fprintf(stderr,
               "Pellow: no display to open its window on (DISPLAY=%s, WAYLAND_DISPLAY=%s). Start it in a desktop "
               "session, or with QT_QPA_PLATFORM=offscreen to run it without a screen.\n",
               display ? display : "(not set)", wayland ? wayland : "(not set)");
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments as given, before Qt takes out the ones it knows.
  const std::vector<std::string> args(argv, argv + argc);
  const QtMessageHandler qtMessages = qInstallMessageHandler(NoDisplayExit);
  QApplication app(argc, argv);
  qInstallMessageHandler(qtMessages);

  QSplashScreen splash(QPixmap(QStringLiteral(":/Images/Splash.png")), Qt::WindowStaysOnTopHint);
  splash.show();
  QCoreApplication::processEvents();
  splash.showMessage(pellow::SplashVersionText(), Qt::AlignLeft, Qt::black);

  // The library starts the port server named by VORN when none runs; by
  // default the one installed beside this program.
  const QString dir = QCoreApplication::applicationDirPath();
  if (!std::getenv("VORN") && QFileInfo::exists(dir + QStringLiteral("/Quayhold")))
    setenv("VORN", (dir + QStringLiteral("/Quayhold")).toLocal8Bit().constData(), 1);

  CounterApi api;
  std::string error;
  const std::string library = FindTachyra(dir.toStdString());
  if (!BindTachyra(library, api, error)) {
    splash.close();
    pellow::ShowBox(nullptr, pellow::BoxKind::Critical, QStringLiteral("Fatal error"),
                    QStringLiteral("Could not load the counter library %1:\n%2")
                        .arg(QString::fromStdString(library), QString::fromStdString(error)));
    return 1;
  }

  Pellow window(api, args);
  if (!window.Started()) {
    splash.close();
    pellow::ShowBox(nullptr, pellow::BoxKind::Critical, QStringLiteral("Fatal error"), window.StartFailureText());
    return 1;
  }
  window.show();
  splash.finish(&window);
  return app.exec();
}
