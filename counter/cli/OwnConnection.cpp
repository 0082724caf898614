// Threads: see OwnConnection.h.
#include "OwnConnection.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <system_error>

#include "NamedObjects.h"
#include "VornNames.h"

// Resolves each of this process's open descriptors through /proc/self/fd. A match needs the
// encoded prefix, at least one further character, all hex digits, and the same device and inode as
// the namespace folder's file of that name. An unreadable descriptor folder leaves the loop empty,
// giving false.
bool HoldsConnectionTo(const std::string& server) {
  namespace fs = std::filesystem;
  const std::string dir = plat::namespaceDir();
  const std::string prefix = plat::encodeName(VornAlivePrefix(server));
  // An empty prefix would let every name pass the match.
  if (prefix.empty()) return false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    const std::string file = fs::read_symlink(e.path(), ec).filename().string();
    if (ec || file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0) continue;
    bool id = true;
    for (std::size_t i = prefix.size(); i < file.size(); ++i)
      id = id && std::isxdigit(static_cast<unsigned char>(file[i]));
    // The very file in the namespace folder, not one of that name elsewhere.
    struct stat held {}, named {};
    if (id && ::stat(e.path().c_str(), &held) == 0 && ::stat((dir + "/" + file).c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return true;
  }
  return false;
}
