// Counts the kernel calls the file layer makes to write log records, per
// descriptor, while an owner lives: how many writes and seeks a log's file
// took, found by its path among this process's descriptors.
// Threads: any thread may write while one owner counts; one owner at a time.
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "Files.h"

namespace qhtest {

class FileCalls {
 public:
  struct Counts {
    std::uint64_t Writes = 0, Seeks = 0, Truncates = 0;
  };

  FileCalls() {
    for (auto* table : {&writes(), &seeks(), &truncates()})
      for (auto& c : *table) c = 0;
    plat::setFileCallHookForTests(&Count);
  }
  ~FileCalls() { plat::setFileCallHookForTests(nullptr); }
  FileCalls(const FileCalls&) = delete;
  FileCalls& operator=(const FileCalls&) = delete;

  // The calls on the descriptor this process holds open on `path` (all
  // zero when none is open there).
  Counts Of(const std::string& path) const {
    std::error_code ec;
    const auto want = std::filesystem::canonical(path, ec);
    if (ec) return {};
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      const auto target = std::filesystem::read_symlink(e.path(), ec);
      if (ec || target != want) continue;
      const int fd = std::stoi(e.path().filename().string());
      if (fd < 0 || std::size_t(fd) >= kFds) continue;
      return Counts{writes()[fd].load(), seeks()[fd].load(), truncates()[fd].load()};
    }
    return {};
  }

 private:
  static constexpr std::size_t kFds = 1024;
  using Table = std::array<std::atomic<std::uint64_t>, kFds>;
  static Table& writes() {
    static Table t;
    return t;
  }
  static Table& seeks() {
    static Table t;
    return t;
  }
  static Table& truncates() {
    static Table t;
    return t;
  }
  static void Count(int fd, plat::FileCall call) {
    if (fd < 0 || std::size_t(fd) >= kFds) return;
    Table& t = call == plat::FileCall::Write ? writes() : call == plat::FileCall::Seek ? seeks() : truncates();
    ++t[fd];
  }
};

}  // namespace qhtest
