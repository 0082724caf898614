// The firmware update's question and information boxes in a host with a Qt
// GUI on a real X server: a real question with Yes and No whose answer
// counts; without a display the lines go to standard error and the question
// counts as answered Yes.
#include <gtest/gtest.h>

#include <filesystem>

#include "ChildProcess.h"
#include "XServer.h"
#include "TestGuard.h"

namespace {

// Qt wants a private runtime directory; without one it says so on the
// standard error the test reads.
class RuntimeDir {
 public:
  RuntimeDir() {
    char tmpl[] = "/tmp/qh-runtime-XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
    qhtest::guardPath(path_);
    setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~RuntimeDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::string path_;
};

TEST(FwuBoxTest, TheQuestionIsARealYesNoDialogAndItsAnswerCounts) {
  RuntimeDir runtime;
  qhtest::XServer x;
  ASSERT_TRUE(x.running()) << "Xvfb is needed (Debian xvfb)";
  qhtest::ChildProcess host({FWU_BOX_HOST});
  EXPECT_EQ(host.waitExit(), 0);
  EXPECT_EQ(host.readAll(), "box Update|yes-no|question\nanswer no\nbox Done|ok|information\ndone\n");
}

TEST(FwuBoxTest, WithoutADisplayTheQuestionCountsAsYes) {
  RuntimeDir runtime;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  qhtest::ChildOptions o;
  o.captureErrors = true;
  qhtest::ChildProcess host({FWU_BOX_HOST}, o);
  EXPECT_EQ(host.waitExit(), 0);
  EXPECT_EQ(host.readAll(), "Update: Do you want to update now?\nanswer yes\nDone: Please powercycle\ndone\n");
}

}  // namespace
