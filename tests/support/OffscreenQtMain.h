// The entry of an in-process window test on Qt's offscreen platform: one
// QApplication for all its tests.
// Threads: the main thread.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

namespace qhtest {

inline int RunOffscreenQtTests(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace qhtest
