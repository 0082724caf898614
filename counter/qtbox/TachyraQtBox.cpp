// The counter library's error box as a real dialog, for host programs that
// run a Qt GUI. The library loads this helper only when Qt Widgets is
// already in the process, so the library itself carries no Qt.
// Threads: any caller; the dialog is shown on the GUI thread, and a caller
// on another thread waits until it is closed.
#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

// kind 0: error box (OK), 1: information (OK), 2: question (Yes, No).
// Returns 0 when nothing was shown, 1 for OK or Yes, 2 for No.
extern "C" __attribute__((visibility("default"))) int TachyraQtShowBox(int kind, const char* caption,
                                                                      const char* text) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) return 0;
  // No display to show it on: the caller writes the line instead, and a
  // headless host is never held up by a box nobody can close.
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return 0;
  const QString title = QString::fromLatin1(caption);
  const QString body = QString::fromLatin1(text);
  int answer = 1;
  auto show = [&] {
    if (kind == 2)
      answer = QMessageBox::question(nullptr, title, body, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes
                   ? 1
                   : 2;
    else if (kind == 1)
      QMessageBox::information(nullptr, title, body, QMessageBox::Ok);
    else
      QMessageBox::critical(nullptr, title, body, QMessageBox::Ok);
  };
  if (QThread::currentThread() == app->thread())
    show();
  else
    QMetaObject::invokeMethod(app, show, Qt::BlockingQueuedConnection);
  return answer;
}

extern "C" __attribute__((visibility("default"))) int TachyraQtShowErrorBox(const char* caption, const char* text) {
  return TachyraQtShowBox(0, caption, text);
}
