// One panel of the main window's status bar: as wide as its nominal width
// or its text, and where the window is narrower, it gives way and cuts its
// text with "…" rather than running into the next panel.
// Threads: main thread only.
#pragma once

#include <QLabel>

class StatusPanel : public QLabel {
 public:
  explicit StatusPanel(int nominalWidth);

  // The text as the panel shows it, cut to its width.
  QString ShownText() const;
  // Sets the text; a panel that cuts it shows it whole as its tool tip.
  void SetText(const QString& text);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void UpdateToolTip();
  int nominalWidth_;
};
