// A name unique to this process and the running test, for the objects a
// test creates in shared places (servers, channels, files).
// Threads: the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace qhtest {

// "<prefix><pid>_<test name>", with a parameterised test's '/' made '_'.
inline std::string UniqueTestName(const std::string& prefix) {
  std::string n = prefix + std::to_string(getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& ch : n)
    if (ch == '/') ch = '_';
  return n;
}

}  // namespace qhtest
