// Fixtures for the checker tests: private temporary directories and running
// Integro as a separate process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace checker_test {

// A unique directory removed with everything in it on destruction, even when
// a test left unreadable directories behind.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, const std::string& content);
std::string ReadFile(const std::filesystem::path& path);

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    int signal = 0;   // the signal that ended it, if one did
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Integro started in dir with the given arguments (no shell). The destructor
// kills and reaps it when it still runs, so a failing test leaves nothing.
// withoutRights: when the tests run as root, which ignores file rights, the
// program runs as user nobody so that taken rights still bite.
class IntegroProcess {
public:
    IntegroProcess(const std::filesystem::path& dir, const std::vector<std::string>& args,
                   bool withoutRights = false);
    ~IntegroProcess();
    IntegroProcess(const IntegroProcess&) = delete;
    IntegroProcess& operator=(const IntegroProcess&) = delete;
    pid_t Pid() const { return pid_; }
    // Waits for the end; past the deadline the program is killed, the test
    // fails and the result says timedOut, so a hang cannot block the run.
    RunResult Wait(std::chrono::milliseconds deadline = std::chrono::seconds(60));

private:
    std::unique_ptr<TempDir> outDir_;  // kept apart so the output never shows up in a listing
    pid_t pid_ = -1;
};

RunResult RunIntegro(const std::filesystem::path& dir, const std::vector<std::string>& args,
                     bool withoutRights = false);

// Polls condition until it holds or the deadline passes; returns its last value.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds deadline = std::chrono::seconds(30));

// Lets every user into and write a fixture tree (for runs without rights).
void OpenToAll(const std::filesystem::path& dir);
// False when rights cannot be made to bite (root without a way to drop them).
bool RightsCanBite();

// The bytes of a list after its two header lines; fails the test when the
// header lines are not the generated ones.
std::string ListBody(const std::string& list);

}  // namespace checker_test
