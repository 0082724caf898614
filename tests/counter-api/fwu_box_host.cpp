// fwu_box_host: a Qt GUI host of the counter library's core showing the
// firmware update's boxes as a user would see them: the question from a
// worker thread (as a blocked export asks it) and an information box. It
// answers No to the question and OK to the other.
// Prints "box <title>|<buttons>|<icon>" for each box it sees, then
// "answer yes" or "answer no" and "done".
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <thread>

#include "MessageBox.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  QTimer watcher;
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    const bool question = box->button(QMessageBox::Yes) && box->button(QMessageBox::No);
    const char* icon = box->icon() == QMessageBox::Question ? "question"
                       : box->icon() == QMessageBox::Information ? "information"
                                                                : "other";
    std::printf("box %s|%s|%s\n", box->windowTitle().toLatin1().constData(), question ? "yes-no" : "ok", icon);
    std::fflush(stdout);
    (question ? box->button(QMessageBox::No) : box->button(QMessageBox::Ok))->click();
  });
  watcher.start(50);
  std::thread worker;
  QTimer::singleShot(0, [&] {
    worker = std::thread([&] {
      const bool yes = AskYesNoBox("Update", "Do you want to update now?");
      std::printf("answer %s\n", yes ? "yes" : "no");
      std::fflush(stdout);
      ShowInfoBox("Done", "Please powercycle");
      std::printf("done\n");
      std::fflush(stdout);
      QMetaObject::invokeMethod(&app, [] { QApplication::quit(); }, Qt::QueuedConnection);
    });
  });
  const int r = app.exec();
  worker.join();
  return r;
}
