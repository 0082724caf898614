// `cmake --install` into a temporary prefix (one for every test here) lays
// out the deliverables as usual, and the installed pieces work with no help
// from the environment or the source tree: the installed wrapper loads the
// installed client library, which starts the installed server from the bin
// folder; every installed header compiles from the prefix alone as C89 and
// C++11 of either word size; programs built with the installed pkg-config
// files and CMake package, 64- and 32-bit (under qemu-i386), run against
// the installed server, the shipped examples among them; and no run path,
// built or installed, holds an entry that depends on the working directory.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Corvane.h"
#include "Deadline.h"
#include "ServerReady.h"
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
    qhtest::unguardPath(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a program to its end; its exit status, with standard output and
// error in *out.
int RunProgram(const std::vector<std::string>& argv, std::string* out, const fs::path& cwd = {}) {
  qhtest::ChildOptions o;
  o.captureErrors = true;
  o.cwd = cwd.string();
  qhtest::ChildProcess p(argv, o);
  if (!p.started()) {
    *out = "could not start " + argv[0];
    return -1;
  }
  *out = p.readAll(std::chrono::minutes(3));
  return p.waitExit(std::chrono::minutes(3));
}

int Shell(const std::string& command, std::string* out, const fs::path& cwd = {}) {
  return RunProgram({"/bin/sh", "-c", command}, out, cwd);
}

// The README's install lines (its `sh install` blocks), as a user copies
// them: they install to and link from /opt/quayhold.
constexpr char kReadmePrefix[] = "/opt/quayhold";

std::vector<std::string> ReadmeInstallLines() {
  std::ifstream in(README_PATH);
  std::vector<std::string> lines;
  bool inBlock = false;
  for (std::string line; std::getline(in, line);) {
    if (!inBlock) {
      inBlock = line == "```sh install";
    } else if (line.rfind("```", 0) == 0) {
      inBlock = false;
    } else if (!line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The one README install line holding `marker` (ending a word), with the
// README's prefix replaced by `prefix` and nothing else changed; empty when
// not exactly one.
std::string ReadmeInstallLine(const std::string& marker, const fs::path& prefix) {
  std::string found;
  int n = 0;
  for (const std::string& line : ReadmeInstallLines())
    if (const std::size_t at = line.find(marker);
        at != std::string::npos && (at + marker.size() == line.size() || line[at + marker.size()] == ' ')) {
      found = line;
      ++n;
    }
  if (n != 1) return {};
  for (std::size_t at; (at = found.find(kReadmePrefix)) != std::string::npos;)
    found.replace(at, sizeof kReadmePrefix - 1, prefix.string());
  return found;
}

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

bool IsElf(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::string(magic, 4) == "\x7f" "ELF";
}

// Every run path entry of an ELF file (DT_RUNPATH or DT_RPATH), as readelf
// shows them.
std::vector<std::string> RunPathEntries(const fs::path& f, std::string* err) {
  std::string out;
  if (RunProgram({"/usr/bin/readelf", "-d", f.string()}, &out) != 0) *err = out;
  std::vector<std::string> entries;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("path: [");
    if (at == std::string::npos || (line.find("(RUNPATH)") == std::string::npos && line.find("(RPATH)") == std::string::npos))
      continue;
    const std::string list = line.substr(at + 7, line.rfind(']') - at - 7);
    std::size_t from = 0;
    for (;;) {
      const std::size_t colon = list.find(':', from);
      entries.push_back(list.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
  }
  return entries;
}

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new TempDir("install");
    from_ = new TempDir("install-from");
    // As the README says it, from a checkout whose build/ is this build.
    const std::string line = ReadmeInstallLine("--install build", prefix_->path());
    std::error_code ec;
    fs::create_directory_symlink(BUILD_DIR, from_->path() / "build", ec);
    if (line.empty() || ec) {
      log_ = "the README holds no single install line, or its build/ cannot be made: " + ec.message();
      return;
    }
    status_ = Shell(line, &log_, from_->path());
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
    delete from_;
    from_ = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(prefix_->path().empty());
    ASSERT_EQ(status_, 0) << log_;
    // Nothing from the build or the caller's environment helps the installed
    // pieces.
    unsetenv("LD_LIBRARY_PATH");
    unsetenv("VORN");
    unsetenv("PKG_CONFIG_PATH");
    setenv("XDG_CONFIG_HOME", work.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", work.path().c_str(), 1);
  }

  static fs::path P() { return prefix_->path(); }

  // Runs the README's install line holding `marker` as written, in a folder
  // laid out as the README assumes (examples/ beside build/; ReadmeDir),
  // with the installed examples; `cc` and `c++` are the build's compilers
  // with its sanitizer flags (a program that links sanitized libraries needs
  // them; not for -m32). False after a failure recorded.
  bool RunAsTheReadmeSays(const std::string& marker, std::string* line = nullptr) {
    const fs::path dir = ReadmeDir(), tools = work.path() / "readme-cc";
    std::error_code ec;
    fs::create_directories(dir / "build", ec);
    // build/ holds what the build folder holds (empty), so that a program
    // named like one of its entries fails here as it would there.
    for (const auto& e : fs::directory_iterator(BUILD_DIR, ec)) {
      const fs::path twin = dir / "build" / e.path().filename();
      if (e.is_directory()) fs::create_directory(twin, ec);
      else if (!fs::exists(twin)) std::ofstream{twin};
    }
    fs::create_directories(tools, ec);
    fs::create_directory_symlink(P() / EXAMPLES_DIR, dir / "examples", ec);
    for (const auto& [name, compiler] : {std::pair{"cc", C_COMPILER}, {"c++", CXX_COMPILER}}) {
      std::ofstream(tools / name) << "#!/bin/sh\n"
                                     "for a in \"$@\"; do [ \"$a\" = -m32 ] && exec " << compiler << " \"$@\"; done\n"
                                     "exec " << compiler << " " SANITIZE_FLAGS " \"$@\"\n";
      fs::permissions(tools / name, fs::perms::owner_all, ec);
    }
    const std::string found = ReadmeInstallLine(marker, P());
    if (line) *line = found;
    if (found.empty()) {
      ADD_FAILURE() << "the README holds no single install line with \"" << marker << "\"";
      return false;
    }
    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (tools.string() + ":" + path).c_str(), 1);
    std::string log;
    const int status = Shell(found, &log, dir);
    setenv("PATH", path.c_str(), 1);
    if (status != 0) ADD_FAILURE() << found << "\n" << log;
    return status == 0;
  }
  fs::path ReadmeDir() const { return work.path() / "readme"; }

  // The same for a link line: the program it built (after -o), or an empty
  // path (a failure recorded).
  fs::path LinkAsTheReadmeSays(const std::string& marker) {
    std::string line;
    if (!RunAsTheReadmeSays(marker, &line)) return {};
    const std::size_t o = line.rfind(" -o ");
    const fs::path program = ReadmeDir() / line.substr(o + 4, line.find(' ', o + 4) - o - 4);
    if (!fs::exists(program)) {
      ADD_FAILURE() << line << ": no " << program;
      return {};
    }
    return program;
  }
  std::string UniqueName(const char* tag) const { return std::string("QhInst") + tag + std::to_string(getpid()); }

  // The installed server under `name`, with the simulated instrument from
  // the build as its PC-simulation target.
  void StartServerWithInstrument(const std::string& name) {
    qhtest::ChildOptions o;
    o.cwd = work.path().string();
    o.stopSignal = SIGTERM;
    server.start({(P() / "bin/Quayhold").string(), "-n" + name, "-i", "-lnone"}, o);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); })) << "the installed server did not start";
    o.stopSignal = SIGTERM;
    instrument.start({COUNTER_TARGET, "-n" + name, "-p5", "-claim"}, o);
    ASSERT_EQ(instrument.readLine(), "ready 5");
  }

  // The installed server under `name` with the loopback transport, from
  // the ini file of its own working folder.
  void StartLoopbackServer(const std::string& name) {
    const fs::path dir = work.path() / "loopback";
    fs::create_directory(dir);
    std::ofstream(dir / "Quayhold.ini") << "[TransportLayer]\r\nType=4\r\n";
    qhtest::ChildOptions o;
    o.cwd = dir.string();
    o.stopSignal = SIGTERM;
    loopback.start({(P() / "bin/Quayhold").string(), "-n" + name, "-lnone"}, o);
    ASSERT_TRUE(loopback.started());
    ASSERT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); })) << "the loopback server did not start";
  }

  qhtest::TestNamespace ns{"install"};
  TempDir work{"install-run"};
  qhtest::ChildProcess server, instrument, loopback;

  static TempDir* prefix_;
  static TempDir* from_;  // where the README's install line runs
  static int status_;
  static std::string log_;
};

