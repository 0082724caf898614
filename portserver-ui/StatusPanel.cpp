// Threads: main thread only.
#include "StatusPanel.h"

#include <QPainter>

namespace {
// Space kept free at a panel's right end, so that two texts never touch.
constexpr int kGap = 8;
}  // namespace

StatusPanel::StatusPanel(int nominalWidth) : nominalWidth_(nominalWidth) {
  setContentsMargins(0, 0, kGap, 0);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

QString StatusPanel::ShownText() const {
  return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void StatusPanel::SetText(const QString& text) {
  setText(text);
  UpdateToolTip();
}

void StatusPanel::UpdateToolTip() { setToolTip(ShownText() == text() ? QString() : text()); }

void StatusPanel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  UpdateToolTip();
}

QSize StatusPanel::sizeHint() const {
  const QSize s = QLabel::sizeHint();
  return {std::max(nominalWidth_, s.width()), s.height()};
}

QSize StatusPanel::minimumSizeHint() const {
  // Room for a few letters and the "…".
  return {fontMetrics().horizontalAdvance("MMM…") + kGap, QLabel::minimumSizeHint().height()};
}

void StatusPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(foregroundRole()));
  p.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, ShownText());
}
