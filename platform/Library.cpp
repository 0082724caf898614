// Threads: see Library.h.
#include "Library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace plat {

// Closes this handle before taking the other's, leaving the source closed; self-assignment is
// skipped so the handle is not closed under itself.
Library& Library::operator=(Library&& o) noexcept {
  if (this != &o) {
    Close();
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

int Library::Open(const std::string& name, std::string* error, bool loadedOnly) {
  // Any earlier handle is closed first, so a failed Open leaves this Library closed.
  Close();
  // An empty name would give the main program itself.
  if (name.empty()) {
    if (error) *error = "empty library name";
    return ELIBACC;
  }
  // RTLD_NOW resolves every symbol here, so an unresolved one fails the open; RTLD_LOCAL keeps its
  // symbols from serving later loads.
  handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | (loadedOnly ? RTLD_NOLOAD : 0));
  if (!handle_) {
    if (error) {
      // dlerror can answer null; the name then stands as the message.
      const char* e = dlerror();
      *error = e ? e : name;
    }
    return ELIBACC;
  }
  return 0;
}

void Library::Close() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

void* Library::Symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

std::string MappedFileAt(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  // start-end perms offset dev inode path
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::string perms, offset, dev, inode, path;
    // Lines that do not parse are skipped.
    if (!(in >> std::hex >> start >> dash >> end >> perms >> offset >> dev >> inode)) continue;
    std::getline(in >> std::ws, path);
    // A mapping with no path, or a pseudo-name such as [heap], answers empty.
    if (at >= start && at < end) return path.empty() || path[0] != '/' ? std::string() : path;
  }
  return {};
}

std::string ProgramDir() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  // "/usr/bin/prog" gives "/usr/bin"; "/prog" gives "/", since its slash is at 0.
  return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace plat
