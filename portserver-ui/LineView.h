// A view of text lines, one an item: it keeps the newest line in sight
// while its reader is at the end, also across a resize, and scrolls
// sideways to lines wider than itself.
// Threads: main thread only.
#pragma once

#include <QListWidget>

class LineView : public QListWidget {
 public:
  LineView();

  // Appends a line, sized from its own text.
  void AddLine(const QString& text);
  // Whether the view shows its last line; new lines keep it there. A
  // reader who scrolled up is left where he is.
  bool Following() const { return following_; }
  // Shows the last line from now on.
  void FollowEnd();
  // The advance of every character when the font is fixed-pitch, else 0.
  qreal CharAdvance() const { return charAdvance_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  bool following_ = true;
  // What the item delegate adds to a line's text width, and a line's
  // height; measured from the first line, as the font is the view's.
  int padding_ = -1;
  int rowHeight_ = 0;
  qreal charAdvance_ = 0;
  int TextWidth(const QString& text) const;
};
