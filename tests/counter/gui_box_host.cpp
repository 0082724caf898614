// gui_box_host: a Qt GUI host of the counter library's core, to see its
// error boxes as a user would. It reports an error that has no handler
// (the fatal box), first shows the plain box from a worker thread, and
// closes every box it sees, after saving a picture of the fatal one.
// Usage: gui_box_host <picture.png>
// Prints "box <title>|<text>" for each box and "worker returned"; ends with
// the fatal report's exit code 1.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <thread>

#include "DllCore.h"
#include "MessageBox.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);  // no main window here: the boxes are the only ones
  const QString picture = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  QTimer watcher;
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    if (!picture.isEmpty() && box->windowTitle() == QLatin1String("Mervo DLL fatal error")) box->grab().save(picture);
    std::printf("box %s|%s\n", box->windowTitle().toLatin1().constData(),
                box->text().section(QLatin1Char('\n'), 0, 0).toLatin1().constData());
    std::fflush(stdout);
    box->button(QMessageBox::Ok)->click();
  });
  watcher.start(50);
  std::thread worker;
  QTimer::singleShot(0, [&] {
    worker = std::thread([&] {
      ShowErrorBox("Worker box", "shown on the GUI thread");
      std::printf("worker returned\n");
      std::fflush(stdout);
      // Then the fatal report, on the GUI thread as a GUI's own call makes it.
      QMetaObject::invokeMethod(
          &app, [] { DllCoreReportError(3, "CDllInstFactory::GetInst", "f.cpp", 1, ": unknown instance number!"); },
          Qt::QueuedConnection);
    });
  });
  const int r = app.exec();  // not reached: the fatal report ends the process
  worker.join();
  return r;
}
