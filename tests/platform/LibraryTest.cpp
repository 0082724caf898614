// Libraries already in the process: opened without loading, and the file a
// function's code comes from, as a signal handler finds them without asking
// the loader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "Library.h"

namespace {

void ProgramFunction() {}

TEST(Library, LoadedOnlyOpensWhatIsInTheProcessAndNamesItsFile) {
  // libc is in every process; this name is in none.
  plat::Library libc, absent;
  ASSERT_EQ(libc.Open("libc.so.6", nullptr, true), 0);
  EXPECT_EQ(absent.Open("libQhNeverBuilt.so", nullptr, true), ELIBACC);
  EXPECT_FALSE(absent.IsOpen());

  const std::string libcFile = plat::MappedFileAt(libc.Symbol("getpid"));
  EXPECT_NE(libcFile.find("/libc.so.6"), std::string::npos) << libcFile;
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(plat::MappedFileAt(reinterpret_cast<const void*>(&ProgramFunction)), self);
  int onTheStack = 0;
  EXPECT_EQ(plat::MappedFileAt(&onTheStack), "") << "the stack is no file";
  EXPECT_EQ(plat::MappedFileAt(nullptr), "");
}

}  // namespace
