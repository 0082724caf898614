// The file operations behind the programs' logs and ini file: what stands
// in a file's place (a FIFO, a folder, a link) and the mode a file gets.
// Threads: the test thread, and one helper thread per call that might block.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include "Files.h"
#include "TempDir.h"

namespace {

struct Outcome {
  bool ok;
  int error;  // errno on failure
};

// The call on a thread of its own: one that blocks on a FIFO is freed by
// opening the FIFO's other ends, so the test fails instead of hanging.
Outcome RunUnblocked(const std::function<Outcome()>& call, const std::vector<std::string>& fifos, bool* blocked) {
  auto result = std::async(std::launch::async, call);
  *blocked = false;
  while (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    *blocked = true;
    for (const std::string& f : fifos)
      for (const int flags : {O_RDONLY | O_NONBLOCK, O_WRONLY | O_NONBLOCK}) {
        const int fd = ::open(f.c_str(), flags | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
  }
  return result.get();
}

Outcome Create(const std::string& p) {
  const int fd = plat::createFileNoFollow(p, plat::kPacketLogMode);
  const int error = errno;
  plat::closeFile(fd);
  return {fd >= 0, error};
}

Outcome Append(const std::string& p) {
  const int fd = plat::appendFileNoFollow(p, plat::kOutputFileMode);
  const int error = errno;
  plat::closeFile(fd);
  return {fd >= 0, error};
}

Outcome Read(const std::string& p) {
  std::string text;
  const bool ok = plat::readRegularFile(p, &text);
  return {ok && text == "content", errno};
}

// Every opener refuses at once what is no regular file, a link to one
// included where links are not followed; reading follows a link to a
// regular file.
TEST(Files, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  qhtest::TempDir dir("files");
  const std::string d = dir.path() + "/";
  const auto write = [](const std::string& p) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_EQ(::write(fd, "content", 7), 7);
    ::close(fd);
  };
  write(d + "regular");
  ASSERT_EQ(::mkfifo((d + "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((d + "folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("regular", (d + "link-to-regular").c_str()), 0);
  ASSERT_EQ(::symlink("fifo", (d + "link-to-fifo").c_str()), 0);
  const std::vector<std::string> fifos = {d + "fifo"};

  constexpr int kOk = 0;
  struct Row {
    const char* target;
    int create, append, read;  // kOk, or the errno of the refusal
  } rows[] = {
      {"regular", kOk, kOk, kOk},
      {"fifo", EINVAL, EINVAL, EINVAL},
      {"folder", EISDIR, EISDIR, EISDIR},
      {"link-to-regular", ELOOP, ELOOP, kOk},
      {"link-to-fifo", ELOOP, ELOOP, EINVAL},
  };
  for (const Row& r : rows) {
    for (const auto& [what, call, want] : {std::tuple{"create", &Create, r.create}, std::tuple{"append", &Append, r.append},
                                           std::tuple{"read", &Read, r.read}}) {
      SCOPED_TRACE(std::string(what) + " " + r.target);
      write(d + "regular");  // a create before emptied it
      bool blocked = false;
      const Outcome o = RunUnblocked([&, call = call] { return call(d + r.target); }, fifos, &blocked);
      EXPECT_FALSE(blocked) << "the call waited on the FIFO";
      EXPECT_EQ(o.ok, want == kOk);
      if (want != kOk) {
        EXPECT_EQ(o.error, want) << std::strerror(o.error);
      }
    }
  }
  struct stat st {};
  ASSERT_EQ(::lstat((d + "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is left as it was";
}

// A new file gets the mode asked for, less the umask; a file that was there
// keeps the mode its user gave it (a log opened to another account's reader).
TEST(Files, NewFilesGetTheirModeAndOldOnesKeepTheirs) {
  qhtest::TempDir dir("files");
  constexpr unsigned kNew = ~0u;
  struct Row {
    const char* legend;
    unsigned before;  // kNew: nothing there
    bool append;
    unsigned ask, want;
  } rows[] = {
      {"new packet log", kNew, false, plat::kPacketLogMode, 0600},
      {"new appended packet log", kNew, true, plat::kPacketLogMode, 0600},
      {"new plain output", kNew, true, plat::kOutputFileMode, 0644},
      {"packet log opened to all", 0644, false, plat::kPacketLogMode, 0644},
      {"appended packet log opened to all", 0644, true, plat::kPacketLogMode, 0644},
      {"plain output narrowed by its user", 0600, false, plat::kOutputFileMode, 0600},
      {"group-readable output", 0640, true, plat::kOutputFileMode, 0640},
  };
  const mode_t oldMask = ::umask(022);
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    const std::string p = dir.path() + "/f" + std::to_string(++n);
    if (r.before != kNew) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
      ASSERT_EQ(::chmod(p.c_str(), r.before), 0);
    }
    const int fd = r.append ? plat::appendFileNoFollow(p, r.ask) : plat::createFileNoFollow(p, r.ask);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the open's O_NONBLOCK stays for the writes";
    plat::closeFile(fd);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, r.want) << std::oct << (st.st_mode & 07777);
  }
  ::umask(oldMask);
}

}  // namespace

// A log record that a full disk cuts short is taken back whole, so the file
// ends at its last whole record and the next record follows it. A file
// size limit cuts the write the way a full disk does, without privileges.
TEST(Files, ARecordCutShortIsTakenBackWhole) {
  qhtest::TempDir dir("records");
  const std::string path = dir.path() + "/log.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::vector<std::uint8_t> record(30, 0xA5);
  const auto size = [&] {
    struct stat st{};
    return ::fstat(fd, &st) == 0 ? st.st_size : off_t(-1);
  };
  // Without the signal a write past the limit fails with EFBIG instead.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  const rlimit tight{100, was.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  std::vector<int> answers;
  for (int i = 0; i < 4; ++i) answers.push_back(plat::writeWholeRecord(fd, record.data(), record.size()));
  const off_t cut = size();
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
  EXPECT_EQ(::sigaction(SIGXFSZ, &old, nullptr), 0);
  EXPECT_EQ(answers, (std::vector<int>{0, 0, 0, EFBIG})) << "the fourth went in 10 of its 30 bytes";
  EXPECT_EQ(cut, 90) << "the part of the fourth is taken back";
  EXPECT_EQ(plat::writeWholeRecord(fd, record.data(), record.size()), 0);
  EXPECT_EQ(size(), 120);
  ::close(fd);
}
