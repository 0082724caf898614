// Shared pieces of the platform tests: a fixture with a private namespace
// directory per test, the peer program, and a look at an event's sleepers.
// Threads: test thread only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ChildProcess.h"
#include "Deadline.h"
#include "NamedObjects.h"
#include "TestNamespace.h"

namespace qhtest {

inline constexpr std::uint32_t kLongMs = 30000;  // a lost wake fails the test instead of hanging it

using Child = ChildProcess;

// Every test gets its own namespace directory, removed after the test's
// objects even when the test failed, so no run leaves objects behind or
// sees another's.
class NsDirTest : public ::testing::Test {
 protected:
  std::vector<std::string> objectFiles() const { return ns_.objectFiles(); }
  std::string pathOf(std::string_view name) const { return dir_ + "/" + plat::encodeName(name); }

  TestNamespace ns_{"platform-test"};
  const std::string dir_ = ns_.path();
};

// The sleeper count of a named event, read from its object file.
inline std::uint32_t waitersOf(const std::string& path) {
  std::uint32_t n = ~0u;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (pread(fd, &n, sizeof n, 16) != ssize_t(sizeof n)) n = ~0u;
    close(fd);
  }
  return n;
}

inline std::vector<std::string> peer64(std::vector<std::string> args) {
  args.insert(args.begin(), NS_PEER64);
  return args;
}

enum class Peer { Native, Qemu32 };

inline std::vector<std::string> peerArgs(Peer peer, std::vector<std::string> args) {
  if (peer == Peer::Native) return peer64(std::move(args));
  args.insert(args.begin(), {QEMU_I386, NS_PEER32});
  return args;
}

// The 32-bit runs must not pass by being skipped: the test command installs
// qemu-user, so a missing qemu-i386 is a broken setup.
inline void requireQemu(Peer peer) {
  if (peer == Peer::Qemu32) {
    ASSERT_STRNE(QEMU_I386, "") << "qemu-i386 not found at configure time (Debian: qemu-user)";
  }
}

}  // namespace qhtest
