/*
 * Gives the checker tests private temporary directories, file helpers and a way to run the Integro
 * binary as a child process. TempDir names each directory from the process id, a counter and the
 * test name, and on destruction restores owner rights before removing the tree. IntegroProcess
 * spawns the program in a given directory, with standard input from /dev/null and its output in
 * files of its own TempDir. Wait polls through WaitFor and kills the program at the deadline, then
 * collects status and output. The destructor kills and reaps only a process that Wait has not
 * already collected.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <fstream>
#include <regex>
#include <sstream>

extern char** environ;

namespace checker_test {
namespace fs = std::filesystem;

TempDir::TempDir() {
    // The pid keeps concurrent test processes apart and the counter keeps apart several TempDirs
    // made in one test.
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "integro-test-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter++) + "-" + (info ? info->name() : "x");
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    path_ = fs::temp_directory_path() / name;
    // Clears a tree left by an earlier process that had the same pid and counter.
    fs::remove_all(path_);
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    // Every call here takes an error_code, so the destructor never throws.
    std::error_code ec;
    // Give back rights that a test took away; each directory is opened only
    // after its rights were restored, so one pass reaches everything.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // fs::permissions follows symlinks, so a link to a directory outside the tree is skipped.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(path_, ec);
}

void WriteFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed ASSERT returns only from WriteFile; the calling test goes on unless it checks
    // HasFatalFailure.
    ASSERT_TRUE(out.good()) << path;
}

std::string ReadFile(const fs::path& path) {
    // A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {
const char* const kSetpriv = "/usr/bin/setpriv";
}

void OpenToAll(const fs::path& dir) {
    // Directories get every right so another user can enter them and create files; files get read
    // and write for all but no execute.
    fs::permissions(dir, fs::perms::all);
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_symlink()) continue;
        fs::permissions(entry.path(),
                        entry.is_directory() ? fs::perms::all
                                             : fs::perms::owner_read | fs::perms::owner_write |
                                                   fs::perms::group_read | fs::perms::group_write |
                                                   fs::perms::others_read | fs::perms::others_write);
    }
}

// Root ignores file rights, so rights only matter for a non-root user or when setpriv can drop
// root.
bool RightsCanBite() { return ::geteuid() != 0 || ::access(kSetpriv, X_OK) == 0; }

IntegroProcess::IntegroProcess(const fs::path& dir, const std::vector<std::string>& args,
                               bool withoutRights)
    : outDir_(std::make_unique<TempDir>()) {
    const std::string outPath = (outDir_->Path() / "stdout").string();
    const std::string errPath = (outDir_->Path() / "stderr").string();

    std::vector<std::string> argStore;
    // A non-root run needs no prefix because its rights already apply.
    if (withoutRights && ::geteuid() == 0) {
        argStore = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    argStore.push_back(INTEGRO_PATH);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into argStore, which must stay alive until posix_spawn has returned.
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    // With -1, Wait returns an empty result and the destructor does nothing.
    if (rc != 0) pid_ = -1;
}

IntegroProcess::~IntegroProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

RunResult IntegroProcess::Wait(std::chrono::milliseconds deadline) {
    RunResult result;
    if (pid_ <= 0) return result;
    int wstatus = 0;
    const bool ended = WaitFor(
        [&] {
            const pid_t rc = ::waitpid(pid_, &wstatus, WNOHANG);
            // Also stops polling when waitpid fails for a reason other than EINTR.
            return rc == pid_ || (rc < 0 && errno != EINTR);
        },
        deadline);
    if (!ended) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
        }
        result.timedOut = true;
        ADD_FAILURE() << "Integro did not end within " << deadline.count() << " ms";
    }
    pid_ = -1;
    // A run killed at the deadline leaves status at -1 and sets signal to SIGKILL.
    if (!result.timedOut && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
    // Read after the child is reaped, so all of its output is in the files.
    result.out = ReadFile(outDir_->Path() / "stdout");
    result.err = ReadFile(outDir_->Path() / "stderr");
    return result;
}

RunResult RunIntegro(const fs::path& dir, const std::vector<std::string>& args, bool withoutRights) {
    // Wait sets pid_ to -1, so the temporary's destructor kills nothing.
    return IntegroProcess(dir, args, withoutRights).Wait();
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (condition()) return true;
        // The condition is checked once more at the deadline. With a deadline of 0 it runs twice
        // and never sleeps.
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string ListBody(const std::string& list) {
    // The pattern is compiled once. ^ ties it to the start of the list: two lines, each beginning
    // with a space and ending in CRLF.
    static const std::regex header(
        R"(^ Generated by Integro r1\.3 \(CRC-32 checksums\)\r\n Generated on \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\r\n)");
    std::smatch m;
    if (!std::regex_search(list, m, header)) {
        ADD_FAILURE() << "list without the generated header:\n" << list;
        // Returning the whole list lets the caller's comparisons show what was there.
        return list;
    }
    return m.suffix().str();
}

}  // namespace checker_test
