// Threads: main thread only.
#include "LineView.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <algorithm>
#include <cmath>

namespace {

bool plainAscii(const QString& text) {
  for (const QChar c : text)
    if (c.unicode() < 0x20 || c.unicode() > 0x7E) return false;
  return true;
}

// Draws of a long line in a fixed-pitch font only the characters the view
// shows: a data line of 3,000 characters is laid out whole by the style,
// which made each repaint of the Log view cost tens of milliseconds.
class LineDelegate : public QStyledItemDelegate {
 public:
  explicit LineDelegate(LineView* view) : QStyledItemDelegate(view), view_(view) {}

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const qreal advance = view_->CharAdvance();
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    if (advance <= 0 || !plainAscii(opt.text)) {
      QStyledItemDelegate::paint(p, option, index);
      return;
    }
    const QString text = opt.text;
    opt.text.clear();
    const QWidget* w = opt.widget;
    QStyle* style = w ? w->style() : QApplication::style();
    // Background, selection and focus as ever; the text is drawn here, with
    // the style's margin.
    style->drawControl(QStyle::CE_ItemViewItem, &opt, p, w);
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, w) + 1;
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, w).adjusted(margin, 0, -margin, 0);
    const qreal left = textRect.left();
    const int n = int(text.size());
    const int first = std::clamp(int(std::floor(-left / advance)), 0, n);
    const int last = std::clamp(int(std::ceil((view_->viewport()->width() - left) / advance)) + 1, 0, n);
    if (first >= last) return;
    const QPalette::ColorGroup group = !(opt.state & QStyle::State_Enabled) ? QPalette::Disabled
                                       : (opt.state & QStyle::State_Active) ? QPalette::Normal
                                                                             : QPalette::Inactive;
    p->save();
    p->setPen(opt.palette.color(group, (opt.state & QStyle::State_Selected) ? QPalette::HighlightedText
                                                                             : QPalette::Text));
    p->setFont(opt.font);
    p->setClipRect(textRect, Qt::IntersectClip);
    p->drawText(QRectF(left + first * advance, textRect.top(), (last - first + 1) * advance, textRect.height()),
                Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text.mid(first, last - first));
    p->restore();
  }

 private:
  LineView* view_;
};

}  // namespace

LineView::LineView() {
  // Each line carries its own size, measured once: the view lays out
  // hundreds of lines after each new one without asking the delegate, and
  // a long line is as wide as its text instead of cut to the first's.
  setUniformItemSizes(false);
  setTextElideMode(Qt::ElideNone);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  setItemDelegate(new LineDelegate(this));
  QScrollBar* bar = verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { following_ = value >= bar->maximum(); });
  // A resize or new lines change the range; a reader at the end stays
  // there, and one whose lines went (the view was cleared) is at the end.
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
    following_ = following_ || bar->value() >= maximum;
    if (following_) bar->setValue(maximum);
  });
}


int LineView::TextWidth(const QString& text) const {
  // In a fixed-pitch font each plain character has the same advance: a data
  // line of 3,000 characters is measured without being laid out, which was
  // most of what adding it cost.
  if (charAdvance_ > 0 && plainAscii(text)) return int(std::ceil(charAdvance_ * text.size()));
  return fontMetrics().horizontalAdvance(text);
}

void LineView::AddLine(const QString& text) {
  auto* item = new QListWidgetItem(text);
  if (padding_ < 0) {
    addItem(item);
    charAdvance_ = QFontInfo(font()).fixedPitch() ? QFontMetricsF(font()).horizontalAdvance(QLatin1Char('0')) : 0;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QSize size = itemDelegate()->sizeHint(option, indexFromItem(item));
    padding_ = std::max(0, size.width() - fontMetrics().horizontalAdvance(text));
    rowHeight_ = size.height();
    item->setSizeHint(size);
    return;
  }
  item->setSizeHint(QSize(TextWidth(text) + padding_, rowHeight_));
  addItem(item);
}

void LineView::mousePressEvent(QMouseEvent* event) {
  // Qt scrolls a pressed line back into sight once the double-click time
  // has passed, unless auto-scroll is off during the press. A right-click
  // only opens the window's menu, and by then new lines may have pushed the
  // line up: that scroll stopped the view following them. The right button
  // still makes the line current.
  if (event->button() != Qt::RightButton) {
    QListWidget::mousePressEvent(event);
    return;
  }
  const bool autoScroll = hasAutoScroll();
  setAutoScroll(false);
  QListWidget::mousePressEvent(event);
  setAutoScroll(autoScroll);
}

void LineView::FollowEnd() {
  following_ = true;
  scrollToBottom();
}
