// Waits for the window tests: run the event loop until a condition holds or
// the deadline passes.
// Threads: GUI thread.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <chrono>
#include <functional>

namespace guitest {

inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents();
    QThread::msleep(2);  // not a wait for the condition: a yield between event-loop passes
  }
  return true;
}

}  // namespace guitest