TempDir* Install::prefix_ = nullptr;
TempDir* Install::from_ = nullptr;
int Install::status_ = -1;
std::string Install::log_;

TEST_F(Install, DeliverablesInTheUsualLayoutWorkTogether) {
  const fs::path p = P(), lib = p / LIBDIR;
  for (const fs::path& f :
       {p / "bin/Quayhold", p / "bin/Integro", p / "bin/counter_cli", lib / "libCorvane64.so", lib / "libAmbrel.so",
        p / LIBDIR32 / "libCorvane.so", p / "include/Corvane.h", p / "include/VornTypes.h", p / "include/Ambrel.h",
        lib / "pkgconfig/corvane.pc", lib / "pkgconfig/corvane32.pc", lib / "pkgconfig/tachyra.pc",
        lib / "pkgconfig/tachyra32.pc",
        lib / "cmake/Quayhold/QuayholdConfig.cmake"})
    EXPECT_TRUE(fs::is_regular_file(f)) << f << " missing";
  // And every other deliverable this build makes.
  const std::string all = INSTALLED_FILES;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t comma = std::min(all.find(',', at), all.size());
    EXPECT_TRUE(fs::is_regular_file(p / all.substr(at, comma - at))) << all.substr(at, comma - at) << " missing";
    at = comma + 1;
  }

  const fs::path oldCwd = fs::current_path();
  fs::current_path(work.path());  // the started server writes its logs here

  void* ambrel = dlopen((lib / "libAmbrel.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(ambrel, nullptr) << dlerror();
  auto setPath = bind<void (*)(char*)>(ambrel, "VeeVornSetPath");
  auto init = bind<int (*)(char*)>(ambrel, "VeeVornInit");
  auto serverVersion = bind<const char* (*)()>(ambrel, "VeeVornGetServerVersion");
  auto terminate = bind<int (*)()>(ambrel, "VeeVornTerminate");
  ASSERT_TRUE(setPath && init && serverVersion && terminate);

  std::string folder = lib.string(), name = UniqueName("W");
  setPath(folder.data());
  ASSERT_EQ(init(name.data()), 0) << "the installed wrapper could not reach an installed server";
  EXPECT_STRNE(serverVersion(), "");
  const pid_t started = runningFrom(p / "bin/Quayhold");
  EXPECT_NE(started, 0) << "the server that answered is not the installed one";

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
  EXPECT_TRUE(qhtest::waitUntil([&] { return started == 0 || runningFrom(p / "bin/Quayhold") == 0; }))
      << "the installed server did not stop";
  fs::current_path(oldCwd);
}

TEST_F(Install, InstalledCheckerRuns) {
  std::string text;
  EXPECT_EQ(RunProgram({(P() / "bin/Integro").string(), "-h"}, &text), 0) << text;
  EXPECT_NE(text.find("Usage"), std::string::npos) << text;
}

// Every installed header serves C89 and later C, and C++11 and later, of
// either word size, with every warning an error; the layouts its checks
// assert hold in each.
TEST_F(Install, EveryInstalledHeaderCompilesAsC89AndCpp11OfEitherWordSize) {
  const fs::path include = P() / "include";
  std::vector<fs::path> headers;
  for (const auto& e : fs::directory_iterator(include))
    if (e.path().extension() == ".h") headers.push_back(e.path());
  ASSERT_GE(headers.size(), 9u);
  struct Mode {
    const char* compiler;
    const char* language;
    const char* standard;
  } modes[] = {{C_COMPILER, "c", "-std=c89"},
               {C_COMPILER, "c", "-std=c11"},
               {CXX_COMPILER, "c++", "-std=c++11"},
               {CXX_COMPILER, "c++", "-std=c++17"}};
  const fs::path source = work.path() / "use.h.c";
  for (const fs::path& h : headers) {
    std::ofstream(source) << "#include \"" << h.filename().string() << "\"\nint quayhold_use;\n";
    for (const Mode& m : modes)
      for (const char* bits : {"-m64", "-m32"}) {
        std::string out;
        EXPECT_EQ(RunProgram({m.compiler, bits, m.standard, "-pedantic-errors", "-Wall", "-Wextra", "-Werror",
                              "-fsyntax-only", "-I" + include.string(), "-x", m.language, source.string()},
                             &out),
                  0)
            << h.filename().string() << " as " << m.language << " " << m.standard << " " << bits << ":\n"
            << out;
      }
  }
}

// The example programs as installed (the very files of the source tree),
// built as a user builds them: with pkg-config, and as a CMake project of
// their own, whose install gives the program the library folder as run path.
TEST_F(Install, ShippedExamplesBuiltWithPkgConfigAndFindPackageRunAgainstTheInstalledServer) {
  const fs::path src = P() / EXAMPLES_DIR;
  for (const char* file : {"client.c", "counter_client.cpp", "CMakeLists.txt"}) {
    std::ifstream installed(src / file), shipped(fs::path(SOURCE_EXAMPLES) / file);
    std::stringstream a, b;
    a << installed.rdbuf();
    b << shipped.rdbuf();
    ASSERT_FALSE(a.str().empty()) << file << " is not installed";
    EXPECT_EQ(a.str(), b.str()) << file << " differs from the source tree's";
  }
  const std::string loopback = UniqueName("L"), name = UniqueName("C");
  ASSERT_NO_FATAL_FAILURE(StartLoopbackServer(loopback));
  ASSERT_NO_FATAL_FAILURE(StartServerWithInstrument(name));
  // As a C or C++ user types it: the README's lines.
  const fs::path client = LinkAsTheReadmeSays("-o build/my_client"),
                 counter = LinkAsTheReadmeSays("-o build/my_counter_client");
  ASSERT_FALSE(client.empty() || counter.empty());
  const std::string flags = SANITIZE_FLAGS, out = work.path().string();
  std::string log;
  ASSERT_EQ(RunProgram({CMAKE_COMMAND_PATH, "-S", src.string(), "-B", out + "/cmake", "-G", "Ninja",
                 "-DCMAKE_PREFIX_PATH=" + P().string(), "-DCMAKE_C_COMPILER=" C_COMPILER,
                 "-DCMAKE_CXX_COMPILER=" CXX_COMPILER, "-DCMAKE_C_FLAGS=" + flags, "-DCMAKE_CXX_FLAGS=" + flags},
                &log),
            0)
      << log;
  ASSERT_EQ(RunProgram({CMAKE_COMMAND_PATH, "--build", out + "/cmake"}, &log), 0) << log;
  ASSERT_EQ(RunProgram({CMAKE_COMMAND_PATH, "--install", out + "/cmake", "--prefix", out + "/own"}, &log), 0) << log;

  for (const std::string& program : {client.string(), out + "/cmake/client", out + "/own/bin/client"}) {
    EXPECT_EQ(RunProgram({program, loopback}, &log), 0) << program << ": " << log;
    EXPECT_EQ(log.rfind("program id ", 0), 0u) << program << ": " << log;
    EXPECT_NE(log.find(" got 7 bytes: "), std::string::npos) << program << ": " << log;
  }
  // With nothing but VORN, which names the server program for the counter
  // library.
  setenv("VORN", (P() / "bin/Quayhold").c_str(), 1);
  for (const std::string& program : {counter.string(), out + "/cmake/counter_client", out + "/own/bin/counter_client"}) {
    EXPECT_EQ(RunProgram({program, name}, &log), 0) << program << ": " << log;
    EXPECT_NE(log.find("frequency 1000.250000000 Hz\n"), std::string::npos) << program << ": " << log;
  }
  unsetenv("VORN");
}

// The counter example as a 32-bit program, built with the 32-bit counter
// library's pkg-config file as the README shows it: under qemu-i386 its
// library finds the 32-bit client library in the prefix and measures
// through the installed (64-bit) server.
TEST_F(Install, ThirtyTwoBitCounterClientBuiltWithPkgConfigMeasuresThroughTheInstalledServer) {
  ASSERT_STRNE(QEMU_I386, "") << "qemu-i386 not found at configure time (Debian: qemu-user)";
  const std::string name = UniqueName("T");
  ASSERT_NO_FATAL_FAILURE(StartServerWithInstrument(name));
  const fs::path program = LinkAsTheReadmeSays("-o build/my_counter_client32");
  ASSERT_FALSE(program.empty());
  std::string log;
  setenv("VORN", (P() / "bin/Quayhold").c_str(), 1);
  EXPECT_EQ(RunProgram({QEMU_I386, program.string(), name}, &log), 0) << log;
  EXPECT_NE(log.find("frequency 1000.250000000 Hz\n"), std::string::npos) << log;
  unsetenv("VORN");
}

// The shipped examples as a 32-bit CMake project, configured and built as
// the README shows it: find_package(Quayhold) gives a 32-bit consumer the
// 32-bit libraries, and both programs run under qemu-i386.
TEST_F(Install, ThirtyTwoBitExamplesBuiltWithFindPackageRunUnderQemu) {
  ASSERT_STRNE(QEMU_I386, "") << "qemu-i386 not found at configure time (Debian: qemu-user)";
  const std::string loopback = UniqueName("L32C"), name = UniqueName("T32C");
  ASSERT_NO_FATAL_FAILURE(StartLoopbackServer(loopback));
  ASSERT_NO_FATAL_FAILURE(StartServerWithInstrument(name));
  ASSERT_TRUE(RunAsTheReadmeSays("-B build/examples32"));
  ASSERT_TRUE(RunAsTheReadmeSays("--build build/examples32"));
  const fs::path out = ReadmeDir() / "build/examples32";
  std::string log;
  EXPECT_EQ(RunProgram({QEMU_I386, (out / "client").string(), loopback}, &log), 0) << log;
  EXPECT_NE(log.find(" got 7 bytes: "), std::string::npos) << log;
  setenv("VORN", (P() / "bin/Quayhold").c_str(), 1);
  EXPECT_EQ(RunProgram({QEMU_I386, (out / "counter_client").string(), name}, &log), 0) << log;
  EXPECT_NE(log.find("frequency 1000.250000000 Hz\n"), std::string::npos) << log;
  unsetenv("VORN");
}

// The README's install lines that the tests here run as written: a line
// added there needs its run here.
TEST_F(Install, EveryReadmeInstallLineIsRunHere) {
  const std::vector<std::string> markers{"--install build",         "-o build/my_client",
                                         "-o build/my_counter_client", "-o build/my_client32",
                                         "-o build/my_counter_client32", "-B build/examples32",
                                         "--build build/examples32"};
  for (const std::string& m : markers) EXPECT_NE(ReadmeInstallLine(m, P()), "") << "no single line with " << m;
  EXPECT_EQ(ReadmeInstallLines().size(), markers.size());
}

// The C example as a 32-bit program, built with the 32-bit client
// library's pkg-config file as the README shows it, runs under qemu-i386
// against the installed (64-bit) server.
TEST_F(Install, ThirtyTwoBitClientBuiltWithPkgConfigRunsAgainstTheInstalledServer) {
  ASSERT_STRNE(QEMU_I386, "") << "qemu-i386 not found at configure time (Debian: qemu-user)";
  const std::string loopback = UniqueName("L32");
  ASSERT_NO_FATAL_FAILURE(StartLoopbackServer(loopback));
  const fs::path program = LinkAsTheReadmeSays("-o build/my_client32");
  ASSERT_FALSE(program.empty());
  std::string log;
  EXPECT_EQ(RunProgram({QEMU_I386, program.string(), loopback}, &log), 0) << log;
  EXPECT_EQ(log.rfind("program id ", 0), 0u) << log;
  EXPECT_NE(log.find(" got 7 bytes: "), std::string::npos) << log;
}

// An empty entry (or any relative one) is searched from the working
// directory: a library planted there would be loaded.
TEST_F(Install, NoRunPathHoldsAnEmptyOrRelativeEntry) {
  const fs::path build = BUILD_DIR;
  std::vector<fs::path> folders{build / "bin", build / "lib", P() / "bin", P() / LIBDIR, P() / LIBDIR32};
  std::size_t files = 0, withRunPath = 0;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (!e.is_regular_file() || !IsElf(e.path())) continue;
      ++files;
      std::string err;
      const auto entries = RunPathEntries(e.path(), &err);
      ASSERT_TRUE(err.empty()) << err;
      if (!entries.empty()) ++withRunPath;
      for (const std::string& entry : entries)
        EXPECT_TRUE(entry.rfind('/', 0) == 0 || entry.rfind("$ORIGIN", 0) == 0 || entry.rfind("${ORIGIN}", 0) == 0)
            << e.path() << " has the run path entry \"" << entry << "\"";
    }
  }
  EXPECT_GT(files, 20u);
  EXPECT_GT(withRunPath, 5u);
}

}  // namespace
