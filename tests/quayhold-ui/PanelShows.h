// Waits, handling the window's events, until a status panel shows a text.
// Threads: the main thread.
#pragma once

#include <QCoreApplication>

#include "Deadline.h"
#include "MainWindow.h"

namespace qhtest {

inline bool PanelShows(MainWindow& w, int panel, const char* text) {
  return waitUntil([&] {
    QCoreApplication::processEvents();
    return w.PanelText(panel) == text;
  });
}

}  // namespace qhtest
