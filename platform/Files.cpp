// Threads: any.
#include "Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace plat {

namespace {

// Something other than a regular file where one is wanted: a directory, or
// a FIFO or device whose open would wait for a peer for ever (SIGTERM
// included) or talk to hardware.
int refuseNonRegular(mode_t mode) {
  errno = S_ISDIR(mode) ? EISDIR : EINVAL;
  return -1;
}

// Opens without waiting (O_NONBLOCK) and keeps the descriptor only for a
// regular file; the flag is cleared again, so writes and reads block as usual.
int openRegular(const std::string& path, int flags, unsigned mode) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuseNonRegular(st.st_mode);
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

int openNoFollow(const std::string& path, int flags, unsigned mode) {
  // Looked at first, so that a FIFO or a device is never opened at all; the
  // check after the open covers one put there meanwhile. O_CREAT's mode
  // reaches a new file only: a file that was there keeps the mode its user
  // gave it (a log opened to a reader under another account stays so).
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return refuseNonRegular(st.st_mode);
  return openRegular(path, flags | O_WRONLY | O_CREAT | O_NOFOLLOW, mode);
}

}  // namespace

int createFileNoFollow(const std::string& path, unsigned mode) { return openNoFollow(path, O_TRUNC, mode); }

int appendFileNoFollow(const std::string& path, unsigned mode, bool empty) {
  return openNoFollow(path, O_APPEND | (empty ? O_TRUNC : 0), mode);
}

bool writeAll(int fd, const void* data, std::size_t length) {
  if (fd < 0) return false;
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {
std::atomic<FileCallHook> fileCallHook{nullptr};

void counted(int fd, FileCall call) {
  if (const FileCallHook hook = fileCallHook.load(std::memory_order_relaxed)) hook(fd, call);
}
}  // namespace

void setFileCallHookForTests(FileCallHook hook) { fileCallHook.store(hook, std::memory_order_relaxed); }

int writeWholeRecord(int fd, const void* data, std::size_t length) {
  if (fd < 0) return EBADF;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t written = 0;
  while (written < length) {
    counted(fd, FileCall::Write);
    const ssize_t n = ::write(fd, p + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      if (written > 0) {
        // The part that went in would leave the next reader a torn record:
        // the file is cut back to where it began, the position this write
        // left less what it took (asked only here, so a whole write needs
        // no seek).
        counted(fd, FileCall::Seek);
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (end >= off_t(written)) {
          const off_t start = end - off_t(written);
          counted(fd, FileCall::Truncate);
          while (::ftruncate(fd, start) != 0 && errno == EINTR) {
          }
          counted(fd, FileCall::Seek);
          ::lseek(fd, start, SEEK_SET);
        }
      }
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

bool closeFile(int fd) { return fd < 0 || ::close(fd) == 0; }

std::uint64_t fileSizeLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return std::uint64_t(lim.rlim_cur);
}

bool prepareForRewrite(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;  // nothing there yet
  if (!S_ISREG(st.st_mode)) return false;
  if (!(st.st_mode & S_IWUSR)) ::chmod(path.c_str(), st.st_mode | S_IWUSR);
  return true;
}

bool readRegularFile(const std::string& path, std::string* content) {
  // As openNoFollow: a FIFO or device (a link to one included) is not opened.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    refuseNonRegular(st.st_mode);
    return false;
  }
  const int fd = openRegular(path, O_RDONLY, 0);
  if (fd < 0) return false;
  content->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    if (n == 0) break;
    content->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

bool listFiles(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    names->push_back(e->d_name);
  }
  ::closedir(d);
  return true;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string currentDirectory() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return buf.c_str();
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

bool sameDirectory(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool replaceFile(const std::string& path, const std::string& content, unsigned mode, std::string* error) {
  const auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    return false;
  };
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  // A fresh name that nobody can have prepared: O_EXCL refuses an existing
  // file or link.
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    tmp = path + ".tmp" + std::to_string(rd());
    do fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) return fail("cannot create");
  }
  if (fd < 0) return fail("cannot create");
  const bool written = writeAll(fd, content.data(), content.size());
  const int writeErrno = errno;
  if (!closeFile(fd) || !written) {
    errno = written ? errno : writeErrno;
    const bool r = fail("cannot write");
    ::unlink(tmp.c_str());
    return r;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const bool r = fail("cannot replace");
    ::unlink(tmp.c_str());
    return r;
  }
  return true;
}

}  // namespace plat
