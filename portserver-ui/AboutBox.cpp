// Threads: main thread only.
#include "AboutBox.h"

#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "PortServerCore.h"

#ifndef QUAYHOLD_VERSION_PARTS
// Builds that do not define the version get all zeros, which VersionText shows as "0.0 (Build 0)".
#define QUAYHOLD_VERSION_PARTS 0, 0, 0, 0
#endif

namespace {
constexpr int kMargin = 12;
}  // namespace

QString AboutBox::VersionText(const int* parts) {
  // The fourth entry is the build number. For example, {2, 12, 5, 7} gives "2.12 (Build 7)"; the
  // third entry is not shown.
  if (!parts) return "?.?";
  return QString("%1.%2 (Build %3)").arg(parts[0]).arg(parts[1]).arg(parts[3]);
}

AboutBox::AboutBox() {
  setWindowTitle("About Qvx Quell Port Server");
  setFixedSize(596, 222);
  setStyleSheet("background: white;");
  // The picture is drawn at 599×177, then scaled without keeping its aspect ratio to 596×120, so
  // it spans the box's full fixed width.
  QPixmap picture(599, 177);
  {
    // The painter lives in its own block so it has finished with the pixmap before the pixmap is
    // scaled below.
    QPainter p(&picture);
    QLinearGradient g(0, 0, 599, 177);
    g.setColorAt(0, QColor(0, 70, 140));
    g.setColorAt(1, QColor(120, 190, 230));
    p.fillRect(picture.rect(), g);
    p.setPen(Qt::white);
    p.setFont(QFont("Sans", 28, QFont::Bold));
    p.drawText(picture.rect(), Qt::AlignCenter, "Quayhold");
  }
  auto* image = new QLabel;
  image->setPixmap(picture.scaled(596, 120, Qt::IgnoreAspectRatio));
  auto* label1 = new QLabel("Qvx Quell Port Server");
  auto* label2 = new QLabel("Shares one link to the target among the programs of this machine");
  // Static, so the array stays in place after the constructor returns.
  static const int parts[4] = {QUAYHOLD_VERSION_PARTS};
  Label_Version = new QLabel(VersionText(parts));
  auto* ok = new QPushButton("OK");
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  // The picture runs from border to border; the texts and the button keep
  // a margin from the box's borders.
  auto* l = new QVBoxLayout(this);
  // No margins and no spacing at the outer level, so the picture touches the box's borders; only
  // the inner text layout has margins.
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  l->addWidget(image);
  auto* text = new QVBoxLayout;
  text->setContentsMargins(kMargin, kMargin / 2, kMargin, kMargin);
  text->setSpacing(kMargin / 2);  // not the picture's 0
  text->addWidget(label1);
  text->addWidget(label2);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel("Version:"));
  row->addWidget(Label_Version);
  row->addStretch();
  row->addWidget(ok);
  text->addLayout(row);
  l->addLayout(text);
}
