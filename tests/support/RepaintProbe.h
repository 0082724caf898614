// How long a window goes without painting: a small widget inside it asks
// for a repaint every 20 ms and keeps the longest time between two paints.
// Threads: GUI thread.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <algorithm>

namespace guitest {

class RepaintProbe : public QWidget {
 public:
  explicit RepaintProbe(QWidget* parent) : QWidget(parent) {
    setGeometry(0, 0, 6, 6);
    show();
    raise();
    QObject::connect(&ask_, &QTimer::timeout, this, [this] { update(); });
    ask_.start(20);
  }
  // Starts a measurement (from the next paint on).
  void Restart() {
    longest_ = 0;
    paints_ = 0;
    sincePaint_.invalidate();
  }
  // The longest gap so far, the one still open included.
  qint64 LongestMs() const {
    return sincePaint_.isValid() ? std::max(longest_, sincePaint_.elapsed()) : longest_;
  }
  int Paints() const { return paints_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (sincePaint_.isValid()) longest_ = std::max(longest_, sincePaint_.elapsed());
    sincePaint_.start();
    ++paints_;
  }

 private:
  QTimer ask_;
  QElapsedTimer sincePaint_;
  qint64 longest_ = 0;
  int paints_ = 0;
};

}  // namespace guitest
