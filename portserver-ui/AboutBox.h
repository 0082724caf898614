// The about box (TAboutForm): name, version and a picture.
// Threads: main thread only.
#pragma once

#include <QDialog>

class QLabel;

class AboutBox : public QDialog {
  Q_OBJECT
 public:
  AboutBox();
  // "2.12 (Build 0)", or "?.?" when the version is unknown.
  static QString VersionText(const int* parts);
  QLabel* Label_Version;
};
