// `cmake --install` into a temporary prefix lays out the deliverables as
// usual, and the installed pieces find each other with no help from the
// environment: the installed wrapper loads the installed client library,
// which starts the installed server from the bin folder; a client then
// talks to it and stops it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ChildProcess.h"
#include "Corvane.h"
#include "Deadline.h"
#include "TestGuard.h"
#include "TestNamespace.h"

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(const char* tag) {
    std::string tmpl = std::string("/tmp/qh-") + tag + "-XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
    qhtest::guardPath(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The pid of a running program whose executable is `exe`, or 0.
pid_t runningFrom(const fs::path& exe) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec2;
    if (fs::read_symlink(e.path() / "exe", ec2) == exe) return std::atoi(pid.c_str());
  }
  return 0;
}

template <class F>
F bind(void* lib, const char* name) {
  return reinterpret_cast<F>(dlsym(lib, name));
}

TEST(Install, DeliverablesInTheUsualLayoutWorkTogether) {
  TempDir prefix("install"), work("install-run");
  ASSERT_FALSE(prefix.path().empty());
  {
    qhtest::ChildProcess install({CMAKE_COMMAND_PATH, "--install", BUILD_DIR, "--prefix", prefix.path().string()});
    ASSERT_TRUE(install.started());
    const std::string out = install.readAll();
    ASSERT_EQ(install.waitExit(), 0) << out;
  }
  const fs::path p = prefix.path(), lib = p / LIBDIR;
  for (const fs::path& f : {p / "bin/Quayhold", p / "bin/Integro", lib / "libCorvane64.so", lib / "libAmbrel.so",
                            p / LIBDIR32 / "libCorvane.so", p / "include/Corvane.h", p / "include/VornTypes.h"})
    EXPECT_TRUE(fs::is_regular_file(f)) << f << " missing";
  // And every other deliverable this build makes.
  const std::string all = INSTALLED_FILES;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t comma = std::min(all.find(',', at), all.size());
    EXPECT_TRUE(fs::is_regular_file(p / all.substr(at, comma - at))) << all.substr(at, comma - at) << " missing";
    at = comma + 1;
  }

  // Nothing from the build or the caller's environment helps them.
  unsetenv("LD_LIBRARY_PATH");
  unsetenv("VORN");
  qhtest::TestNamespace ns{"install"};
  setenv("XDG_CONFIG_HOME", work.path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", work.path().c_str(), 1);
  const fs::path oldCwd = fs::current_path();
  fs::current_path(work.path());  // the started server writes its logs here

  void* ambrel = dlopen((lib / "libAmbrel.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(ambrel, nullptr) << dlerror();
  auto setPath = bind<void (*)(char*)>(ambrel, "VeeVornSetPath");
  auto init = bind<int (*)(char*)>(ambrel, "VeeVornInit");
  auto serverVersion = bind<const char* (*)()>(ambrel, "VeeVornGetServerVersion");
  auto terminate = bind<int (*)()>(ambrel, "VeeVornTerminate");
  ASSERT_TRUE(setPath && init && serverVersion && terminate);

  std::string folder = lib.string(), name = "QhInstall" + std::to_string(getpid());
  setPath(folder.data());
  ASSERT_EQ(init(name.data()), 0) << "the installed wrapper could not reach an installed server";
  EXPECT_STRNE(serverVersion(), "");
  const pid_t server = runningFrom(p / "bin/Quayhold");
  EXPECT_NE(server, 0) << "the server that answered is not the installed one";

  // A second client, through the client library the wrapper loaded, meets
  // the wrapper's connection at the same server and stops it.
  void* corvane = dlopen((lib / "libCorvane64.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(corvane, nullptr) << dlerror();
  auto connect = bind<decltype(&VornConnectLocalAutoPid)>(corvane, "VornConnectLocalAutoPid");
  auto count = bind<decltype(&VornGetConnectionCount)>(corvane, "VornGetConnectionCount");
  auto stop = bind<decltype(&VornStopServer)>(corvane, "VornStopServer");
  auto disconnect = bind<decltype(&VornDisconnect)>(corvane, "VornDisconnect");
  ASSERT_TRUE(connect && count && stop && disconnect);
  VornErrorType err = VORN_ERROR_SUCCESS;
  VornProgramIdType pid = 0;
  VornClientType* c = connect(&err, name.c_str(), &pid);
  ASSERT_NE(c, nullptr) << "error " << err;
  std::uint32_t n = 0;
  EXPECT_EQ(count(c, &n), VORN_ERROR_SUCCESS);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(terminate(), 0);  // not the last client: the server stays
  EXPECT_EQ(stop(c), VORN_ERROR_SUCCESS);
  disconnect(c);
  EXPECT_TRUE(qhtest::waitUntil([&] { return server == 0 || runningFrom(p / "bin/Quayhold") == 0; }))
      << "the installed server did not stop";
  fs::current_path(oldCwd);
}

TEST(Install, InstalledCheckerRuns) {
  TempDir prefix("install");
  qhtest::ChildProcess install({CMAKE_COMMAND_PATH, "--install", BUILD_DIR, "--prefix", prefix.path().string()});
  const std::string out = install.readAll();
  ASSERT_EQ(install.waitExit(), 0) << out;
  qhtest::ChildProcess help({(prefix.path() / "bin/Integro").string(), "-h"});
  const std::string text = help.readAll();
  EXPECT_EQ(help.waitExit(), 0) << text;
  EXPECT_NE(text.find("Usage"), std::string::npos) << text;
}

}  // namespace
