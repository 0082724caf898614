// Threads: main thread only.
#include "LineView.h"

#include <QScrollBar>

LineView::LineView() {
  // Each line carries its own size, measured once: the view lays out
  // hundreds of lines after each new one without asking the delegate, and
  // a long line is as wide as its text instead of cut to the first's.
  setUniformItemSizes(false);
  setTextElideMode(Qt::ElideNone);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  QScrollBar* bar = verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { following_ = value >= bar->maximum(); });
  // A resize or new lines change the range; a reader at the end stays
  // there, and one whose lines went (the view was cleared) is at the end.
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
    following_ = following_ || bar->value() >= maximum;
    if (following_) bar->setValue(maximum);
  });
}

void LineView::AddLine(const QString& text) {
  auto* item = new QListWidgetItem(text);
  if (padding_ < 0) {
    addItem(item);
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QSize size = itemDelegate()->sizeHint(option, indexFromItem(item));
    padding_ = std::max(0, size.width() - fontMetrics().horizontalAdvance(text));
    rowHeight_ = size.height();
    item->setSizeHint(size);
    return;
  }
  item->setSizeHint(QSize(fontMetrics().horizontalAdvance(text) + padding_, rowHeight_));
  addItem(item);
}

void LineView::FollowEnd() {
  following_ = true;
  scrollToBottom();
}
