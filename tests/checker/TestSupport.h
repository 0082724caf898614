// Fixtures for the checker tests: private temporary directories and running
// Integro as a separate process.
#pragma once

#include <filesystem>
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
    std::string out;
    std::string err;
};

// Runs Integro in dir with the given arguments (no shell) and waits for it.
// withoutRights: when the tests run as root, which ignores file rights, the
// program runs as user nobody so that taken rights still bite.
RunResult RunIntegro(const std::filesystem::path& dir, const std::vector<std::string>& args,
                     bool withoutRights = false);

// Lets every user into and write a fixture tree (for runs without rights).
void OpenToAll(const std::filesystem::path& dir);
// False when rights cannot be made to bite (root without a way to drop them).
bool RightsCanBite();

// The bytes of a list after its two header lines; fails the test when the
// header lines are not the generated ones.
std::string ListBody(const std::string& list);

}  // namespace checker_test
